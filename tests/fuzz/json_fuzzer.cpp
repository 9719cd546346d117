// Feeds arbitrary bytes to json::Reader::read. Besides crashes, hangs and sanitizer findings it
// checks what the reader and the model promise: errors carry positions inside the text, a scan
// error leaves the object untouched, and whatever was read (all of it or the members before a
// parse error) copies into an equal, independent tree whose members are all found by name.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>

#include "support/json/elements.h"
#include "support/json/reader.h"

namespace {

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

bool insideText(const json::TextPosition& position, std::size_t size) {
    return position.line >= 0 && position.line <= position.documentOffset &&
           position.lineOffset >= 0 && position.lineOffset <= position.documentOffset &&
           static_cast<std::size_t>(position.documentOffset) <= size;
}

// Looks every member up by name through the const lookup, which must find that very member, and
// takes every element through the checked cast of its own kind.
class Walker : public json::ConstVisitor {
public:
    void visit(const json::Null&) override {}
    void visit(const json::Boolean&) override {}
    void visit(const json::String&) override {}
    void visit(const json::Number&) override {}
    void visit(const json::Object& object) override {
        for (const json::Object::Member& member : object) {
            check(&object[member.name] == &member.element);
            member.element.accept(*this);
        }
    }
    void visit(const json::Array& array) override {
        std::size_t count = 0;
        for (const json::UnknownElement& element : array) {
            element.accept(*this);
            ++count;
        }
        check(count == array.size());
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::istringstream stream(std::string(reinterpret_cast<const char*>(data), size));
    json::Object object;
    // Any other exception escapes and is reported as a finding.
    try {
        json::Reader::read(object, stream);
    } catch (const json::Reader::ScanException& error) {
        check(insideText(error.position, size));
        check(object.empty());
    } catch (const json::Reader::ParseException& error) {
        check(insideText(error.tokenBegin, size) && insideText(error.tokenEnd, size));
        check(error.tokenBegin.documentOffset <= error.tokenEnd.documentOffset);
    }

    const json::UnknownElement original(object);
    json::UnknownElement copy(original);
    check(copy == original);
    Walker walker;
    std::as_const(copy).accept(walker);

    // A member added to the copy must not show in the original.
    json::Object& changed = copy;
    std::string name = "added";
    while (changed.find(name) != changed.end()) {
        name += '+';
    }
    changed[name] = json::Number(1);
    check(!(copy == original));
    check(static_cast<const json::Object&>(original).size() == object.size());
    return 0;
}
