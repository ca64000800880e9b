// The small text rules more than one folder needs, each written once: UTF-8
// well-formedness, hex digits and percent-escapes, decimal digits, the
// Unicode white-space set and blank trimming, lower-casing the first letter
// of an operating system's error text, and reading a port text. Where callers follow really
// different rules, each rule is its own named function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// ---------------------------------------------------------------------------
// UTF-8 (RFC 3629: no over-long forms, no encoded surrogates, nothing above
// U+10FFFF, no truncated sequence).

// The length (2 to 4) of the valid sequence that begins at p, or 0 when the
// byte at p does not begin one. Expects p < end and *p >= 0x80. Inline: the
// JSON reader and writer call it for every byte outside ASCII.
inline std::size_t utf8SequenceLength(const unsigned char* p, const unsigned char* end) noexcept {
    unsigned char c = *p;
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c < 0xC2) return 0;
    if (c < 0xE0) {
        len = 2;
    } else if (c < 0xF0) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c < 0xF5) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (static_cast<std::size_t>(end - p) < len) return 0;
    if (p[1] < lo || p[1] > hi) return 0;
    for (std::size_t i = 2; i < len; ++i) {
        if (p[i] < 0x80 || p[i] > 0xBF) return 0;
    }
    return len;
}

// The length (1 to 4) of the valid character at `pos` (< s.size()), or 0.
std::size_t utf8LengthAt(std::string_view s, std::size_t pos) noexcept;

// As utf8LengthAt, also giving the character's code point.
std::size_t decodeUtf8At(std::string_view s, std::size_t pos, char32_t& codePoint) noexcept;

// `s` with every byte that is not part of a valid character replaced by
// U+FFFD, one replacement per byte.
std::string toValidUtf8(std::string_view s);

// ---------------------------------------------------------------------------
// Hex digits and percent-decoding.

// The value of a hex digit (either case), or -1.
int hexDigitValue(char c) noexcept;
inline bool isHexDigit(char c) noexcept { return hexDigitValue(c) >= 0; }

// Decodes every "%XX" escape, and "+" as a space when `plusIsSpace` (the
// query form). A "%" without two hex digits after it fails: nullopt, and
// `badEscape` (when given) receives the text from that "%" on, at most 3
// bytes.
std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace, std::string_view* badEscape = nullptr);

// Appends `s` to a new text with every byte for which `needsEscape` holds
// written as "%XX", in upper-case hex or, when `lowerCaseHex`, lower-case.
template <class Predicate>
std::string percentEscape(std::string_view s, Predicate needsEscape, bool lowerCaseHex = false) {
    const char* hex = lowerCaseHex ? "0123456789abcdef" : "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (needsEscape(c)) {
            const auto b = static_cast<unsigned char>(c);
            out.push_back('%');
            out.push_back(hex[b >> 4]);
            out.push_back(hex[b & 15]);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// Decimal digits.

// The run of ASCII digits that begins `s`: how many bytes it spans and its
// value, or `tooLarge` when the value exceeds `max` (the value is then
// meaningless). No sign, no blank: the callers' rules around the digits
// differ, and each applies its own.
struct DecimalDigits {
    std::size_t length = 0;
    std::uint64_t value = 0;
    bool tooLarge = false;
};
DecimalDigits decimalDigitsAt(std::string_view s, std::uint64_t max) noexcept;

// The whole of `s` as a decimal number no larger than `max`: digits only, at
// least one; nullopt otherwise.
std::optional<std::uint64_t> decimalNumber(std::string_view s, std::uint64_t max) noexcept;

// ---------------------------------------------------------------------------
// White space. The text is UTF-8, so a member of a class is a whole encoded
// character: a lone 0x85 or 0xA0 byte matches nothing.

// Byte length of the Unicode white-space character at `pos` (tab, line feed,
// vertical tab, form feed, carriage return, space, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000), or 0; 0 at or past
// the end.
std::size_t spaceLengthAt(std::string_view s, std::size_t pos) noexcept;

// Byte length of the blank at `pos`: the white space of one or two bytes
// other than the line feed (tab, VT, FF, CR, space, U+0085, U+00A0), or 0.
std::size_t blankLengthAt(std::string_view s, std::size_t pos) noexcept;

// Byte length of the white-space character (or blank) that ends exactly at
// `end`, or 0.
std::size_t spaceLengthBefore(std::string_view s, std::size_t end) noexcept;
std::size_t blankLengthBefore(std::string_view s, std::size_t end) noexcept;

std::string_view trimTrailingSpace(std::string_view s) noexcept;
std::string_view trimBlanks(std::string_view s) noexcept;

// The entries of a comma-separated setting, each trimmed of blanks. An empty
// entry stays in the list, for the caller to refuse with its position.
std::vector<std::string_view> commaList(std::string_view text);

// ---------------------------------------------------------------------------
// An operating system's error text ("Connection refused") as a lower-case
// network error reads ("connection refused"). The callers' rules differ on
// acronyms, so each rule has its name; only ASCII capitals are touched.

// The first letter always.
std::string lowerInitial(std::string text);
// The first letter unless the second is a capital too ("EOF" stays).
std::string lowerInitialUnlessAcronym(std::string text);
// The first letter only when a small letter follows ("I/O error" stays).
std::string lowerInitialOfWord(std::string text);

// ---------------------------------------------------------------------------
// Port texts.

// A decimal port text as a Go listener reads it: one optional sign, then
// digits, saturating at about 2^30 in either direction instead of
// overflowing; nullopt when the text holds anything else (a service name).
// The empty text is port 0.
std::optional<long long> goPortNumber(std::string_view text) noexcept;

// The TCP port of a service name in the system's services database, looked
// up in ASCII lower case; nullopt when unknown.
std::optional<unsigned> lookupTcpService(std::string_view name);

}  // namespace common
