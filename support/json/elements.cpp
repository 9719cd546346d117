/*
 * Implements the JSON element model: each UnknownElement owns one heap Imp_T<K> holding a value of
 * kind K, and casts, equality and traversal reach that value through visitor double dispatch
 * instead of type tags. Copying clones the whole tree recursively. Destruction is flattened by
 * Dismantler, which moves children's holders onto a work list so each container is freed with
 * empty slots below it. Object keeps members in a list, enforces unique names on insert, and grows
 * on mutable lookup.
 */
#include "support/json/elements.h"

#include <new>
#include <vector>

namespace json {

// The value behind an element. Equality and casting go through the visitors, so a kind needs no
// numbering of its own.
class UnknownElement::Imp {
public:
    virtual ~Imp() = default;
    virtual std::unique_ptr<Imp> clone() const = 0;
    virtual bool compare(const Imp& other) const = 0;
    virtual void accept(Visitor& visitor) = 0;
    virtual void accept(ConstVisitor& visitor) const = 0;
};

// The cast visitors' bases ignore every kind; each typed one picks out its own.
class UnknownElement::CastVisitor : public Visitor {
public:
    void visit(Null&) override {}
    void visit(Boolean&) override {}
    void visit(String&) override {}
    void visit(Number&) override {}
    void visit(Object&) override {}
    void visit(Array&) override {}
};

class UnknownElement::ConstCastVisitor : public ConstVisitor {
public:
    void visit(const Null&) override {}
    void visit(const Boolean&) override {}
    void visit(const String&) override {}
    void visit(const Number&) override {}
    void visit(const Object&) override {}
    void visit(const Array&) override {}
};

template <typename K>
class UnknownElement::CastVisitor_T final : public CastVisitor {
public:
    using CastVisitor::visit;
    // Only the overload for K records an address; every other kind falls to the inherited no-op,
    // so `element` stays null on a mismatch.
    void visit(K& value) override { element = &value; }

    K* element = nullptr;
};

template <typename K>
class UnknownElement::ConstCastVisitor_T final : public ConstCastVisitor {
public:
    using ConstCastVisitor::visit;
    void visit(const K& value) override { element = &value; }

    const K* element = nullptr;
};

template <typename K>
class UnknownElement::Imp_T final : public Imp {
public:
    Imp_T() = default;
    explicit Imp_T(K value) : value_(std::move(value)) {}

    std::unique_ptr<Imp> clone() const override { return std::make_unique<Imp_T>(value_); }

    // True only when `other` holds the same kind with an equal value: Number 1 against String "1"
    // leaves `cast.element` null and gives false.
    bool compare(const Imp& other) const override {
        ConstCastVisitor_T<K> cast;
        other.accept(cast);
        return cast.element != nullptr && *cast.element == value_;
    }

    void accept(Visitor& visitor) override { visitor.visit(value_); }
    void accept(ConstVisitor& visitor) const override { visitor.visit(value_); }

private:
    // Value-initialised, so a default Imp_T gives false, "", 0.0, a null or an empty container,
    // which is what the mutable castTo installs.
    K value_{};
};

// Takes a tree apart without recursion: the values of a container's children are moved out to a
// work list before the container is freed, so every child is freed with nothing left below it.
// Recursion would need stack in proportion to the depth, which input decides.
class UnknownElement::Dismantler final : public Visitor {
public:
    void visit(Null&) override {}
    void visit(Boolean&) override {}
    void visit(String&) override {}
    void visit(Number&) override {}
    // Moving each child's holder out leaves that child's imp_ null, so when the container is freed
    // the child's destructor returns at once.
    void visit(Object& object) override {
        for (Object::Member& member : object) {
            detach(member.element);
        }
    }
    void visit(Array& array) override {
        for (UnknownElement& element : array) {
            detach(element);
        }
    }

    // Trace of [[[]]]: the outer destructor detaches the middle array's holder; run pops it,
    // detaches the innermost, then frees the middle holder at the end of that iteration; the
    // innermost is popped and freed last.
    void run() noexcept {
        while (!pending_.empty()) {
            std::unique_ptr<Imp> imp = std::move(pending_.back());
            pending_.pop_back();
            imp->accept(*this);
        }
    }

private:
    void detach(UnknownElement& element) noexcept {
        try {
            pending_.push_back(std::move(element.imp_));
        } catch (const std::bad_alloc&) {
            // The element keeps its value and frees it by recursion: worse, but not a failure.
        }
    }

