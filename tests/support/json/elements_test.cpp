/*
 * Tests json::UnknownElement, the value that holds one of six kinds, and json::Object. Sample
 * values go through visitors, checked const casts that throw "Bad cast", and mutable casts that
 * switch the kind. Further tests cover equality, copies, self-assignment, moves, and trees deep
 * enough that freeing them recursively would overflow the stack. The Object tests cover lookup
 * through const and mutable operator[], refused duplicate names, case-sensitive names, and
 * insertion before a position.
 */
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "support/json/elements.h"
#include "tests/support/json/builders.h"

namespace json {
namespace {

using test::arrayOf;
using test::objectOf;

// Member names in iteration order, used to check where Object puts each member.
std::vector<std::string> namesOf(const Object& object) {
    std::vector<std::string> names;
    for (const Object::Member& member : object) {
        names.push_back(member.name);
    }
    return names;
}

// The message of the json::Exception that `action` must throw.
std::string messageOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const Exception& error) {
        return error.what();
    }
    ADD_FAILURE() << "no json::Exception thrown";
    return {};
}

// One sample of every kind, in the visitors' order, with a name for traces.
struct Sample {
    const char* kind;
    UnknownElement element;
};

// A fresh set on every call, since the visitor test changes the samples in place.
std::vector<Sample> oneOfEachKind() {
    return {
        {"null", Null()},
        {"boolean", Boolean(true)},
        {"string", String("text")},
        {"number", Number(5)},
        {"object", objectOf({{"a", Number(1)}})},
        {"array", arrayOf({Number(1)})},
    };
}

// Names the kind it visits, and through the mutable visitor also changes what it can.
class KindNamer : public Visitor, public ConstVisitor {
public:
    // Each mutable visit changes every kind but null: true becomes false, "text" becomes
    // "visited", 5 becomes -1, an object gains a null "visited" member and an array a null
    // element. A comparison with the value from before therefore shows whether the change stayed.
    void visit(Null&) override { kind = "null"; }
    void visit(Boolean& value) override {
        kind = "boolean";
        value = false;
    }
    void visit(String& value) override {
        kind = "string";
        value = "visited";
    }
    void visit(Number& value) override {
        kind = "number";
        value = -1;
    }
    void visit(Object& value) override {
        kind = "object";
        value["visited"] = Null();
    }
    void visit(Array& value) override {
        kind = "array";
        value.emplace_back();
    }
    void visit(const Null&) override { kind = "const null"; }
    void visit(const Boolean&) override { kind = "const boolean"; }
    void visit(const String&) override { kind = "const string"; }
    void visit(const Number&) override { kind = "const number"; }
    void visit(const Object&) override { kind = "const object"; }
    void visit(const Array&) override { kind = "const array"; }

    std::string kind;
};

// Whether the checked conversion of `element` to `K` refuses; it must refuse with "Bad cast".
template <typename K>
bool constCastRefuses(const UnknownElement& element) {
    try {
        // Only the const cast is tried, since a mutable cast to another kind would replace the
        // value instead of throwing.
        static_cast<void>(static_cast<const K&>(element));
    } catch (const Exception& error) {
        EXPECT_STREQ(error.what(), "Bad cast");
        return true;
    }
    return false;
}

TEST(UnknownElement, DefaultIsNullEqualToAnyNullAndCastsToNullUnchanged) {
    UnknownElement element;
    EXPECT_EQ(element, UnknownElement());
    EXPECT_EQ(element, UnknownElement(Null()));
    // A mutable cast to the held kind, here null, changes nothing.
    static_cast<void>(static_cast<Null&>(element));
    EXPECT_FALSE(constCastRefuses<Null>(element));
    EXPECT_EQ(element, UnknownElement());
}

TEST(UnknownElement, VisitorsSeeTheHeldKindAndChangesThroughThemStay) {
    for (Sample& sample : oneOfEachKind()) {
        SCOPED_TRACE(sample.kind);
        KindNamer namer;
        // std::as_const together with the cast to ConstVisitor& chooses the const accept; the
        // plain element with Visitor& chooses the mutable one.
        std::as_const(sample.element).accept(static_cast<ConstVisitor&>(namer));
        EXPECT_EQ(namer.kind, std::string("const ") + sample.kind);

        const UnknownElement before = sample.element;
        sample.element.accept(static_cast<Visitor&>(namer));
        EXPECT_EQ(namer.kind, sample.kind);
        // Nulls have nothing to change; every other kind was changed in place.
        EXPECT_EQ(sample.element == before, std::string(sample.kind) == "null");
    }
}

