/*
 * Builds json Object and Array values from brace lists, in the given order. objectOf goes through
 * Object::insert, so a repeated name throws as insert does.
 */
#pragma once

// Builders for JSON values in tests.

#include <initializer_list>

#include "support/json/elements.h"

namespace json::test {

inline Object objectOf(std::initializer_list<Object::Member> members) {
    Object object;
    for (const Object::Member& member : members) {
        object.insert(member);
    }
    return object;
}

inline Array arrayOf(std::initializer_list<UnknownElement> elements) {
    Array array;
    for (const UnknownElement& element : elements) {
        array.push_back(element);
    }
    return array;
}

}  // namespace json::test
