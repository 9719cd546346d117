#include "http/parameter_map.h"

#include <curl/curl.h>

#include <memory>

namespace quorin::common::cloud {
namespace {

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlStringDeleter {
    void operator()(char* text) const { curl_free(text); }
};

std::string escape(CURL* handle, const std::string& text) {
    const std::string upToNul = text.substr(0, text.find('\0'));
    const std::unique_ptr<char, CurlStringDeleter> escaped(
        curl_easy_escape(handle, upToNul.c_str(), static_cast<int>(upToNul.size())));
    return escaped ? std::string(escaped.get()) : std::string();
}

}  // namespace

void ParameterMap::add(std::string name, std::string value) {
    // multimap::emplace puts an equal key after the existing ones.
    entries_.emplace(std::move(name), std::move(value));
}

std::string encodeParameters(const ParameterMap& parameters) {
    const std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
    if (!handle) {
        return {};
    }
    std::string encoded;
    for (const auto& [name, value] : parameters) {
        if (!encoded.empty()) {
            encoded += '&';
        }
        encoded += escape(handle.get(), name);
        encoded += '=';
        encoded += escape(handle.get(), value);
    }
    return encoded;
}

}  // namespace quorin::common::cloud