TEST(UnknownElement, CheckedCastGivesOnlyTheHeldKindAndKeepsTheValue) {
    // Every sample is tried against every kind: 36 casts, of which only the six matching ones are
    // accepted.
    const std::vector<std::pair<const char*, bool (*)(const UnknownElement&)>> casts = {
        {"null", constCastRefuses<Null>},     {"boolean", constCastRefuses<Boolean>},
        {"string", constCastRefuses<String>}, {"number", constCastRefuses<Number>},
        {"object", constCastRefuses<Object>}, {"array", constCastRefuses<Array>},
    };
    for (const Sample& sample : oneOfEachKind()) {
        const UnknownElement before = sample.element;
        for (const auto& [kind, refuses] : casts) {
            SCOPED_TRACE(std::string(sample.kind) + " as " + kind);
            EXPECT_EQ(refuses(sample.element), std::string(kind) != sample.kind);
            // A refused cast must not disturb the value either.
            EXPECT_EQ(sample.element, before);
        }
    }
}

TEST(UnknownElement, CheckedCastOfAStringToArrayThrowsBadCastAndKeepsTheString) {
    const UnknownElement element(String("kept"));
    EXPECT_EQ(messageOf([&] { static_cast<void>(static_cast<const Array&>(element)); }),
              "Bad cast");
    EXPECT_EQ(static_cast<const String&>(element).value, "kept");
}

TEST(UnknownElement, MutableCastToAnotherKindReplacesTheValueByThatKindsDefault) {
    UnknownElement element(Number(5));
    // Number 5 is discarded for an empty String, and the element now holds a string.
    String& text = element;
    EXPECT_EQ(text.value, "");
    EXPECT_EQ(element, UnknownElement(String()));
    EXPECT_TRUE(constCastRefuses<Number>(element));

    UnknownElement object(objectOf({{"a", Number(1)}}));
    EXPECT_TRUE(static_cast<Array&>(object).empty());
    EXPECT_EQ(object, UnknownElement(Array()));

    UnknownElement truth(Boolean(true));
    // Each mutable cast to another kind drops the previous value. true becomes the number 0, and
    // casting back gives Boolean's default false, not the original true.
    EXPECT_EQ(static_cast<Number&>(truth).value, 0.0);
    EXPECT_FALSE(static_cast<Boolean&>(truth).value);
}

TEST(UnknownElement, MutableCastToTheHeldKindGivesTheValueItself) {
    UnknownElement element(objectOf({{"a", Number(1)}}));
    Object& object = element;
    object["b"] = String("added");
    EXPECT_EQ(element, UnknownElement(objectOf({{"a", Number(1)}, {"b", String("added")}})));
    // The same address: the reference is the held value, not a copy.
    EXPECT_EQ(&static_cast<Object&>(element), &object);
}

