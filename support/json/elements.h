#pragma once

// The in-memory form of a JSON document, as the cloud client reads the service's replies.
//
// UnknownElement holds one value of any of six kinds: Null, Boolean, String, Number, Object or
// Array. Code that expects a kind converts the element to a reference of that kind:
//
//     const json::Object& reply = std::as_const(element);  // "Bad cast" unless an object
//     const json::String& name = reply["name"];            // "Object member not found: name"
//     const std::string& text = name;
//
// A mutable element never refuses a conversion: it gives up its value, whatever it was, for the
// default value of the wanted kind. Mind that binding a const reference to a *mutable* element
// picks that mutable conversion too; go through std::as_const to get the checked one.
//
// Every element owns its value tree exclusively; copying copies the whole tree. Copying,
// comparing and visiting recurse once per level of nesting (the reader never builds more than
// Reader::kMaxNesting levels); destroying does not recurse, so a tree of any depth can be freed.
//
// Errors are json::Exception with the whole message in what(). A throwing operation leaves its
// object as it was. Not thread-safe beyond the usual: distinct trees may be used on distinct
// threads.

#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace json {

class Exception : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The null kind; it has no state, so all nulls are equal.
class Null {
public:
    bool operator==(const Null&) const = default;
};

// One value of type T: the boolean, string and number kinds.
template <typename T>
class TrivialType_T {
public:
    TrivialType_T() = default;
    explicit TrivialType_T(T initial) : value(std::move(initial)) {}

    TrivialType_T& operator=(T replacement) {
        value = std::move(replacement);
        return *this;
    }

    operator T&() { return value; }
    operator const T&() const { return value; }

    bool operator==(const TrivialType_T&) const = default;

    T value{};
};

using Boolean = TrivialType_T<bool>;
using String = TrivialType_T<std::string>;  // bytes as read; UTF-8 by the program's convention
using Number = TrivialType_T<double>;

class Object;
class Array;

// Visitors see the held value with its real kind. The overloads are in the fixed order null,
// boolean, string, number, object, array.
class Visitor {
public:
    virtual ~Visitor() = default;
    virtual void visit(Null& value) = 0;
    virtual void visit(Boolean& value) = 0;
    virtual void visit(String& value) = 0;
    virtual void visit(Number& value) = 0;
    virtual void visit(Object& value) = 0;
    virtual void visit(Array& value) = 0;
};

class ConstVisitor {
public:
    virtual ~ConstVisitor() = default;
    virtual void visit(const Null& value) = 0;
    virtual void visit(const Boolean& value) = 0;
    virtual void visit(const String& value) = 0;
    virtual void visit(const Number& value) = 0;
    virtual void visit(const Object& value) = 0;
    virtual void visit(const Array& value) = 0;
};

class UnknownElement {
public:
    // Null.
    UnknownElement();
    // Every kind converts implicitly: an element stands for a value of any kind.
    UnknownElement(Null value);
    UnknownElement(Boolean value);
    UnknownElement(String value);
    UnknownElement(Number value);
    UnknownElement(Object value);
    UnknownElement(Array value);

    UnknownElement(const UnknownElement& other);
    // Leaves `other` holding a null (which costs one allocation).
    UnknownElement(UnknownElement&& other);
    UnknownElement& operator=(const UnknownElement& other);
    // Exchanges the values: `other` keeps this element's old value until it is destroyed.
    UnknownElement& operator=(UnknownElement&& other) noexcept;
    ~UnknownElement();

    void swap(UnknownElement& other) noexcept { imp_.swap(other.imp_); }

    // The held value if it is of that kind; otherwise the held value is first replaced by the
    // default value of the kind. Never throws except for memory.
    operator Null&();
    operator Boolean&();
    operator String&();
    operator Number&();
    operator Object&();
    operator Array&();

    // The held value if it is of that kind; otherwise throws json::Exception "Bad cast".
    operator const Null&() const;
    operator const Boolean&() const;
    operator const String&() const;
    operator const Number&() const;
    operator const Object&() const;
    operator const Array&() const;

    void accept(Visitor& visitor);
    void accept(ConstVisitor& visitor) const;

    // Same kind and equal values; see Object and Array for the containers.
    bool operator==(const UnknownElement& other) const;

private:
    class Imp;
    template <typename K>
    class Imp_T;
    class CastVisitor;
    class ConstCastVisitor;
    template <typename K>
    class CastVisitor_T;
    template <typename K>
    class ConstCastVisitor_T;
    class Dismantler;

    template <typename K>
    K& castTo();
    template <typename K>
    const K& castTo() const;

    // Never null, except in an element whose enclosing element is being destroyed.
    std::unique_ptr<Imp> imp_;
};

// Members in insertion order, with unique names compared byte for byte. Inserting or removing a
// member leaves the others, and positions of them, in place. Lookup is a linear scan: the
// service's replies are small.
class Object {
public:
    struct Member {
        std::string name;
        UnknownElement element;

        bool operator==(const Member&) const = default;
    };
    using iterator = std::list<Member>::iterator;
    using const_iterator = std::list<Member>::const_iterator;

    std::size_t size() const noexcept { return members_.size(); }
    bool empty() const noexcept { return members_.empty(); }
    iterator begin() noexcept { return members_.begin(); }
    iterator end() noexcept { return members_.end(); }
    const_iterator begin() const noexcept { return members_.begin(); }
    const_iterator end() const noexcept { return members_.end(); }

    // The member with that name, or end().
    iterator find(const std::string& name);
    const_iterator find(const std::string& name) const;

    // Adds the member at the end, or before `position`, and returns its position. Throws
    // json::Exception "Object member already exists: <name>" if the name is taken, whatever the
    // value; then neither the object nor `member` has changed.
    iterator insert(const Member& member);
    iterator insert(const Member& member, const_iterator position);
    iterator insert(Member&& member);
    iterator insert(Member&& member, const_iterator position);

    // The member's element; a missing member is first appended with a null element.
    UnknownElement& operator[](const std::string& name);
    // The member's element; a missing member throws json::Exception
    // "Object member not found: <name>".
    const UnknownElement& operator[](const std::string& name) const;

    // Same members in the same order.
    bool operator==(const Object&) const = default;

private:
    std::list<Member> members_;
};

// Elements in order.
class Array {
public:
    using iterator = std::deque<UnknownElement>::iterator;
    using const_iterator = std::deque<UnknownElement>::const_iterator;

    std::size_t size() const noexcept { return elements_.size(); }
    bool empty() const noexcept { return elements_.empty(); }
    iterator begin() noexcept { return elements_.begin(); }
    iterator end() noexcept { return elements_.end(); }
    const_iterator begin() const noexcept { return elements_.begin(); }
    const_iterator end() const noexcept { return elements_.end(); }

    // Appends at the end and returns the new element.
    UnknownElement& push_back(const UnknownElement& element) {
        return elements_.emplace_back(element);
    }
    UnknownElement& push_back(UnknownElement&& element) {
        return elements_.emplace_back(std::move(element));
    }
    // Appends an element made in place from `arguments` (a null without any).
    template <typename... Arguments>
    UnknownElement& emplace_back(Arguments&&... arguments) {
        return elements_.emplace_back(std::forward<Arguments>(arguments)...);
    }

    // Same size and equal elements position by position.
    bool operator==(const Array&) const = default;

private:
    std::deque<UnknownElement> elements_;
};

}  // namespace json
