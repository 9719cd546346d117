#pragma once

// A small JSON text writer for the service's replies: objects, arrays, strings and unsigned
// numbers, nothing more. The service only ever writes JSON it builds itself, so a writer that
// cannot produce a malformed document is all it needs.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorin::service {

// `text` as a JSON string literal, quotes included. Quotes, backslashes and control characters
// are escaped; every other byte, UTF-8 sequences included, is passed through unchanged.
// Contract: `text` is valid UTF-8 (the result is then valid JSON).
std::string jsonQuoted(std::string_view text);

class JsonWriter {
  public:
    JsonWriter& beginObject();
    JsonWriter& endObject();
    JsonWriter& beginArray();
    JsonWriter& endArray();
    // Member name inside an object; the next value belongs to it.
    JsonWriter& key(std::string_view name);
    JsonWriter& value(std::string_view text);
    JsonWriter& value(std::uint64_t number);

    // key(name) then value(v), the common case.
    JsonWriter& member(std::string_view name, std::string_view text);
    JsonWriter& member(std::string_view name, std::uint64_t number);

    // The text written so far; a complete document once every container is closed.
    const std::string& text() const { return text_; }

  private:
    // Writes the comma that separates this element from the one before, if any.
    void beginElement();
    void open(char bracket);
    void close(char bracket);

    std::string text_;
    // One flag per open container: whether it already holds an element.
    std::vector<bool> hasElements_;
    bool afterKey_ = false;
};

// {"token": token, "message": message}: the body of every error reply.
std::string jsonError(std::string_view token, std::string_view message);

}  // namespace quorin::service
