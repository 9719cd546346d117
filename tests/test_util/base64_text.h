#pragma once

// Base64 of a text with padding, as Basic authentication sends "user:password".

#include <boost/archive/iterators/base64_from_binary.hpp>
#include <boost/archive/iterators/transform_width.hpp>
#include <string>

namespace quorin::test {

inline std::string base64(const std::string& text) {
    using namespace boost::archive::iterators;
    using Encoder = base64_from_binary<transform_width<std::string::const_iterator, 6, 8>>;
    std::string encoded(Encoder(text.begin()), Encoder(text.end()));
    encoded.append((3 - text.size() % 3) % 3, '=');
    return encoded;
}

}  // namespace quorin::test
