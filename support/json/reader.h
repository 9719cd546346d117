#pragma once

// Reads a cloud-service reply, a JSON text whose top level is one object, into an Object.
//
// The whole input is cut into tokens before any of it is parsed, so a byte that cannot start a
// token is reported as a ScanException even when it lies after a parse error or after the end of
// the object. Positions are zero-based byte counts; a line feed starts a new line, a carriage
// return is an ordinary byte. Positions beyond INT_MAX read as INT_MAX.
//
// Looser than strict JSON: strings may hold raw control characters (line feeds included) and any
// byte above 0x7F, taken unchanged; numbers may have leading zeros. Stricter: "\u" escapes are
// refused, the top level must be an object, and nesting deeper than kMaxNesting is refused.
// Duplicate names are looked for member by member, so an object of n members costs n^2/2 name
// comparisons: nothing for the service's replies, over ten seconds for a hostile 100,000 members.
//
// Numbers. A number token is any run of "0123456789.eE-+" starting with "-" or a digit; its value
// is what `stream >> double` reads from it under the classic locale. That extraction takes the
// longest prefix of the form  [sign] digits* [. digits*] [(e|E) [sign] digits*],  where the
// exponent mark is taken only after a digit. Then:
//   - bytes left over: ParseException "Unexpected character in NUMBER token: " and the first of
//     them ("1.5.2" gives "."; "-e" gives "e");
//   - the prefix is no number, as the extraction would fail and leave no value ("-", "1e",
//     "1e+"): ParseException "Incomplete NUMBER token: " and the token's text;
//   - the value lies beyond the range of double ("1e999"): ParseException
//     "NUMBER token out of range: " and the token's text; the service's numbers are sizes, and
//     the largest double in their place would be a worse answer than an error;
//   - the value is too small for a double ("1e-999"): 0 with the token's sign, as the
//     extraction gives.
// Every number error is at the token's positions. A number that is read is correctly rounded.

#include <istream>

#include "support/json/elements.h"

namespace json {

struct TextPosition {
    int line = 0;
    int lineOffset = 0;      // within the line
    int documentOffset = 0;  // from the start of the text

    bool operator==(const TextPosition&) const = default;
};

class Reader {
public:
    // Objects and arrays nest at most this deep, the outermost object counting as one level.
    // Parsing, copying and comparing recurse once per level, and the input decides the depth;
    // the service's replies nest three levels.
    static constexpr int kMaxNesting = 512;

    // A byte sequence that is no token.
    class ScanException : public Exception {
    public:
        ScanException(const std::string& message, const TextPosition& where)
            : Exception(message), position(where) {}

        TextPosition position;
    };

    // Tokens out of order; the positions are those of the offending token, or all zero when the
    // tokens ran out.
    class ParseException : public Exception {
    public:
        ParseException(const std::string& message, const TextPosition& begin,
                       const TextPosition& end)
            : Exception(message), tokenBegin(begin), tokenEnd(end) {}

        TextPosition tokenBegin;
        TextPosition tokenEnd;
    };

    Reader() = delete;

    // Reads `stream` to its end and adds the members of the one object it holds to `object`,
    // in document order; members already in `object` count as duplicates. Throws ScanException
    // or ParseException; members added before the failure stay. Errors of the stream itself
    // come as the stream reports them.
    static void read(Object& object, std::istream& stream);
};

}  // namespace json
