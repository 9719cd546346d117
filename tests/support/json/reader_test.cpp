/*
 * These tests check json::Reader::read, which fills an Object from a stream and throws when the
 * text is not a valid document. Helpers wrap text in a stream, read it, and turn whatever is
 * thrown into an Outcome: its kind, message and token positions, which gtest compares and prints.
 * Printer renders documents so that failed comparisons show both sides. TrickleBuffer serves input
 * in small pieces. The cases cover every value kind, escapes, numbers checked against
 * classic-locale stream extraction, error messages with line and offset positions, what an Object
 * holds after a failed read, and the nesting limit.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <locale>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "support/json/elements.h"
#include "support/json/reader.h"
#include "tests/support/json/builders.h"

namespace json {

// Readable failure output; found by gtest through argument-dependent lookup.
void PrintTo(const TextPosition& position, std::ostream* out) {
    *out << "{line " << position.line << ", lineOffset " << position.lineOffset
         << ", documentOffset " << position.documentOffset << "}";
}

namespace {

// Writes an element as compact JSON-like text, for failure output only.
class Printer : public ConstVisitor {
public:
    explicit Printer(std::ostream& out) : out_(out) {}
    void visit(const Null&) override { out_ << "null"; }
    void visit(const Boolean& value) override { out_ << (value.value ? "true" : "false"); }
    void visit(const String& value) override { out_ << '"' << value.value << '"'; }
    // Numbers go through the stream's default formatting (six significant digits), so failure
    // output can show a rounded value even when the stored doubles differ.
    void visit(const Number& value) override { out_ << value.value; }
    void visit(const Object& object) override {
        out_ << '{';
        for (const Object::Member& member : object) {
            // The comma is left out only for the member whose address equals that of
            // *object.begin(), so no separator comes first or last; an empty object never runs the
            // loop body, so begin() is never dereferenced.
            out_ << (&member == &*object.begin() ? "" : ",") << '"' << member.name << "\":";
            // accept dispatches back into the visit overload for the member's kind, so nested
            // objects and arrays print recursively.
            member.element.accept(*this);
        }
        out_ << '}';
    }
    void visit(const Array& array) override {
        out_ << '[';
        for (const UnknownElement& element : array) {
            out_ << (&element == &*array.begin() ? "" : ",");
            element.accept(*this);
        }
        out_ << ']';
    }

private:
    // Held by reference, so the stream must outlive the Printer.
    std::ostream& out_;
};

// Always starts from an empty Object; whatever Reader::read throws reaches the caller unchanged.
Object read(const std::string& text) {
    std::istringstream stream(text);
    Object object;
    Reader::read(object, stream);
    return object;
}

std::string printed(const Object& object) {
    std::ostringstream out;
    Printer printer(out);
    // The root is known to be an Object, so its overload is called directly rather than through
    // accept.
    printer.visit(object);
    return out.str();
}

// Compares documents and shows both on failure.
void expectDocument(const Object& actual, const Object& expected) {
    // Uses operator== with both printed forms in the message, because gtest would otherwise print
    // the documents as raw bytes.
    EXPECT_TRUE(actual == expected)
        << "actual   " << printed(actual) << "\nexpected " << printed(expected);
}

using test::arrayOf;
using test::objectOf;

TextPosition at(int documentOffset) {
    return {0, documentOffset, documentOffset};
}
TextPosition at(int line, int lineOffset, int documentOffset) {
    return {line, lineOffset, documentOffset};
}

// What reading a text ends in; a scan error has its position as both begin and end.
struct Outcome {
    std::string kind;
    std::string message;
    TextPosition begin;
    TextPosition end;

    // The defaulted comparison checks all four fields, so the message text and both positions must
    // match exactly.
    bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& outcome, std::ostream* out) {
    *out << outcome.kind << " \"" << outcome.message << "\" ";
    PrintTo(outcome.begin, out);
    *out << "..";
    PrintTo(outcome.end, out);
}

Outcome scanError(const std::string& message, TextPosition position) {
    return {"scan", message, position, position};
}
Outcome parseError(const std::string& message, TextPosition begin, TextPosition end) {
    return {"parse", message, begin, end};
}
// End-of-stream parse errors are expected to carry default-constructed token positions, since no
// token is left to point at.
Outcome parseErrorAtEnd(const std::string& message) {
    return {"parse", message, {}, {}};
}

// A ScanException contributes its single position; a ParseException contributes its token range.
// Any other json::Exception only reports kind and message, and a read that throws nothing yields
// kind "read" with an empty message. Exceptions of other types escape and fail the test.
Outcome outcomeOf(const std::string& text) {
    try {
        read(text);
    } catch (const Reader::ScanException& error) {
        return scanError(error.what(), error.position);
    } catch (const Reader::ParseException& error) {
        return parseError(error.what(), error.tokenBegin, error.tokenEnd);
    } catch (const Exception& error) {
        return {"other json::Exception", error.what(), {}, {}};
    }
    return {"read", "", {}, {}};
}

struct ErrorCase {
    std::string text;
    Outcome expected;
};

void expectOutcomes(const std::vector<ErrorCase>& cases) {
    for (const ErrorCase& c : cases) {
        // PrintToString quotes and escapes the text, so control bytes and line feeds in a failing
        // case stay visible.
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(outcomeOf(c.text), c.expected);
    }
}

double numberRead(const std::string& token) {
    // The token becomes the value of member "n", so it always starts at document offset 5, which
    // the error positions below depend on.
    const Object object = read(R"({"n":)" + token + "}");
    return static_cast<const Number&>(object["n"]).value;
}

TEST(Reader, EmptyBracesAreAnEmptyObjectWithAnyWhiteSpaceInside) {
    // The second and third texts put all six white-space bytes (space, tab, LF, VT, FF, CR) inside
    // and around the braces.
    for (const std::string text : {"{}", "{ \t\n\v\f\r}", " \t\n\v\f\r{}\r\f\v\n\t "}) {
        SCOPED_TRACE(testing::PrintToString(text));
        EXPECT_TRUE(read(text).empty());
    }
}

TEST(Reader, ReadsEveryKindInDocumentOrder) {
    const Object expected = objectOf({
        {"s", String("text")},
        {"n", Number(-0.25)},
        {"t", Boolean(true)},
        {"f", Boolean(false)},
        {"z", Null()},
        {"o", objectOf({{"k", Array()}, {"e", Object()}})},
        {"a", arrayOf({Number(1), String(""), arrayOf({Null()}), Object()})},
    });
    const std::string compact =
        R"({"s":"text","n":-0.25,"t":true,"f":false,"z":null,"o":{"k":[],"e":{}},)"
        R"("a":[1,"",[null],{}]})";
    expectDocument(read(compact), expected);

    // White space of all six kinds may stand between any two tokens.
    std::string spaced;
    // None of the strings in compact contain a structural byte, so inserting white space after
    // each one never changes a string's content.
    for (const char c : compact) {
        spaced += c;
        if (c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':') {
            spaced += " \t\n\v\f\r";
        }
    }
    // The leading " \r\n" also covers white space before the first brace.
    expectDocument(read(" \r\n" + spaced), expected);
}

TEST(Reader, ReadsAFileSetListing) {
    const Object reply = read(R"({"fileset":[
        {"name":"setup.zip","url":"https://files.example/x?sig=a%2Fb","length":1048576,
         "md5":"0123456789abcdef0123456789abcdef"},
        {"name":"readme.txt","url":"https://files.example/y","length":12,"md5":"ff"}
    ]})");
    const Array& files = reply["fileset"];
    ASSERT_EQ(files.size(), 2u);
    const Object& first = *files.begin();
    EXPECT_EQ(static_cast<const String&>(first["name"]).value, "setup.zip");
    EXPECT_EQ(static_cast<const String&>(first["url"]).value, "https://files.example/x?sig=a%2Fb");
    EXPECT_EQ(static_cast<const Number&>(first["length"]).value, 1048576.0);
    EXPECT_EQ(static_cast<const String&>(first["md5"]).value, "0123456789abcdef0123456789abcdef");
    const Object& second = *(files.begin() + 1);
    EXPECT_EQ(static_cast<const Number&>(second["length"]).value, 12.0);
}

TEST(Reader, ReadsAnErrorReply) {
    expectDocument(read(R"({"token":"X","message":"y"})"),
                   objectOf({{"token", String("X")}, {"message", String("y")}}));
}

// Only the eight simple escapes are resolved; "a\\nb" gives a single backslash followed by n, and
// raw control bytes, DEL and 0xff pass through unchanged.
TEST(Reader, ResolvesEscapesAndKeepsEveryOtherByteAsItIs) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"("\"\/\\\b\f\n\r\t")", "\"/\\\b\f\n\r\t"},
        {R"("a\\nb")", "a\\nb"},
        {"\"raw\ttab, line\nfeed, \x01\x7f and \xc3\xa9\xff\"",
         "raw\ttab, line\nfeed, \x01\x7f and \xc3\xa9\xff"},
        {std::string("\"nul\0byte\"", 10), std::string("nul\0byte", 8)},
        {R"("")", ""},
    };
    for (const auto& [token, content] : cases) {
        SCOPED_TRACE(testing::PrintToString(token));
        // Tokens with an embedded NUL are built with explicit lengths (10 and 8); construction
        // from a plain literal would stop at the NUL.
        const Object object = read(R"({"s":)" + token + "}");
        EXPECT_EQ(static_cast<const String&>(object["s"]).value, content);
    }
}

// Leading zeros ("007") and a trailing point ("12.", "1.e2") are accepted. 1e-999 underflows to
// zero rather than failing, and "1" followed by 400 zeros with "e-500" equals 1e400 × 1e-500 =
// 1e-100, even though the digits alone exceed the double range.
TEST(Reader, ReadsNumbers) {
    const std::vector<std::pair<std::string, double>> cases = {
        {"0", 0.0},
        {"007", 7.0},
        {"1e3", 1000.0},
        {"1E+2", 100.0},
        {"-0.25", -0.25},
        {"2.5e-1", 0.25},
        {"1.e2", 100.0},
        {"12.", 12.0},
        {"123456789012345678901234567890", 1.2345678901234568e29},
        {"1.7976931348623157e308", std::numeric_limits<double>::max()},
        {"4.9406564584124654e-324", std::numeric_limits<double>::denorm_min()},
        {"1e-999", 0.0},
        {"0." + std::string(400, '0') + "1", 0.0},
        {"1" + std::string(400, '0') + "e-500", 1e-100},
    };
    for (const auto& [token, value] : cases) {
        SCOPED_TRACE(token);
        EXPECT_EQ(numberRead(token), value);
    }
    // -0.0 compares equal to 0.0, so only signbit can show that the sign survives, here and for an
    // underflowing negative.
    EXPECT_TRUE(std::signbit(numberRead("-0")));
    EXPECT_TRUE(std::signbit(numberRead("-1e-999")));
}

// Numbers are read as the classic locale's stream extraction reads them.
TEST(Reader, ReadsNumbersAsStreamExtractionDoes) {
    const std::vector<std::string> numbers = {
        "0",
        "-0",
        "1",
        "12.5",
        "1e10",
        "1E-5",
        "0.1",
        "3.14159265358979323846",
        "1.e5",
        "000012",
        "-0.001",
        "9007199254740993",
        "2.2250738585072011e-308",
        "1e-320",
    };
    for (const std::string& token : numbers) {
        SCOPED_TRACE(token);
        std::istringstream stream(token);
        stream.imbue(std::locale::classic());
        double extracted = 0.0;
        stream >> extracted;
        // Requiring failbit clear and eofbit set makes sure extraction consumed the whole token,
        // so the comparison is against a full conversion.
        ASSERT_FALSE(stream.fail());
        ASSERT_TRUE(stream.eof());
        const double value = numberRead(token);
        EXPECT_EQ(value, extracted);
        EXPECT_EQ(std::signbit(value), std::signbit(extracted));
    }
    // Tokens the extraction stops short in: the error names the first byte it leaves.
    const std::vector<std::string> stoppedShort = {
        "1.5.2", "1-2", "--", "-e", "1e5e", "1e+-2", "1.2e3.4", "0-", "1+", "-.e1", "5E5E5",
    };
    for (const std::string& token : stoppedShort) {
        SCOPED_TRACE(token);
        std::istringstream stream(token);
        stream.imbue(std::locale::classic());
        double extracted = 0.0;
        stream >> extracted;
        // tellg returns -1 while failbit is set, so the flags are cleared first to learn how far
        // extraction got.
        stream.clear();
        // left is the index of the first byte extraction did not take. For "1-2", extraction reads
        // 1 and stops at the '-' at index 1, so the expected message ends in "-".
        const auto left = static_cast<std::size_t>(stream.tellg());
        ASSERT_LT(left, token.size());
        // The reader's token still spans every byte up to the closing brace: "1-2" runs from
        // offset 5 to 5 + 3 = 8.
        const int end = 5 + static_cast<int>(token.size());
        EXPECT_EQ(outcomeOf(R"({"n":)" + token + "}"),
                  parseError("Unexpected character in NUMBER token: " + token.substr(left, 1),
                             at(5), at(end)));
    }
}

// Overflow is refused even though underflow (1e-999 above) reads as zero. The last case has 17 +
// 293 = 310 digits, about 1.8e309, so the token ends at offset 5 + 310 = 315.
TEST(Reader, RefusesNumberTokensWithoutAValue) {
    expectOutcomes({
        {R"({"n":-})", parseError("Incomplete NUMBER token: -", at(5), at(6))},
        {R"({"n":-.})", parseError("Incomplete NUMBER token: -.", at(5), at(7))},
        {R"({"n":1e})", parseError("Incomplete NUMBER token: 1e", at(5), at(7))},
        {R"({"n":1E+})", parseError("Incomplete NUMBER token: 1E+", at(5), at(8))},
        {R"({"n":0.5e-})", parseError("Incomplete NUMBER token: 0.5e-", at(5), at(10))},
        {R"({"n":1e999})", parseError("NUMBER token out of range: 1e999", at(5), at(10))},
        {R"({"n":-1e999})", parseError("NUMBER token out of range: -1e999", at(5), at(11))},
        {R"({"n":17976931348623158)" + std::string(293, '0') + "}",
         parseError("NUMBER token out of range: 17976931348623158" + std::string(293, '0'), at(5),
                    at(315))},
    });
}

// The top level must be an object. A string's token text is shown without its quotes. The
// lowercase "end" spelling is expected only where input stops right after ':' or ','; every other
// cut-off expects "End".
TEST(Reader, ReportsTokensOutOfOrderWithTheirPositions) {
    expectOutcomes({
        {"", parseErrorAtEnd("Unexpected End of token stream")},
        {" \t\n\v\f\r", parseErrorAtEnd("Unexpected End of token stream")},
        {"[1]", parseError("Unexpected token: [", at(0), at(1))},
        {R"("text")", parseError("Unexpected token: text", at(0), at(6))},
        {"{} {}", parseError("Expected End of token stream; found {", at(3), at(4))},
        {R"({}"tail")", parseError("Expected End of token stream; found tail", at(2), at(8))},
        {R"({"a":1}})", parseError("Expected End of token stream; found }", at(7), at(8))},
        {R"({"a":1,})", parseError("Unexpected token: }", at(7), at(8))},
        {R"({"a":[1,]})", parseError("Unexpected token: ]", at(8), at(9))},
        {R"({"a":[1 2]})", parseError("Unexpected token: 2", at(8), at(9))},
        {R"({"a":1 "b":2})", parseError("Unexpected token: b", at(7), at(10))},
        {R"({"a":})", parseError("Unexpected token: }", at(5), at(6))},
        {R"({"a":,})", parseError("Unexpected token: ,", at(5), at(6))},
        {R"({"a" 1})", parseError("Unexpected token: 1", at(5), at(6))},
        {R"({"a"::1})", parseError("Unexpected token: :", at(5), at(6))},
        {R"({1:2})", parseError("Unexpected token: 1", at(1), at(2))},
        {R"({null:2})", parseError("Unexpected token: null", at(1), at(5))},
        {R"({,})", parseError("Unexpected token: ,", at(1), at(2))},
        {R"({"a")", parseErrorAtEnd("Unexpected End of token stream")},
        {R"({"a":1)", parseErrorAtEnd("Unexpected End of token stream")},
        {R"({"a":[1)", parseErrorAtEnd("Unexpected End of token stream")},
        {R"({"a":)", parseErrorAtEnd("Unexpected end of token stream")},
        {R"({"a":[1,)", parseErrorAtEnd("Unexpected end of token stream")},
        {R"({"a":[)", parseErrorAtEnd("Unexpected End of token stream")},
        {R"({"a":1,"a":2})", parseError("Duplicate object member token: a", at(7), at(10))},
        {R"({"a":{"b":1,"b":[}})", parseError("Unexpected token: }", at(17), at(18))},
    });
}

TEST(Reader, ReportsBytesThatAreNoTokenWithTheirPositions) {
    expectOutcomes({
        {"{} x", scanError("Unexpected character in stream: x", at(3))},
        {"[1] @", scanError("Unexpected character in stream: @", at(4))},
        {R"({"a":+1})", scanError("Unexpected character in stream: +", at(5))},
        {R"({"a":.5})", scanError("Unexpected character in stream: .", at(5))},
        {R"({'a':1})", scanError("Unexpected character in stream: '", at(1))},
        {"{}\x01", scanError("Unexpected character in stream: \x01", at(2))},
        {R"({"a":"\u0041"})",
         scanError("Unrecognized escape sequence found in string: \\u", at(8))},
        {R"({"a":"\x"})", scanError("Unrecognized escape sequence found in string: \\x", at(8))},
        {R"({"a":"\'"})", scanError("Unrecognized escape sequence found in string: \\'", at(8))},
        {R"({"a":tru)", scanError("Expected string: true", at(8))},
        {R"({"a":trxe})", scanError("Expected string: true", at(8))},
        {R"({"a":truex})", scanError("Unexpected character in stream: x", at(9))},
        {R"({"a":nul})", scanError("Expected string: null", at(9))},
        {R"({"a":fals)", scanError("Expected string: false", at(9))},
        {R"({"a":True})", scanError("Unexpected character in stream: T", at(5))},
        {R"({"a":"abc)", scanError("Expected string: \"", at(9))},
        {R"({"a":"abc\)", scanError("Expected string: \"", at(10))},
    });
}

// A later unscannable byte is reported instead of the earlier duplicate, so the expected outcomes
// imply the whole input is tokenized before any parsing.
TEST(Reader, AByteThatIsNoTokenIsReportedEvenAfterAnEarlierParseError) {
    EXPECT_EQ(outcomeOf(R"({"a":1,"a":2} {"b":)"),
              parseError("Duplicate object member token: a", at(7), at(10)));
    EXPECT_EQ(outcomeOf(R"({"a":1,"a":2} {"b":#)"),
              scanError("Unexpected character in stream: #", at(19)));
}

TEST(Reader, CountsLinesAtLineFeedsOnly) {
    expectOutcomes({
        {"{\n  \"a\": @}", scanError("Unexpected character in stream: @", at(1, 7, 9))},
        {"{\n\"a\":1,\n\"a\":2}",
         parseError("Duplicate object member token: a", at(2, 0, 9), at(2, 3, 12))},
        // A carriage return is an ordinary byte.
        {"{\"a\":1,\r\"a\":2}",
         parseError("Duplicate object member token: a", at(0, 8, 8), at(0, 11, 11))},
        // A raw line feed inside a string counts too.
        {"{\"x\":\"a\nb\",\"x\":1}",
         parseError("Duplicate object member token: x", at(1, 3, 11), at(1, 6, 14))},
        {"{\"a\":\"\\\n\"}",
         scanError("Unrecognized escape sequence found in string: \\\n", at(1, 0, 8))},
        {"{\"a\":\n\n  nul", scanError("Expected string: null", at(2, 5, 12))},
    });
}

TEST(Reader, MembersAlreadyInTheObjectCountAsDuplicates) {
    // Reading merges into an Object that already has members, and names read from the stream are
    // checked against those members as well.
    Object object = objectOf({{"a", String("before")}});
    std::istringstream stream(R"({"b":1,"a":2})");
    try {
        Reader::read(object, stream);
        FAIL() << "read a duplicate";
    } catch (const Reader::ParseException& error) {
        EXPECT_STREQ(error.what(), "Duplicate object member token: a");
        EXPECT_EQ(error.tokenBegin, at(7));
    }
    // Members read before the failure stay; the refused one changed nothing.
    expectDocument(object, objectOf({{"a", String("before")}, {"b", Number(1)}}));
}

TEST(Reader, MembersReadBeforeAParseErrorStay) {
    Object object;
    // "c" never gets a complete value, so it is expected to be absent while "a" and "b" stay.
    std::istringstream stream(R"({"a":1,"b":[2],"c":[3,})");
    EXPECT_THROW(Reader::read(object, stream), Reader::ParseException);
    expectDocument(object, objectOf({{"a", Number(1)}, {"b", arrayOf({Number(2)})}}));
}

TEST(Reader, AScanErrorAnywhereLeavesTheObjectUntouched) {
    Object object = objectOf({{"kept", Null()}});
    // The document itself is valid; only the trailing @ fails, at the scan stage, before any
    // member is added.
    std::istringstream stream(R"({"a":1,"b":[2]} @)");
    EXPECT_THROW(Reader::read(object, stream), Reader::ScanException);
    expectDocument(object, objectOf({{"kept", Null()}}));
}

// Serves its text a few bytes at a time and cannot tell how much is left, as a socket would.
class TrickleBuffer : public std::streambuf {
public:
    explicit TrickleBuffer(std::string text) : text_(std::move(text)) {}

protected:
    // Points the get area into text_ for at most 7 bytes and returns the first of them without
    // consuming it; once every byte is served, it reports end of file. text_ is never changed
    // after construction, so those pointers stay valid.
    int_type underflow() override {
        if (served_ == text_.size()) {
            return traits_type::eof();
        }
        // A 17-byte text is served as 7, 7 and 3 bytes.
        const std::size_t piece = std::min<std::size_t>(7, text_.size() - served_);
        char* const begin = text_.data() + served_;
        setg(begin, begin, begin + piece);
        served_ += piece;
        return traits_type::to_int_type(*begin);
    }

private:
    std::string text_;
    std::size_t served_ = 0;
};

TEST(Reader, ReadsTheStreamToItsEnd) {
    const std::string longText(300'000, 'x');
    // The 300000-byte string spans thousands of 7-byte pieces, so tokens cross piece boundaries;
    // the trailing spaces come after the closing brace.
    TrickleBuffer buffer(R"({"long":")" + longText + R"(", "n": 1}   )");
    std::istream stream(&buffer);
    Object object;
    Reader::read(object, stream);
    expectDocument(object, objectOf({{"long", String(longText)}, {"n", Number(1)}}));
    // The reader must consume the trailing white space up to end of file, not stop at the closing
    // brace.
    EXPECT_TRUE(stream.eof());
}

TEST(Reader, EveryProperPrefixOfADocumentIsRefused) {
    const std::string document =
        R"({"fileset":[{"name":"a.zip","length":-1.5e3,"ok":true,"no":false,"x":null},)"
        R"({"url":"https://h/x\"y"}],"e":{}})";
    // The full document must read cleanly, so every failure below comes only from cutting it
    // short, including cuts inside the \" escape and inside -1.5e3.
    ASSERT_NO_THROW(read(document));
    for (std::size_t length = 0; length < document.size(); ++length) {
        SCOPED_TRACE(document.substr(0, length));
        EXPECT_THROW(read(document.substr(0, length)), Exception);
    }
}

// The root object is level 1, so nestedArrays(n) nests n + 1 levels; nestedArrays(2) is
// {"a":[[]]}.
std::string nestedArrays(int levels) {
    return R"({"a":)" + std::string(static_cast<std::size_t>(levels), '[') +
           std::string(static_cast<std::size_t>(levels), ']') + "}";
}

TEST(Reader, AcceptsNestingUpToTheLimit) {
    const Object object = read(nestedArrays(Reader::kMaxNesting - 1));
    // Starts at 1 for the root object and adds one per array, including the innermost empty one.
    int levels = 1;
    const Array* array = &static_cast<const Array&>(object["a"]);
    for (;;) {
        ++levels;
        if (array->empty()) {
            break;
        }
        array = &static_cast<const Array&>(*array->begin());
    }
    EXPECT_EQ(levels, Reader::kMaxNesting);

    std::string objects;
    for (int i = 0; i < Reader::kMaxNesting - 1; ++i) {
        objects += R"({"a":)";
    }
    // kMaxNesting − 1 wrapping objects plus the innermost {} give exactly kMaxNesting levels.
    objects += "{}" + std::string(static_cast<std::size_t>(Reader::kMaxNesting - 1), '}');
    EXPECT_NO_THROW(read(objects));
}

TEST(Reader, RefusesNestingBeyondTheLimitAtTheFirstTokenTooDeep) {
    const std::string message =
        "Nesting deeper than " + std::to_string(Reader::kMaxNesting) + " levels at token: ";
    // The opening token of level kMaxNesting + 1 lies after the 5 bytes {"a": and kMaxNesting-1
    // brackets.
    const int offending = 5 + Reader::kMaxNesting - 1;
    EXPECT_EQ(outcomeOf(nestedArrays(Reader::kMaxNesting)),
              parseError(message + "[", at(offending), at(offending + 1)));

    std::string objects;
    for (int i = 0; i < Reader::kMaxNesting + 1; ++i) {
        objects += R"({"a":)";
    }
    // Prefix i starts at offset 5 × i, so the prefix with i = kMaxNesting opens level kMaxNesting
    // + 1 at offset 5 × kMaxNesting; the trailing 1 is never reached.
    EXPECT_EQ(outcomeOf(objects + "1"), parseError(message + "{", at(5 * Reader::kMaxNesting),
                                                   at(5 * Reader::kMaxNesting + 1)));
}

// Hostile input must end in an error, not in a stack overflow.
TEST(Reader, RefusesAMillionLevelsOfNesting) {
    constexpr std::size_t kLevels = 1'000'000;
    const std::string message =
        "Nesting deeper than " + std::to_string(Reader::kMaxNesting) + " levels at token: ";
    // The depth limit fires before the missing end of the input is noticed.
    EXPECT_EQ(outcomeOf(R"({"a":)" + std::string(kLevels, '[')).message, message + "[");

    std::string objects;
    // A tenth as many levels, because each object level costs five bytes.
    for (std::size_t i = 0; i < kLevels / 10; ++i) {
        objects += R"({"a":)";
    }
    EXPECT_EQ(outcomeOf(objects).message, message + "{");
    // Without an enclosing object, the first [ is already refused as the top-level token, so
    // nesting is never measured.
    EXPECT_EQ(outcomeOf(std::string(kLevels, '[')),
              parseError("Unexpected token: [", at(0), at(1)));
}

}  // namespace
}  // namespace json
