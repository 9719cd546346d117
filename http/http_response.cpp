/*
 * Parses one header block: the constructor reads the status line, addHeader adds each following
 * line, and getHeader looks up a name exactly.
 */
#include "http/http_response.h"

#include <boost/algorithm/string/trim.hpp>
#include <boost/lexical_cast.hpp>
#include <locale>
#include <vector>

namespace quorin::common::cloud {
namespace {

// Consecutive blanks give empty words: "HTTP/1.1 404  Not Found" gives HTTP/1.1, 404, an empty
// word, Not and Found.
std::vector<std::string> splitAtBlanks(const std::string& line) {
    std::vector<std::string> words;
    std::size_t start = 0;
    while (true) {
        const std::size_t blank = line.find(' ', start);
        words.push_back(line.substr(start, blank - start));
        if (blank == std::string::npos) {
            return words;
        }
        start = blank + 1;
    }
}

// The status code error keeps Boost's type, so callers can catch it as such, with the short text
// that the program reports.
class StatusCodeCast : public boost::bad_lexical_cast {
public:
    explicit StatusCodeCast(const boost::bad_lexical_cast& cause) : boost::bad_lexical_cast(cause) {}
    const char* what() const noexcept override { return "bad cast"; }
};

}  // namespace

HttpResponse::HttpResponse(const std::string& line) {
    const std::vector<std::string> words = splitAtBlanks(line);
    const bool withoutReason = words.size() == 2 && (words[0] == "HTTP/2" || words[0] == "HTTP/3");
    // A blank line gives a single empty word and returns here with status 0.
    if (words.size() < 3 && !withoutReason) {
        return;
    }
    try {
        status = boost::lexical_cast<int>(words[1]);
    } catch (const boost::bad_lexical_cast& error) {
        throw StatusCodeCast(error);
    }
    for (std::size_t i = 2; i < words.size(); ++i) {
        // Only empty words before the first text are skipped: "404  Not Found" yields "Not Found",
        // while "Not  Found" keeps both blanks.
        if (words[i].empty() && reason.empty()) {
            continue;
        }
        if (!reason.empty()) {
            reason += ' ';
        }
        reason += words[i];
    }
}

void HttpResponse::addHeader(const std::string& line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) {
        // emplace keeps an existing entry, so a repeated name keeps its first value.
        headers.emplace(line, std::string());
        return;
    }
    // The value is trimmed with the global locale: "Server:  x " stores "x".
    headers.emplace(line.substr(0, colon),
                    boost::algorithm::trim_copy(line.substr(colon + 1), std::locale()));
}

std::string HttpResponse::getHeader(const std::string& name) const {
    const auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
}

}  // namespace quorin::common::cloud
