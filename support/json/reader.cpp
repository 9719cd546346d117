#include "support/json/reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace json {
namespace {

using ScanException = Reader::ScanException;
using ParseException = Reader::ParseException;

enum class TokenKind : unsigned char {
    LeftBrace,
    RightBrace,
    LeftBracket,
    RightBracket,
    Comma,
    Colon,
    StringToken,
    NumberToken,
    BooleanToken,
    NullToken,
};

// The text of a punctuation token is its character; of a string token its content with the
// escapes resolved; of a number token the bytes as read; of a literal the literal.
struct ScanToken {
    TokenKind kind = TokenKind::NullToken;
    std::string text;
    TextPosition begin;  // of the first byte
    TextPosition end;    // after the last byte
};

using ByteSet = std::array<bool, 256>;

constexpr ByteSet byteSet(std::string_view members) {
    ByteSet set{};
    for (const char c : members) {
        set[static_cast<unsigned char>(c)] = true;
    }
    return set;
}

constexpr ByteSet kWhiteSpace = byteSet(" \t\n\v\f\r");
constexpr ByteSet kNumberBytes = byteSet("0123456789.eE-+");

bool isIn(const ByteSet& set, char c) {
    return set[static_cast<unsigned char>(c)];
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

int clampedToInt(std::size_t count) {
    return count > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(count);
}

// Cuts a text into tokens one at a time, keeping the line count as it goes.
class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text) {}

    // Replaces `token` by the next token; false, with `token` unchanged, at the end of the text.
    bool nextToken(ScanToken& token);

private:
    bool atEnd() const { return offset_ == text_.size(); }
    char peek() const { return text_[offset_]; }
    char take();
    TextPosition position() const;

    void matchLiteral(std::string_view expected);
    void scanString(std::string& content);
    std::size_t plainRunEnd() const;
    void scanNumber(std::string& digits);

    std::string_view text_;
    std::size_t offset_ = 0;
    std::size_t line_ = 0;
    std::size_t lineStart_ = 0;
};

char Scanner::take() {
    const char c = text_[offset_++];
    if (c == '\n') {
        ++line_;
        lineStart_ = offset_;
    }
    return c;
}

TextPosition Scanner::position() const {
    return {clampedToInt(line_), clampedToInt(offset_ - lineStart_), clampedToInt(offset_)};
}

bool Scanner::nextToken(ScanToken& token) {
    while (!atEnd() && isIn(kWhiteSpace, peek())) {
        take();
    }
    if (atEnd()) {
        return false;
    }
    token.begin = position();
    token.text.clear();  // keeps its buffer for the next token's text
    const char next = peek();
    switch (next) {
        case '{':
            token.kind = TokenKind::LeftBrace;
            break;
        case '}':
            token.kind = TokenKind::RightBrace;
            break;
        case '[':
            token.kind = TokenKind::LeftBracket;
            break;
        case ']':
            token.kind = TokenKind::RightBracket;
            break;
        case ',':
            token.kind = TokenKind::Comma;
            break;
        case ':':
            token.kind = TokenKind::Colon;
            break;
        case '"':
            token.kind = TokenKind::StringToken;
            break;
        case 't':
        case 'f':
            token.kind = TokenKind::BooleanToken;
            break;
        case 'n':
            token.kind = TokenKind::NullToken;
            break;
        default:
            if (next != '-' && !isDigit(next)) {
                throw ScanException(std::string("Unexpected character in stream: ") + next,
                                    position());
            }
            token.kind = TokenKind::NumberToken;
            break;
    }
    switch (token.kind) {
        case TokenKind::StringToken:
            scanString(token.text);
            break;
        case TokenKind::NumberToken:
            scanNumber(token.text);
            break;
        case TokenKind::BooleanToken:
        case TokenKind::NullToken:
            token.text = next == 't' ? "true" : next == 'f' ? "false" : "null";
            matchLiteral(token.text);
            break;
        default:
            token.text.assign(1, take());
            break;
    }
    token.end = position();
    return true;
}

// Takes the bytes of `expected` one by one; a wrong byte is taken before the error, so the error
// lies after it.
void Scanner::matchLiteral(std::string_view expected) {
    for (const char wanted : expected) {
        if (atEnd() || take() != wanted) {
            throw ScanException("Expected string: " + std::string(expected), position());
        }
    }
}

void Scanner::scanString(std::string& content) {
    take();  // the opening quote
    while (!atEnd() && peek() != '"') {
        // Plain bytes are copied a run at a time; line feeds stop a run only to be counted.
        const std::size_t runStart = offset_;
        offset_ = plainRunEnd();
        content.append(text_.substr(runStart, offset_ - runStart));
        if (atEnd() || peek() == '"') {
            break;
        }
        const char c = take();
        if (c != '\\' || atEnd()) {
            content += c;  // a raw line feed, or a backslash that ends the text
            continue;
        }
        const char escaped = take();
        switch (escaped) {
            case '"':
            case '/':
            case '\\':
                content += escaped;
                break;
            case 'b':
                content += '\b';
                break;
            case 'f':
                content += '\f';
                break;
            case 'n':
                content += '\n';
                break;
            case 'r':
                content += '\r';
                break;
            case 't':
                content += '\t';
                break;
            default:
                throw ScanException(
                    std::string("Unrecognized escape sequence found in string: \\") + escaped,
                    position());
        }
    }
    matchLiteral("\"");
}

