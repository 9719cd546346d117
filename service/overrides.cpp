/*
 * Parses an overrides JSON document into a map from file name to Override, reporting each
 * malformed shape as an OverridesError that names the origin and the offending member.
 * readOverrides opens the file and passes it to parseOverrides, which reads it with
 * Boost.PropertyTree, checks each top-level name with isSafeFileName and fills its optional fields
 * through readOverride.
 */
#include "service/overrides.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <charconv>
#include <fstream>

#include "service/names.h"

namespace quorin::service {
namespace {

namespace pt = boost::property_tree;

// A leaf: a string or number, not an object or array.
const std::string& leafText(const pt::ptree& node, const std::string& where) {
    // PropertyTree keeps objects and arrays as child nodes, so any child means the value is not a
    // plain string or number.
    if (!node.empty()) {
        throw OverridesError(where + " must be a string or a number");
    }
    return node.data();
}

std::uint64_t lengthValue(const std::string& text, const std::string& where) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars takes no sign or space and must consume the whole text: "12" gives 12, while
    // "12x", "-1", "" or a value beyond 64 bits are refused.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        throw OverridesError(where + " must be a non-negative integer");
    }
    return value;
}

Override readOverride(const pt::ptree& node, const std::string& where) {
    // Text without children was a JSON string or number; an empty object {} passes and gives an
    // Override with nothing set.
    if (node.empty() && !node.data().empty()) {
        throw OverridesError(where + " must be an object");
    }
    Override result;
    for (const auto& [member, value] : node) {
        const std::string memberWhere = where + "." + member;
        if (member == "url") {
            result.url = leafText(value, memberWhere);
        } else if (member == "md5") {
            result.md5 = leafText(value, memberWhere);
        } else if (member == "sha256") {
            result.sha256 = leafText(value, memberWhere);
        } else if (member == "length") {
            result.length = lengthValue(leafText(value, memberWhere), memberWhere);
        } else {
            throw OverridesError(where + " has the unknown member \"" + member +
                                 "\" (url, md5, sha256 and length are known)");
        }
    }
    return result;
}

}  // namespace

Overrides parseOverrides(std::istream& in, const std::string& origin) {
    pt::ptree document;
    try {
        pt::read_json(in, document);
    } catch (const pt::json_parser_error& error) {
        throw OverridesError(origin + ": not valid JSON: " + error.message() + " at line " +
                             std::to_string(error.line()));
    }
    if (document.empty() && !document.data().empty()) {
        throw OverridesError(origin + ": the top level must be an object of file names");
    }
    Overrides overrides;
    for (const auto& [name, node] : document) {
        // PropertyTree gives array elements an empty key, so this catches a top-level array as
        // well as a literal "" name.
        if (name.empty()) {
            throw OverridesError(origin + ": the top level must be an object of file names");
        }
        if (!isSafeFileName(name)) {
            throw OverridesError(origin + ": \"" + name + "\" is not a file name");
        }
        // A name given twice keeps its last object.
        overrides[name] = readOverride(node, origin + ": \"" + name + "\"");
    }
    return overrides;
}

Overrides readOverrides(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::error_code error;
        // Only a file known to be absent means no overrides; an unreadable existing file, or a
        // failed existence check, throws.
        if (!std::filesystem::exists(file, error) && !error) {
            return {};
        }
        throw OverridesError("cannot read " + file.string());
    }
    return parseOverrides(in, file.string());
}

}  // namespace quorin::service
