// The shared text rules, one table per rule: the UTF-8 boundaries (over-long
// forms, surrogates, the last code point, truncation), percent-decoding's
// failures and escaping, decimal digits at their bounds, the white-space set
// against its near misses, the three lower-casing rules on the texts where
// they part, and port texts.
#include <gtest/gtest.h>

#include <cctype>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "common/text.hpp"

namespace {

using namespace std::string_view_literals;

// Length 0 is the answer for bytes that start no valid character at the given offset. Both
// functions must give the same length for the same bytes, so a caller can measure with one and
// decode with the other.
TEST(Text, Utf8LengthAndCodePoint) {
    const struct {
        const char* name;
        std::string_view text;
        std::size_t length;
        // Compared where length is above 0. The zero in the NUL row is a real expectation, while
        // the zeros in the refused rows are fillers.
        char32_t codePoint;
    } cases[] = {
        {"ASCII", "a", 1, U'a'},
        {"NUL byte", "\0"sv, 1, 0},
        {"two bytes", "\xC3\xA9", 2, 0xE9},
        {"lowest two-byte", "\xC2\x80", 2, 0x80},
        {"over-long two-byte", "\xC1\xBF", 0, 0},
        {"three bytes", "\xE2\x82\xAC", 3, 0x20AC},
        {"over-long three-byte", "\xE0\x9F\xBF", 0, 0},
        {"lowest three-byte", "\xE0\xA0\x80", 3, 0x800},
        {"last before surrogates", "\xED\x9F\xBF", 3, 0xD7FF},
        {"surrogate", "\xED\xA0\x80", 0, 0},
        {"four bytes", "\xF0\x9F\x98\x80", 4, 0x1F600},
        {"over-long four-byte", "\xF0\x8F\xBF\xBF", 0, 0},
        {"last code point", "\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
        {"lead byte F5", "\xF5\x80\x80\x80", 0, 0},
        {"stray continuation", "\x80", 0, 0},
        {"truncated", "\xE2\x82", 0, 0},
        {"continuation missing", "\xE2\x82(", 0, 0},
        {"followed by more", "\xC3\xA9xyz", 2, 0xE9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(common::utf8LengthAt(c.text, 0), c.length);
        // Starts above U+10FFFF, a value no character has, so the NUL row passes only if
        // decodeUtf8At really stores 0.
        char32_t cp = 0xFFFFFFFF;
        EXPECT_EQ(common::decodeUtf8At(c.text, 0, cp), c.length);
        if (c.length != 0) {
            EXPECT_EQ(cp, c.codePoint);
        }
        // The same character found in the middle of a text.
        std::string padded = "ab" + std::string(c.text);
        // Offset 2 skips "ab". A function that ignored its offset would answer 1 for the letter
        // "a", and a truncated sequence must still be seen to run into the end of the text.
        EXPECT_EQ(common::utf8LengthAt(padded, 2), c.length);
    }
}

// A sequence that fails is replaced byte by byte, not as a unit. For ED A0 80 the lead byte is
// refused as a surrogate, then A0 and 80 are stray continuations, so three bytes in give three
// U+FFFD (EF BF BD), nine bytes out.
TEST(Text, ToValidUtf8ReplacesEachBadByte) {
    const struct {
        const char* name;
        // Rows holding a NUL need the sv suffix: a view built from a plain literal would stop at
        // the NUL and test "a" instead of three bytes.
        std::string_view in, out;
    } cases[] = {
        {"valid stays", "a\xC3\xA9\xF0\x9F\x98\x80z", "a\xC3\xA9\xF0\x9F\x98\x80z"},
        {"empty", "", ""},
        {"one bad byte", "a\xFFz", "a\xEF\xBF\xBDz"},
        {"truncated sequence: one per byte", "\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate: one per byte", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"NUL kept", "a\0b"sv, "a\0b"sv},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(common::toValidUtf8(c.in), c.out);
    }
}

TEST(Text, PercentDecode) {
    const struct {
        const char* name;
        std::string_view in;
        // Applies to a literal plus and not to an escaped one: "a+b%2B" gives "a b+", so a decoded
        // plus must not go through the space rule afterwards.
        bool plusIsSpace;
        std::optional<std::string> out;
        // The text of the first failing escape: up to three bytes from its percent sign, fewer
        // when the input ends. In "%41%x%y" the first escape decodes, the second fails, and "%x%"
        // is reported even though its last byte would start another escape.
        std::string_view bad;
    } cases[] = {
        {"plain", "abc", false, "abc", ""},
        {"escapes in both cases", "%41%4a%4A%c3%A9", false, "AJJ\xC3\xA9", ""},
        {"escaped NUL", "a%00b", false, std::string("a\0b", 3), ""},
        {"plus kept in a path", "a+b", false, "a+b", ""},
        {"plus is a space in a query", "a+b%2B", true, "a b+", ""},
        {"not hex", "a%zzb", false, std::nullopt, "%zz"},
        {"one digit then end", "ab%4", false, std::nullopt, "%4"},
        {"percent at the end", "ab%", false, std::nullopt, "%"},
        {"second digit not hex", "%4g00", true, std::nullopt, "%4g"},
        {"first bad escape reported", "%41%x%y", false, std::nullopt, "%x%"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string_view bad;
        EXPECT_EQ(common::percentDecode(c.in, c.plusIsSpace, &bad), c.out);
        // Declared anew for each row, so on success this also checks that nothing is reported.
        EXPECT_EQ(bad, c.bad);
    }
    EXPECT_EQ(common::hexDigitValue('f'), 15);
    EXPECT_EQ(common::hexDigitValue('F'), 15);
    // The near misses: 'g' follows 'f' and '/' comes just before '0' in ASCII, where an off-by-one
    // range check would let them in.
    EXPECT_EQ(common::hexDigitValue('g'), -1);
    EXPECT_EQ(common::hexDigitValue('/'), -1);
}

TEST(Text, PercentEscapeRoundTrips) {
    // Where char is signed, 0xC3 is negative and would never compare as 0x80 or more without the
    // cast.
    auto nonAscii = [](char c) { return static_cast<unsigned char>(c) >= 0x80; };
    // std::isalnum is undefined for negative values other than EOF, hence the cast.
    auto notAlnum = [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); };
    EXPECT_EQ(common::percentEscape("a/\xC3\xA9 b", nonAscii), "a/%C3%A9 b");
    // The third argument turns the hex digits to lower case; the choice of bytes to escape stays
    // with the predicate.
    EXPECT_EQ(common::percentEscape("a/\xC3\xA9 b", nonAscii, true), "a/%c3%a9 b");
    EXPECT_EQ(common::percentEscape(std::string_view("\0%\xFF", 3), notAlnum), "%00%25%FF");
    EXPECT_EQ(common::percentEscape("", notAlnum), "");
    // Every byte escaped reads back through percentDecode.
    std::string all;
    // An int counter, since an unsigned char would wrap from 255 to 0 and never end the loop.
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    // With the predicate true for every byte, '%' and '+' are escaped too, so nothing in the
    // escaped text is ambiguous to the decoder.
    EXPECT_EQ(common::percentDecode(common::percentEscape(all, [](char) { return true; }), false), all);
}

// decimalDigitsAt reads the run of digits at the start and ignores what follows; decimalNumber
// wants the whole text to be digits. "12ab" therefore gives length 2 and value 12 from the first,
// and nothing from the second.
TEST(Text, DecimalDigits) {
    constexpr std::uint64_t u64max = std::numeric_limits<std::uint64_t>::max();
    const struct {
        const char* name;
        std::string_view in;
        // Inclusive: with 65535 as max, "65535" is accepted and "65536" is too large.
        std::uint64_t max;
        // Counts the whole run, leading zeros and digits past the bound included, so a caller can
        // step over a number it refuses.
        std::size_t length;
        std::uint64_t value;
        bool tooLarge;
        std::optional<std::uint64_t> whole;
    } cases[] = {
        {"empty", "", 10, 0, 0, false, std::nullopt},
        {"digits then text", "12ab", 100, 2, 12, false, std::nullopt},
        {"no digit first", "-5", 100, 0, 0, false, std::nullopt},
        {"blank first", " 5", 100, 0, 0, false, std::nullopt},
        {"at the bound", "65535", 65535, 5, 65535, false, 65535},
        {"one past the bound", "65536", 65535, 5, 0, true, std::nullopt},
        {"leading zeros", "000000000000000000000007", 9, 24, 7, false, 7},
        {"max of zero", "0", 0, 1, 0, false, 0},
        {"digit above a max of zero", "5", 0, 1, 0, true, std::nullopt},
        {"2^63 - 1", "9223372036854775807", 9223372036854775807ull, 19, 9223372036854775807ull, false,
         9223372036854775807ull},
        {"2^63", "9223372036854775808", 9223372036854775807ull, 19, 0, true, std::nullopt},
        {"2^64 - 1", "18446744073709551615", u64max, 20, u64max, false, u64max},
        {"2^64 does not wrap", "18446744073709551616", u64max, 20, 0, true, std::nullopt},
        {"many digits past the bound, length still counted", "99999999999999999999999x", 1000, 23, 0, true,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto d = common::decimalDigitsAt(c.in, c.max);
        EXPECT_EQ(d.length, c.length);
        EXPECT_EQ(d.tooLarge, c.tooLarge);
        // Past the bound the value is left open, and the zeros in those rows are fillers. Length
        // and flag still have to be right.
        if (!c.tooLarge) {
            EXPECT_EQ(d.value, c.value);
        }
        EXPECT_EQ(common::decimalNumber(c.in, c.max), c.whole);
    }
}

TEST(Text, WhiteSpaceAndBlanks) {
    const struct {
        const char* name;
        std::string_view text;
        // Lengths in bytes, 0 for no match. Blanks are the narrower set: line feed and the
        // three-byte spaces count as space but not as blank.
        std::size_t space, blank;
    } cases[] = {
        {"space", " x", 1, 1},
        {"tab", "\tx", 1, 1},
        {"line feed: space, not blank", "\nx", 1, 0},
        {"vertical tab", "\v", 1, 1},
        {"form feed", "\f", 1, 1},
        {"carriage return", "\r", 1, 1},
        {"U+0085", "\xC2\x85", 2, 2},
        {"U+00A0", "\xC2\xA0", 2, 2},
        {"U+1680: space, not blank", "\xE1\x9A\x80", 3, 0},
        {"U+2000", "\xE2\x80\x80", 3, 0},
        {"U+200A", "\xE2\x80\x8A", 3, 0},
        {"U+200B is no space", "\xE2\x80\x8B", 0, 0},
        {"U+2028", "\xE2\x80\xA8", 3, 0},
        {"U+2029", "\xE2\x80\xA9", 3, 0},
        {"U+202F", "\xE2\x80\xAF", 3, 0},
        {"U+205F", "\xE2\x81\x9F", 3, 0},
        {"U+3000", "\xE3\x80\x80", 3, 0},
        {"lone 0xA0 byte", "\xA0", 0, 0},
        {"U+00A0 cut short", "\xC2", 0, 0},
        {"U+3000 cut short", "\xE3\x80", 0, 0},
        {"0x1C is no space", "\x1C", 0, 0},
        {"letter", "a ", 0, 0},
        {"empty", "", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(common::spaceLengthAt(c.text, 0), c.space);
        EXPECT_EQ(common::blankLengthAt(c.text, 0), c.blank);
        // Found backwards when the character ends the text.
        if (c.space == c.text.size()) {
            std::string after = "x" + std::string(c.text);
            EXPECT_EQ(common::spaceLengthBefore(after, after.size()), c.space);
            EXPECT_EQ(common::blankLengthBefore(after, after.size()), c.blank);
        }
    }
    // An offset equal to the size is allowed and finds nothing.
    EXPECT_EQ(common::spaceLengthAt("ab", 2), 0u);
}

// trimTrailingSpace works on the end with the wider set; trimBlanks works on both ends with the
// narrower one. "\n a \n" thus loses its last two bytes to the first, while the second stops at
// the line feeds and changes nothing. Both remove whole characters, so a lone 0xA0 stays.
TEST(Text, Trimming) {
    const struct {
        const char* name;
        std::string_view in, trailingSpace, blanks;
    } cases[] = {
        {"nothing to trim", "a b", "a b", "a b"},
        {"ASCII both sides", " \ta b\r ", " \ta b", "a b"},
        {"line feed ends blanks", "\n a \n", "\n a", "\n a \n"},
        {"wide space only trailing", "a\xE3\x80\x80", "a", "a\xE3\x80\x80"},
        {"no-break spaces", "\u00A0a\u00A0", "\u00A0a", "a"},
        {"lone 0xA0 byte stays", "a\xA0", "a\xA0", "a\xA0"},
        {"all space", " \xC2\x85\t", "", ""},
        {"empty", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(common::trimTrailingSpace(c.in), c.trailingSpace);
        EXPECT_EQ(common::trimBlanks(c.in), c.blanks);
    }
}

TEST(Text, LowerInitialRules) {
    const struct {
        const char* text;
        // The rules part on the second character. "EOF" is lowered by the first rule alone. In
        // "I/O error" the slash is no capital, so the acronym rule lowers it too, but the word
        // rule does not. A single "A" goes the same way. An initial outside ASCII is left as it is
        // by all three.
        const char *always, *unlessAcronym, *ofWord;
    } cases[] = {
        {"Connection refused", "connection refused", "connection refused", "connection refused"},
        {"EOF", "eOF", "EOF", "EOF"},
        {"I/O error", "i/O error", "i/O error", "I/O error"},
        {"A", "a", "a", "A"},
        {"already lower", "already lower", "already lower", "already lower"},
        {"", "", "", ""},
        {"\xC3\x89rror", "\xC3\x89rror", "\xC3\x89rror", "\xC3\x89rror"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(common::lowerInitial(c.text), c.always);
        EXPECT_EQ(common::lowerInitialUnlessAcronym(c.text), c.unlessAcronym);
        EXPECT_EQ(common::lowerInitialOfWord(c.text), c.ofWord);
    }
}

// The result is not yet a valid port: -1 and 65536 come back unchanged, so range checks belong to
// the caller. An empty text and a lone "-" read as 0, and large values stop at 2^30 - 1 or -2^30.
TEST(Text, GoPortNumber) {
    const struct {
        const char* text;
        // No value means the text is not a number, which keeps "http" apart from a text that reads
        // as port 0.
        std::optional<long long> port;
    } cases[] = {
        {"8191", 8191},
        {"", 0},
        {"0", 0},
        {"+80", 80},
        {"-1", -1},
        {"-", 0},
        {"65536", 65536},
        {"1073741823", 1073741823},
        {"1073741824", 1073741823},  // saturates below 2^30
        {"99999999999999999999", 1073741823},
        {"-1073741824", -1073741824},
        {"-99999999999999999999", -1073741824},
        {"http", std::nullopt},
        {"80a", std::nullopt},
        {" 80", std::nullopt},
        {"+-80", std::nullopt},
        // Saturation stops the scan, as in Go: what follows is never read.
        {"99999999999x", 1073741823},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(common::goPortNumber(c.text), c.port);
    }
}

// Names match whatever their case, and an unknown or empty name gives no value instead of port 0.
// The answers depend on the machine's services database, so the test needs one that lists http and
// mysql.
TEST(Text, LookupTcpService) {
    // Names from the services database every Debian system ships.
    const struct {
        const char* name;
        std::optional<unsigned> port;
    } cases[] = {
        {"http", 80u}, {"HTTP", 80u}, {"MySQL", 3306u}, {"no-such-service-here", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(common::lookupTcpService(c.name), c.port);
    }
}

}  // namespace
