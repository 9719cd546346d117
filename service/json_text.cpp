/*
 * Builds JSON text by appending to a single string. jsonQuoted escapes a string byte by byte.
 * JsonWriter keeps a stack with one flag per open object or array, plus a flag for a pending key.
 * Every key, value and opening bracket passes through beginElement, which places the comma.
 * Callers must pair each begin with its end and follow each key with exactly one value.
 */
#include "service/json_text.h"

namespace quorin::service {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void appendEscaped(std::string& out, char c) {
    switch (c) {
        case '"':
            out += "\\\"";
            return;
        case '\\':
            out += "\\\\";
            return;
        case '\b':
            out += "\\b";
            return;
        case '\f':
            out += "\\f";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        default:
            break;
    }
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20) {
        out += "\\u00";
        out += kHexDigits[byte >> 4];
        out += kHexDigits[byte & 0x0F];
    } else {
        out += c;
    }
}

}  // namespace

std::string jsonQuoted(std::string_view text) {
    std::string out;
    // Enough for the quotes and a text with no escapes; escapes grow the string further.
    out.reserve(text.size() + 2);
    out += '"';
    for (const char c : text) {
        appendEscaped(out, c);
    }
    out += '"';
    return out;
}

void JsonWriter::beginElement() {
    // A value right after key() follows the colon, so it takes no comma; the key already marked
    // the object as holding an element.
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    // With no container open (a top-level value), nothing is written. For example, beginArray,
    // value(1), value(2) writes "[", then "1" and sets the flag, then ",2".
    if (!hasElements_.empty()) {
        if (hasElements_.back()) {
            text_ += ',';
        }
        hasElements_.back() = true;
    }
}

void JsonWriter::open(char bracket) {
    beginElement();
    text_ += bracket;
    hasElements_.push_back(false);
}

// No comma is written before a closing bracket; there must be an open container to pop.
void JsonWriter::close(char bracket) {
    text_ += bracket;
    hasElements_.pop_back();
}

JsonWriter& JsonWriter::beginObject() {
    open('{');
    return *this;
}

JsonWriter& JsonWriter::endObject() {
    close('}');
    return *this;
}

JsonWriter& JsonWriter::beginArray() {
    open('[');
    return *this;
}

JsonWriter& JsonWriter::endArray() {
    close(']');
    return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
    beginElement();
    text_ += jsonQuoted(name);
    text_ += ':';
    afterKey_ = true;
    return *this;
}

JsonWriter& JsonWriter::value(std::string_view text) {
    beginElement();
    text_ += jsonQuoted(text);
    return *this;
}

JsonWriter& JsonWriter::value(std::uint64_t number) {
    beginElement();
    text_ += std::to_string(number);
    return *this;
}

JsonWriter& JsonWriter::member(std::string_view name, std::string_view text) {
    return key(name).value(text);
}

JsonWriter& JsonWriter::member(std::string_view name, std::uint64_t number) {
    return key(name).value(number);
}

std::string jsonError(std::string_view token, std::string_view message) {
    JsonWriter json;
    // For example, jsonError("t", "m") gives {"token":"t","message":"m"}, with no spaces.
    json.beginObject().member("token", token).member("message", message).endObject();
    return json.text();
}

}  // namespace quorin::service
