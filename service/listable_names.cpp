/*
 * Checks a file name against each rule in turn and returns the reason of the first rule it fails,
 * using the checks in names.h for UTF-8, plain file names and hidden names.
 */
#include "service/listable_names.h"

#include <algorithm>

#include "service/names.h"

namespace quorin::service {
namespace {

bool isControlCharacter(char c) {
    const auto byte = static_cast<unsigned char>(c);
    // DEL (0x7F) counts as a control character too, beside 0x00 to 0x1F.
    return byte < 0x20 || byte == 0x7F;
}

}  // namespace

std::string_view unlistableReason(std::string_view name) {
    // The order fixes which reason is reported for a name that breaks several rules.
    if (std::any_of(name.begin(), name.end(), isControlCharacter)) {
        return "the name holds a control character";
    }
    if (name.find('\\') != std::string_view::npos) {
        return "the name holds a backslash";
    }
    if (!isValidUtf8(name)) {
        return "the name is not valid UTF-8 text";
    }
    if (!isSafeFileName(name)) {
        return "the name is not a plain file name";
    }
    if (isHiddenName(name)) {
        return "the name begins with '.'";
    }
    // An empty view means the name can be listed.
    return {};
}

}  // namespace quorin::service