TEST(UnknownElement, EqualityNeedsTheSameKindAndEqualValues) {
    struct Case {
        const char* what;
        UnknownElement left;
        UnknownElement right;
        bool equal;
    };
    // Kinds must match before values are compared, so false is not 0 and null is not "". Arrays
    // and objects compare in order, and 0.0 equals -0.0.
    const Case cases[] = {
        {"nulls", Null(), Null(), true},
        {"same booleans", Boolean(true), Boolean(true), true},
        {"other booleans", Boolean(true), Boolean(false), false},
        {"same numbers", Number(0.5), Number(0.5), true},
        {"other numbers", Number(1), Number(2), false},
        {"zero and minus zero", Number(0.0), Number(-0.0), true},
        {"same strings", String("a"), String("a"), true},
        {"strings differing in case", String("a"), String("A"), false},
        {"false and zero", Boolean(false), Number(0), false},
        {"null and empty string", Null(), String(), false},
        {"empty array and empty object", Array(), Object(), false},
        {"arrays in order", arrayOf({Number(1), Null()}), arrayOf({Number(1), Null()}), true},
        {"arrays in other order", arrayOf({Number(1), Null()}), arrayOf({Null(), Number(1)}),
         false},
        {"array and its prefix", arrayOf({Number(1), Null()}), arrayOf({Number(1)}), false},
        {"nested arrays", arrayOf({arrayOf({String("x")})}), arrayOf({arrayOf({String("y")})}),
         false},
        {"objects in order", objectOf({{"a", Null()}, {"b", Number(1)}}),
         objectOf({{"a", Null()}, {"b", Number(1)}}), true},
        {"objects in other order", objectOf({{"a", Null()}, {"b", Number(1)}}),
         objectOf({{"b", Number(1)}, {"a", Null()}}), false},
        {"objects with other names", objectOf({{"a", Null()}}), objectOf({{"A", Null()}}), false},
        {"objects with other values", objectOf({{"a", Null()}}), objectOf({{"a", Number(0)}}),
         false},
        {"object and its prefix", objectOf({{"a", Null()}, {"b", Null()}}),
         objectOf({{"a", Null()}}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.left == c.right, c.equal);
        // Checked both ways, so equality must also be symmetric.
        EXPECT_EQ(c.right == c.left, c.equal);
    }
}

TEST(UnknownElement, ChangingACopyLeavesTheOriginalUnchanged) {
    const UnknownElement pristine(
        objectOf({{"list", arrayOf({objectOf({{"name", String("a.zip")}})})}}));
    UnknownElement original = pristine;

    UnknownElement constructed(original);
    UnknownElement assigned;
    assigned = original;
    // Both copies get the same deep edits through a nested array and object. They end equal to
    // each other while the original still equals pristine, showing that no part was shared.
    for (UnknownElement* copy : {&constructed, &assigned}) {
        Object& object = *copy;
        Array& list = object["list"];
        // The array's first element is cast to Object, the kind it already holds.
        Object& entry = *list.begin();
        entry["name"] = String("b.zip");
        entry["size"] = Number(12);
        list.emplace_back(String("more"));
        object["added"] = Boolean(true);
    }
    EXPECT_EQ(original, pristine);
    EXPECT_EQ(constructed, assigned);
    EXPECT_NE(constructed, original);
}

TEST(UnknownElement, AssigningItselfOrAPartOfItselfIsSafe) {
    const UnknownElement inner(arrayOf({String("inner")}));
    UnknownElement element(objectOf({{"inner", inner}}));
    const UnknownElement before = element;

    UnknownElement& same = element;
    // Assigning an element to itself must leave it unchanged.
    element = same;
    EXPECT_EQ(element, before);

    // The right side lies inside the value being replaced.
    element = static_cast<Object&>(element)["inner"];
    // Equal to inner means the right side was copied before the old object that contained it was
    // freed.
    EXPECT_EQ(element, inner);
}

TEST(UnknownElement, MovingLeavesTheSourceAValidElement) {
    UnknownElement source(String("moved"));
    const UnknownElement target(std::move(source));
    EXPECT_EQ(target, UnknownElement(String("moved")));
    EXPECT_EQ(source, UnknownElement());  // the moved-from state is documented: a null

    UnknownElement left(Number(1));
    UnknownElement right(Number(2));
    // Move assignment takes the other element's value.
    left = std::move(right);
    EXPECT_EQ(left, UnknownElement(Number(2)));
}

// Builds a chain `depth` levels deep, alternating objects and arrays.
void buildChain(UnknownElement& root, int depth) {
    // Even levels become objects with one member "next" and odd levels arrays with one element,
    // each made by the mutable cast of a null: depth 3 gives {"next": [{"next": null}]}.
    UnknownElement* level = &root;
    for (int i = 0; i < depth; ++i) {
        if (i % 2 == 0) {
            level = &static_cast<Object&>(*level)["next"];
        } else {
            level = &static_cast<Array&>(*level).emplace_back();
        }
    }
}

// The number of containers above the null at the bottom of a chain.
int chainDepth(const UnknownElement& root) {
    const UnknownElement null;
    int depth = 0;
    // Follows the first member, then the first element, alternating as buildChain built them, and
    // counts containers until it reaches the null at the bottom.
    for (const UnknownElement* level = &root; !(*level == null); ++depth) {
        if (depth % 2 == 0) {
            level = &static_cast<const Object&>(*level).begin()->element;
        } else {
            level = &*static_cast<const Array&>(*level).begin();
        }
    }
    return depth;
}

// Freeing recursively would need far more than a thread's stack at this depth.
TEST(UnknownElement, TreesDeeperThanTheStackCanHoldAreFreedAndReplaced) {
    // 200000 nested containers, alternately objects and arrays.
    constexpr int kDepth = 200'000;
    UnknownElement root;
    buildChain(root, kDepth);
    ASSERT_EQ(chainDepth(root), kDepth);

    static_cast<Number&>(root) = 1;  // frees the old tree
    EXPECT_EQ(root, UnknownElement(Number(1)));

    {
        // The destructor must free a chain of the same depth at the end of this scope.
        UnknownElement freedAtScopeEnd;
        buildChain(freedAtScopeEnd, kDepth);
        ASSERT_EQ(chainDepth(freedAtScopeEnd), kDepth);
    }
}

TEST(Object, ReadingAMissingMemberThroughAMutableObjectAppendsItOnce) {
    Object object = objectOf({{"first", Number(1)}});
    // The mutable operator[] appends a null member for a missing name, at the end of the order.
    UnknownElement& added = object["missing"];
    EXPECT_EQ(added, UnknownElement());
    EXPECT_EQ(namesOf(object), (std::vector<std::string>{"first", "missing"}));

    // The second lookup finds that same member and adds nothing, so the size stays 2.
    EXPECT_EQ(&object["missing"], &added);
    EXPECT_EQ(object.size(), 2u);
}

TEST(Object, ReadingAMissingMemberThroughAConstObjectThrowsWithTheName) {
    const Object object = objectOf({{"first", Number(1)}});
    // The const operator[] throws with the name in the message and adds nothing.
    EXPECT_EQ(messageOf([&] { static_cast<void>(object["Missing name"]); }),
              "Object member not found: Missing name");
    EXPECT_EQ(object.size(), 1u);
    EXPECT_EQ(object["first"], UnknownElement(Number(1)));
}

TEST(Object, InsertingATakenNameThrowsEvenForAnEqualValueAndChangesNothing) {
    Object object = objectOf({{"a", Number(1)}, {"b", Null()}});
    const Object before = object;
    const Object::Member again{"a", Number(1)};
    // Insertion both without and with a position refuses a taken name, even though the value is
    // equal.
    EXPECT_EQ(messageOf([&] { object.insert(again); }), "Object member already exists: a");
    EXPECT_EQ(messageOf([&] { object.insert(again, object.begin()); }),
              "Object member already exists: a");

    Object::Member moved{"b", String("kept")};
    EXPECT_EQ(messageOf([&] { object.insert(std::move(moved)); }),
              "Object member already exists: b");
    EXPECT_EQ(moved.name, "b");  // a refused member is left as it was
    EXPECT_EQ(moved.element, UnknownElement(String("kept")));
    // The refused inserts leave the object equal to its earlier copy.
    EXPECT_EQ(object, before);
}

TEST(Object, NamesDifferingOnlyInCaseAreDifferentMembers) {
    Object object;
    object.insert({"Name", Number(1)});
    object.insert({"name", Number(2)});
    EXPECT_EQ(object.size(), 2u);
    EXPECT_EQ(std::as_const(object)["Name"], UnknownElement(Number(1)));
    EXPECT_EQ(std::as_const(object)["name"], UnknownElement(Number(2)));
    // find matches names exactly, so "NAME" finds neither member.
    EXPECT_EQ(object.find("NAME"), object.end());
}

TEST(Object, InsertPutsTheMemberBeforeThePositionAndLeavesTheOthersInPlace) {
    Object object;
    // Without a position the member goes at the end.
    const Object::iterator last = object.insert({"last", Null()});
    const Object::iterator first = object.insert({"first", Null()}, object.begin());
    // With a position it goes just before that member, here before "last".
    const Object::iterator middle = object.insert({"middle", Null()}, last);
    EXPECT_EQ(namesOf(object), (std::vector<std::string>{"first", "middle", "last"}));
    EXPECT_EQ(first, object.find("first"));
    EXPECT_EQ(middle, object.find("middle"));
    // Iterators returned by insert still point at their members after later inserts.
    EXPECT_EQ(last, object.find("last"));
}

}  // namespace
}  // namespace json