// Where the run of plain string bytes from here ends: at the next quote, backslash or line feed,
// or at the end of the text. memchr finds each far faster than a loop over the bytes.
std::size_t Scanner::plainRunEnd() const {
    const char* const run = text_.data() + offset_;
    std::size_t length = text_.size() - offset_;
    for (const char stop : {'"', '\\', '\n'}) {
        if (const void* found = std::memchr(run, stop, length)) {
            length = static_cast<std::size_t>(static_cast<const char*>(found) - run);
        }
    }
    return offset_ + length;
}

void Scanner::scanNumber(std::string& digits) {
    const std::size_t start = offset_;
    while (!atEnd() && isIn(kNumberBytes, peek())) {
        ++offset_;  // no line feed among them
    }
    digits.assign(text_.substr(start, offset_ - start));
}

// The first of the two passes over a text: cuts all of it into tokens, which are dropped, so a
// byte that is no token is reported before parsing starts, wherever it lies. The parser cuts the
// text again as it goes; that costs less than keeping the tokens, 64 bytes each, of a large
// reply.
void tokenize(std::string_view text) {
    Scanner scanner(text);
    ScanToken token;
    while (scanner.nextToken(token)) {
    }
}

[[noreturn]] void throwAt(const std::string& message, const ScanToken& token) {
    throw ParseException(message, token.begin, token.end);
}

// For a number out of the range of double: whether it lies above 1 rather than below, from the
// place of its first significant digit and its exponent. Out-of-range values are hundreds of
// powers of ten away from 1, so the order of magnitude decides. `text` is a complete number.
bool aboveOne(std::string_view text) {
    std::size_t i = text[0] == '-' ? 1 : 0;
    long long order = 0;  // the value lies in [10^(order-1), 10^order)
    bool significant = false;
    for (; i < text.size() && isDigit(text[i]); ++i) {
        significant = significant || text[i] != '0';
        order += significant ? 1 : 0;
    }
    if (i < text.size() && text[i] == '.') {
        for (++i; i < text.size() && isDigit(text[i]); ++i) {
            significant = significant || text[i] != '0';
            order -= significant ? 0 : 1;
        }
    }
    long long exponent = 0;
    bool negativeExponent = false;
    if (i < text.size()) {
        ++i;  // the exponent mark
        if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
            negativeExponent = text[i] == '-';
            ++i;
        }
        for (; i < text.size(); ++i) {
            // Capped far beyond any double's exponent and far below overflow.
            exponent = std::min(exponent * 10 + (text[i] - '0'), 1'000'000'000'000LL);
        }
    }
    return order + (negativeExponent ? -exponent : exponent) > 0;
}

// The value of a number token, as the classic locale's stream extraction of a double reads it;
// see the header for the tokens that have none.
double numberValue(const ScanToken& token) {
    const std::string& text = token.text;
    // The prefix the extraction takes. A token starts with "-" or a digit.
    std::size_t taken = text[0] == '-' ? 1 : 0;
    bool mantissaDigits = false;
    bool point = false;
    bool exponent = false;
    bool exponentDigits = false;
    for (; taken < text.size(); ++taken) {
        const char c = text[taken];
        if (isDigit(c) && exponent) {
            exponentDigits = true;
        } else if (isDigit(c)) {
            mantissaDigits = true;
        } else if (c == '.' && !point && !exponent) {
            point = true;
        } else if ((c == 'e' || c == 'E') && !exponent && mantissaDigits) {
            exponent = true;
            if (taken + 1 < text.size() && (text[taken + 1] == '-' || text[taken + 1] == '+')) {
                ++taken;
            }
        } else {
            break;
        }
    }
    if (taken < text.size()) {
        throwAt(std::string("Unexpected character in NUMBER token: ") + text[taken], token);
    }
    if (!mantissaDigits || (exponent && !exponentDigits)) {
        throwAt("Incomplete NUMBER token: " + text, token);
    }
    double value = 0.0;
    const char* const last = text.data() + text.size();
    const auto [end, error] = std::from_chars(text.data(), last, value);
    if (error == std::errc::result_out_of_range) {
        if (aboveOne(text)) {
            throwAt("NUMBER token out of range: " + text, token);
        }
        return text[0] == '-' ? -0.0 : 0.0;
    }
    if (error != std::errc() || end != last) {
        // Not reached: the text has been checked to be a number from_chars reads whole.
        throwAt("Incomplete NUMBER token: " + text, token);
    }
    return value;
}

// Builds the document by recursive descent over the tokens of a text that tokenize() has passed,
// looking one token ahead.
class Parser {
public:
    explicit Parser(std::string_view text) : scanner_(text) { advance(); }

