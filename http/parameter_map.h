#pragma once

// Request parameters: an ordered multi-map. Entries are ordered by name, bytes compared as
// unsigned values; entries of equal names keep the order they were added in; adding never
// replaces.

#include <map>
#include <string>

namespace quorin::common::cloud {

class ParameterMap {
public:
    using Entries = std::multimap<std::string, std::string>;

    void add(std::string name, std::string value);

    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    Entries::const_iterator begin() const { return entries_.begin(); }
    Entries::const_iterator end() const { return entries_.end(); }

private:
    // std::string's ordering compares char_traits<char>, which orders bytes as unsigned values.
    Entries entries_;
};

// "name=value&name=value" in map order, each name and value percent-encoded by libcurl (letters,
// digits and "-._~" stay; everything else becomes "%XX") and taken up to its first NUL.
// An empty map, or a failure to get an escaping handle, gives an empty text.
std::string encodeParameters(const ParameterMap& parameters);

}  // namespace quorin::common::cloud