    std::vector<std::unique_ptr<Imp>> pending_;
};

// Even a null costs an allocation, because imp_ must never be null; the move constructor relies on
// this to leave `other` a null.
UnknownElement::UnknownElement() : imp_(std::make_unique<Imp_T<Null>>()) {}
UnknownElement::UnknownElement(Null value) : imp_(std::make_unique<Imp_T<Null>>(value)) {}
UnknownElement::UnknownElement(Boolean value)
    : imp_(std::make_unique<Imp_T<Boolean>>(std::move(value))) {}
UnknownElement::UnknownElement(String value)
    : imp_(std::make_unique<Imp_T<String>>(std::move(value))) {}
UnknownElement::UnknownElement(Number value)
    : imp_(std::make_unique<Imp_T<Number>>(std::move(value))) {}
UnknownElement::UnknownElement(Object value)
    : imp_(std::make_unique<Imp_T<Object>>(std::move(value))) {}
UnknownElement::UnknownElement(Array value)
    : imp_(std::make_unique<Imp_T<Array>>(std::move(value))) {}

// Recurses once per nesting level through clone and the values' copy constructors.
UnknownElement::UnknownElement(const UnknownElement& other) : imp_(other.imp_->clone()) {}

// Not noexcept: building the null may throw before any swap, leaving `other` untouched.
UnknownElement::UnknownElement(UnknownElement&& other) : UnknownElement() {
    swap(other);
}

UnknownElement& UnknownElement::operator=(const UnknownElement& other) {
    if (this != &other) {
        // Cloned before the old value goes: `other` may lie inside it.
        imp_ = other.imp_->clone();
    }
    return *this;
}

// Self-move swaps imp_ with itself and changes nothing.
UnknownElement& UnknownElement::operator=(UnknownElement&& other) noexcept {
    swap(other);
    return *this;
}

UnknownElement::~UnknownElement() {
    if (imp_ == nullptr) {
        return;  // taken apart by the destructor of an enclosing element
    }
    // After run(), imp_ still owns the top value, whose children are now empty; the unique_ptr
    // member frees it without recursion.
    Dismantler dismantler;
    imp_->accept(dismantler);
    dismantler.run();
}

// Example: an element holding Number 3 cast to String drops the 3 and returns an empty string. If
// the allocation throws, imp_ keeps its old value.
template <typename K>
K& UnknownElement::castTo() {
    CastVisitor_T<K> cast;
    imp_->accept(cast);
    if (cast.element == nullptr) {
        imp_ = std::make_unique<Imp_T<K>>();
        // A second visit, since the first visitor saw the old kind and recorded nothing.
        imp_->accept(cast);
    }
    return *cast.element;
}

template <typename K>
const K& UnknownElement::castTo() const {
    ConstCastVisitor_T<K> cast;
    imp_->accept(cast);
    if (cast.element == nullptr) {
        throw Exception("Bad cast");
    }
    return *cast.element;
}

UnknownElement::operator Null&() {
    return castTo<Null>();
}
UnknownElement::operator Boolean&() {
    return castTo<Boolean>();
}
UnknownElement::operator String&() {
    return castTo<String>();
}
UnknownElement::operator Number&() {
    return castTo<Number>();
}
UnknownElement::operator Object&() {
    return castTo<Object>();
}
UnknownElement::operator Array&() {
    return castTo<Array>();
}

UnknownElement::operator const Null&() const {
    return castTo<Null>();
}
UnknownElement::operator const Boolean&() const {
    return castTo<Boolean>();
}
UnknownElement::operator const String&() const {
    return castTo<String>();
}
UnknownElement::operator const Number&() const {
    return castTo<Number>();
}
UnknownElement::operator const Object&() const {
    return castTo<Object>();
}
UnknownElement::operator const Array&() const {
    return castTo<Array>();
}

void UnknownElement::accept(Visitor& visitor) {
    imp_->accept(visitor);
}
void UnknownElement::accept(ConstVisitor& visitor) const {
    imp_->accept(visitor);
}

// Containers compare through their defaulted ==, so this recurses into Object and Array members.
bool UnknownElement::operator==(const UnknownElement& other) const {
    return imp_->compare(*other.imp_);
}

// Names are unique, so the first match is the only one; cost grows linearly with the member count.
Object::iterator Object::find(const std::string& name) {
    iterator member = members_.begin();
    while (member != members_.end() && member->name != name) {
        ++member;
    }
    return member;
}

Object::const_iterator Object::find(const std::string& name) const {
    const_iterator member = members_.begin();
    while (member != members_.end() && member->name != name) {
        ++member;
    }
    return member;
}

namespace {

[[noreturn]] void throwMemberExists(const std::string& name) {
    throw Exception("Object member already exists: " + name);
}

}  // namespace

Object::iterator Object::insert(const Member& member) {
    return insert(member, members_.end());
}

Object::iterator Object::insert(const Member& member, const_iterator position) {
    // The check comes before any change, so a throw leaves the object and `member` as they were.
    if (find(member.name) != members_.end()) {
        throwMemberExists(member.name);
    }
    return members_.insert(position, member);
}

Object::iterator Object::insert(Member&& member) {
    return insert(std::move(member), members_.end());
}

// `member` is moved only after the name check passes; parseObject depends on this to report the
// refused name.
Object::iterator Object::insert(Member&& member, const_iterator position) {
    if (find(member.name) != members_.end()) {
        throwMemberExists(member.name);
    }
    return members_.insert(position, std::move(member));
}

UnknownElement& Object::operator[](const std::string& name) {
    const iterator member = find(name);
    if (member != members_.end()) {
        return member->element;
    }
    std::string addedName = name;  // copied first, so a failure leaves the object as it was
    // A default Member has an empty name and a null element; the name swap that follows cannot
    // throw, so once emplace_back succeeds nothing can fail.
    Member& added = members_.emplace_back();
    added.name.swap(addedName);
    return added.element;
}

const UnknownElement& Object::operator[](const std::string& name) const {
    const const_iterator member = find(name);
    if (member == members_.end()) {
        throw Exception("Object member not found: " + name);
    }
    return member->element;
}

}  // namespace json