    void parseDocument(Object& object);

private:
    void advance() { tokensLeft_ = scanner_.nextToken(next_); }
    bool nextIs(TokenKind kind) const { return tokensLeft_ && next_.kind == kind; }
    // The next token, taken; it stays valid until the following one is taken.
    ScanToken& take();
    bool takeIf(TokenKind kind);
    // The text of the next token, taken, which must be of `kind`; the caller may move it away.
    std::string& expectToken(TokenKind kind);
    void enterNesting(const ScanToken& opening);

    void parseValue(UnknownElement& element);
    void parseObject(Object& object);
    void parseArray(Array& array);

    Scanner scanner_;
    ScanToken taken_;
    ScanToken next_;
    bool tokensLeft_ = false;
    int depth_ = 0;
};

void Parser::parseDocument(Object& object) {
    parseObject(object);
    if (tokensLeft_) {
        throwAt("Expected End of token stream; found " + next_.text, next_);
    }
}

ScanToken& Parser::take() {
    taken_.kind = next_.kind;
    taken_.text.swap(next_.text);  // both keep a buffer for the texts to come
    taken_.begin = next_.begin;
    taken_.end = next_.end;
    advance();
    return taken_;
}

bool Parser::takeIf(TokenKind kind) {
    if (!nextIs(kind)) {
        return false;
    }
    take();
    return true;
}

std::string& Parser::expectToken(TokenKind kind) {
    if (!tokensLeft_) {
        throw ParseException("Unexpected End of token stream", {}, {});
    }
    ScanToken& token = take();
    if (token.kind != kind) {
        throwAt("Unexpected token: " + token.text, token);
    }
    return token.text;
}

void Parser::enterNesting(const ScanToken& opening) {
    if (++depth_ > Reader::kMaxNesting) {
        throwAt("Nesting deeper than " + std::to_string(Reader::kMaxNesting) +
                    " levels at token: " + opening.text,
                opening);
    }
}

// `element` is a fresh null.
void Parser::parseValue(UnknownElement& element) {
    if (!tokensLeft_) {
        throw ParseException("Unexpected end of token stream", {}, {});
    }
    switch (next_.kind) {
        case TokenKind::LeftBrace:
            parseObject(static_cast<Object&>(element));
            break;
        case TokenKind::LeftBracket:
            parseArray(static_cast<Array&>(element));
            break;
        case TokenKind::StringToken:
            static_cast<String&>(element) = std::move(expectToken(TokenKind::StringToken));
            break;
        case TokenKind::NumberToken:
            static_cast<Number&>(element) = numberValue(take());
            break;
        case TokenKind::BooleanToken:
            static_cast<Boolean&>(element) = take().text == "true";
            break;
        case TokenKind::NullToken:
            take();
            break;
        default:
            throwAt("Unexpected token: " + next_.text, next_);
    }
}

void Parser::parseObject(Object& object) {
    expectToken(TokenKind::LeftBrace);
    enterNesting(taken_);
    if (tokensLeft_ && !nextIs(TokenKind::RightBrace)) {
        do {
            Object::Member member;
            member.name = std::move(expectToken(TokenKind::StringToken));
            const TextPosition nameBegin = taken_.begin;
            const TextPosition nameEnd = taken_.end;
            expectToken(TokenKind::Colon);
            parseValue(member.element);
            try {
                object.insert(std::move(member));
            } catch (const Exception&) {
                // A refused member is left whole, name included.
                throw ParseException("Duplicate object member token: " + member.name, nameBegin,
                                     nameEnd);
            }
        } while (takeIf(TokenKind::Comma));
    }
    expectToken(TokenKind::RightBrace);
    --depth_;
}

void Parser::parseArray(Array& array) {
    expectToken(TokenKind::LeftBracket);
    enterNesting(taken_);
    if (tokensLeft_ && !nextIs(TokenKind::RightBracket)) {
        do {
            parseValue(array.emplace_back());
        } while (takeIf(TokenKind::Comma));
    }
    expectToken(TokenKind::RightBracket);
    --depth_;
}

std::string readToEnd(std::istream& stream) {
    std::string text;
    // What the stream holds already, if it knows: all of it for string streams and files.
    const std::streamsize buffered = stream.rdbuf() == nullptr ? 0 : stream.rdbuf()->in_avail();
    std::size_t chunk = buffered > 0 ? static_cast<std::size_t>(buffered) + 1 : 4096;
    std::size_t used = 0;
    do {
        text.resize(used + chunk);
        stream.read(text.data() + used, static_cast<std::streamsize>(chunk));
        used += static_cast<std::size_t>(stream.gcount());
        chunk = std::max(chunk, used);  // so a long text is copied few times
    } while (stream);
    text.resize(used);
    return text;
}

}  // namespace

void Reader::read(Object& object, std::istream& stream) {
    const std::string text = readToEnd(stream);
    tokenize(text);
    Parser(text).parseDocument(object);
}

}  // namespace json
