#pragma once

// One HTTP request and the handler that is to receive its reply. The caller sets the fields it
// needs before handing the request to HttpConnection::execute.

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include "http/http_credential.h"
#include "http/http_handler.h"
#include "http/parameter_map.h"

namespace quorin::common::cloud {

class HttpRequest {
public:
    enum Method { Get = 0, Post = 1 };
    enum BodyMode { Plain = 0, Parameters = 1, ThreePart = 3 };

    HttpRequest(std::string path, std::shared_ptr<HttpHandler> handler);

    void setCredential(boost::shared_ptr<HttpCredential> newCredential);
    // Stores the map (an empty pointer becomes an empty map) and switches to parameter mode. For a
    // POST the map is encoded into the body at once, so set the method first.
    void setParameters(std::shared_ptr<ParameterMap> newParameters);

    int method = Get;
    std::string path;  // appended to the connection's base URL; also the progress reports' text
    std::shared_ptr<HttpHandler> handler;
    bool authenticate = true;
    boost::shared_ptr<HttpCredential> credential;
    int bodyMode = Plain;
    std::shared_ptr<ParameterMap> parameters;
    std::shared_ptr<std::iostream> body;
    std::shared_ptr<std::iostream> bodyPrefix;  // sent before `body` in three-part mode
    std::shared_ptr<std::iostream> bodySuffix;  // sent after `body` in three-part mode
    std::string contentType;                    // POST only
    std::int64_t contentLength = 0;             // POST only; negative: unknown, sent chunked
    std::string cookie;
    bool resume = false;
    std::int64_t resumeFrom = 0;
};

}  // namespace quorin::common::cloud
