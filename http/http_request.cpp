/*
 * Both pointers start non-null: the constructor makes an empty parameter map and an empty body
 * stream.
 */
#include "http/http_request.h"

#include <sstream>

namespace quorin::common::cloud {

HttpRequest::HttpRequest(std::string requestPath, std::shared_ptr<HttpHandler> requestHandler)
    : path(std::move(requestPath)),
      handler(std::move(requestHandler)),
      parameters(std::make_shared<ParameterMap>()),
      body(std::make_shared<std::stringstream>()) {}

void HttpRequest::setCredential(boost::shared_ptr<HttpCredential> newCredential) {
    credential = std::move(newCredential);
}

void HttpRequest::setParameters(std::shared_ptr<ParameterMap> newParameters) {
    // Only a POST copies the parameters into the body here, with contentLength set to the encoded
    // size. A GET's map is appended to the URL when the transfer is prepared, so a later switch to
    // POST does not encode them.
    parameters = newParameters ? std::move(newParameters) : std::make_shared<ParameterMap>();
    bodyMode = Parameters;
    if (method == Post) {
        const std::string encoded = encodeParameters(*parameters);
        body = std::make_shared<std::stringstream>(encoded);
        contentLength = static_cast<std::int64_t>(encoded.size());
    }
}

}  // namespace quorin::common::cloud
