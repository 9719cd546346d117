#pragma once

// One block of response headers: the status line and the header lines after it.

#include <map>
#include <string>

namespace quorin::common::cloud {

class HttpResponse {
public:
    // Splits the status line at every single blank. With three words or more, the status is the
    // second word, which must be a decimal number (else boost::bad_lexical_cast, "bad cast"), and
    // the reason is the rest joined by single blanks. HTTP/2 and later have no reason phrase:
    // there two words ("HTTP/2 200") give the status alone. Other lines of fewer words: status 0,
    // empty reason.
    explicit HttpResponse(const std::string& line);

    // "Name: value": name before the first ":" unchanged, value trimmed. A line without a colon,
    // or starting with one, is stored whole as a name with an empty value. The first line of a
    // name wins; names are compared exactly.
    void addHeader(const std::string& line);
    // The value stored under exactly `name`, or empty.
    std::string getHeader(const std::string& name) const;
    std::string getContentType() const { return getHeader("Content-Type"); }

    int status = 0;
    std::string reason;
    std::map<std::string, std::string> headers;
};

}  // namespace quorin::common::cloud
