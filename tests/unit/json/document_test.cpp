// The reader: syntax messages byte for byte, the nesting limit, text and key
// decoding (escapes, surrogates, UTF-8 repair), numbers (rounding, range,
// signed zero), object key order and duplicates, and the public JSON test
// suite. Random and truncated inputs are checked against a slow model.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "json/document.hpp"
#include "json/writer.hpp"
#include "unit/json/canonical_text.hpp"
#include "syntax_model.hpp"

namespace {

using json::Document;
using json::Kind;

// "ok", or the failure message.
std::string outcome(std::string_view text) {
    // A number out of range also counts as a failure here and comes back as its message, just like
    // a syntax error.
    auto doc = Document::parse(text);
    return doc ? std::string("ok") : doc.error().message;
}

using jsontest::canonical;

// Shared by the table tests. "expected" is an error message, decoded text or canonical JSON,
// depending on the test. The fields are std::string so that they can hold NUL bytes, for which a
// row must give the length explicitly.
struct Case {
    std::string name;
    std::string input;
    std::string expected;
};

// Each row runs through the reader and through the slow model. Besides pinning the messages, this
// ties the model to known answers before the suite and random tests below use it as their judge.
TEST(DocumentSyntax, MessagesNameTheByteAndWhereItStands) {
    // A byte from 0x80 up is named as the code point with the same number, not as part of a UTF-8
    // sequence: the first byte of a byte-order mark, 0xEF, is shown as U+00EF, which is written
    // \xC3\xAF. Control bytes and some others without a visible form appear as escapes. The single
    // quote is shown escaped and the double quote is not.
    const Case cases[] = {
        {"empty", "", "unexpected end of JSON input"},
        {"white space only", " \t\r\n ", "unexpected end of JSON input"},
        {"unclosed list", "[1,2", "unexpected end of JSON input"},
        {"unclosed object after colon", R"({"a":)", "unexpected end of JSON input"},
        {"unclosed text", R"("abc)", "unexpected end of JSON input"},
        {"ends after minus", "-", "unexpected end of JSON input"},
        {"ends after decimal point", "[1.", "unexpected end of JSON input"},
        {"ends in exponent", "1e+", "unexpected end of JSON input"},
        {"ends inside literal", "tru", "unexpected end of JSON input"},
        {"ends inside escape", R"("\u12)", "unexpected end of JSON input"},
        {"ends after backslash", R"("\)", "unexpected end of JSON input"},
        {"trailing byte", R"({"ident":"a"}x)", "invalid character 'x' after top-level value"},
        {"second value", "[] []", "invalid character '[' after top-level value"},
        {"extra close", R"({"a":1}})", "invalid character '}' after top-level value"},
        {"leading zero", "01", "invalid character '1' after top-level value"},
        {"leading zero in list", "[01]", "invalid character '1' after array element"},
        {"two points", "1.5.3", "invalid character '.' after top-level value"},
        {"byte-order mark", "\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' looking for beginning of value"},
        {"trailing comma in list", "[1,]", "invalid character ']' looking for beginning of value"},
        {"leading plus", "+1", "invalid character '+' looking for beginning of value"},
        {"bare point", ".5", "invalid character '.' looking for beginning of value"},
        {"NaN", "NaN", "invalid character 'N' looking for beginning of value"},
        {"single quotes", "'a'", R"(invalid character '\'' looking for beginning of value)"},
        {"comment", "/* */ 1", "invalid character '/' looking for beginning of value"},
        {"empty value in object", R"({"a":})", "invalid character '}' looking for beginning of value"},
        {"comma for key", "{,}", "invalid character ',' looking for beginning of object key string"},
        {"single-quoted key", "{'a':1}", R"(invalid character '\'' looking for beginning of object key string)"},
        {"trailing comma in object", R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
        {"number key", "{1:2}", "invalid character '1' looking for beginning of object key string"},
        {"missing colon", R"({"a" 1})", "invalid character '1' after object key"},
        {"missing comma in object", R"({"a":1 "b":2})", R"(invalid character '"' after object key:value pair)"},
        {"list closed by brace", "[1}", "invalid character '}' after array element"},
        {"missing comma in list", "[1 2]", "invalid character '2' after array element"},
        {"line feed in text", "\"a\nb\"", R"(invalid character '\n' in string literal)"},
        {"tab in text", "\"a\tb\"", R"(invalid character '\t' in string literal)"},
        {"NUL in text", std::string("\"a\0\"", 4), R"(invalid character '\x00' in string literal)"},
        {"unit separator in text", "\"\x1f\"", R"(invalid character '\x1f' in string literal)"},
        {"unknown escape", R"("\x")", "invalid character 'x' in string escape code"},
        {"escaped single quote", R"("\'")", R"(invalid character '\'' in string escape code)"},
        {"capital U escape", R"("\U0041")", "invalid character 'U' in string escape code"},
        {"bad hex digit", R"("\u12g4")", R"(invalid character 'g' in \u hexadecimal character escape)"},
        {"minus then letter", "-a", "invalid character 'a' in numeric literal"},
        {"minus then space", "- 1", "invalid character ' ' in numeric literal"},
        {"minus then point", "-.5", "invalid character '.' in numeric literal"},
        {"point then exponent", "1.e5", "invalid character 'e' after decimal point in numeric literal"},
        {"exponent sign twice", "1e+-2", "invalid character '-' in exponent of numeric literal"},
        {"exponent without digits", "[1E]", "invalid character ']' in exponent of numeric literal"},
        {"true misspelt", "trUe", "invalid character 'U' in literal true (expecting 'u')"},
        {"true first letter", "tx", "invalid character 'x' in literal true (expecting 'r')"},
        {"false misspelt", "falsy", "invalid character 'y' in literal false (expecting 'e')"},
        {"false third letter", "fa1se", "invalid character '1' in literal false (expecting 'l')"},
        {"false fourth letter", "falze", "invalid character 'z' in literal false (expecting 's')"},
        {"null misspelt", "nulL", "invalid character 'L' in literal null (expecting 'l')"},
        {"null second letter", "nUll", "invalid character 'U' in literal null (expecting 'u')"},
        {"capitalised True", "True", "invalid character 'T' looking for beginning of value"},
        {"literal then garbage", "[truex]", "invalid character 'x' after array element"},
        {"form feed outside text", "\f[]", R"(invalid character '\f' looking for beginning of value)"},
        {"vertical tab", "[\v1]", R"(invalid character '\v' looking for beginning of value)"},
        {"NUL outside text", std::string("[\0]", 3), R"(invalid character '\x00' looking for beginning of value)"},
        {"bell", "\a", R"(invalid character '\a' looking for beginning of value)"},
        {"backspace", "\b", R"(invalid character '\b' looking for beginning of value)"},
        {"backslash", "\\", R"(invalid character '\\' looking for beginning of value)"},
        {"double quote after value", R"(1")", R"(invalid character '"' after top-level value)"},
        {"delete byte", "\x7f", R"(invalid character '\x7f' looking for beginning of value)"},
        {"C1 control byte", "\x80", R"(invalid character '\u0080' looking for beginning of value)"},
        {"last C1 control byte", "\x9f", R"(invalid character '\u009f' looking for beginning of value)"},
        {"no-break space byte", "\xa0", R"(invalid character '\u00a0' looking for beginning of value)"},
        {"soft hyphen byte", "\xad", R"(invalid character '\u00ad' looking for beginning of value)"},
        {"inverted exclamation byte", "\xa1", "invalid character '\xC2\xA1' looking for beginning of value"},
        {"e acute byte", "\xe9", "invalid character '\xC3\xA9' looking for beginning of value"},
        {"last byte", "[\xff]", "invalid character '\xC3\xBF' looking for beginning of value"},
        {"UTF-8 letter as value", "\xC3\xA9", "invalid character '\xC3\x83' looking for beginning of value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto doc = Document::parse(c.input);
        // Has to be fatal, since the lines after it read the error, which exists only when the
        // parse failed.
        ASSERT_FALSE(doc);
        EXPECT_EQ(doc.error().message, c.expected);
        EXPECT_EQ(doc.error().code, json::syntaxErrorCode);
        // The model agrees with every row, so the model can judge inputs no
        // table lists.
        EXPECT_EQ(json_model::checkSyntax(c.input).value_or("ok"), c.expected);
    }
}

// These inputs are well formed but need not be representable: 123.456e789 follows the grammar and
// is too large for a double.
TEST(DocumentSyntax, AcceptsWhatTheGrammarAllows) {
    const std::string inputs[] = {
        "null",
        " true ",
        "\n\r\tfalse\n",
        "0",
        "-0",
        "-0.0e-0",
        "1E+2",
        "123.456e789",
        "\"\"",
        "[]",
        "{}",
        "[ ]",
        "{ }",
        R"({"a" : [ 1 , { "b" : null } ] })",
        R"("\"\\\/\b\f\n\r\t\u00aF")",
        "\"\x7f\xff\"",
        R"([[[[]]]])",
    };
    for (const auto& input : inputs) {
        SCOPED_TRACE(input);
        auto doc = Document::parse(input);
        // A range error is reported only for text that is correct JSON, so it counts as acceptance
        // here.
        EXPECT_TRUE(doc || doc.error().code == json::rangeErrorCode) << doc.error().message;
    }
}

// Repeats the opening character "depth" times, then the inner text, then as many closing
// characters: depth 2 with "{}" inside gives [[{}]].
std::string nested(std::size_t depth, char open, std::string_view inner, char close) {
    return std::string(depth, open) + std::string(inner) + std::string(depth, close);
}

// The limit counts lists and objects together. 10000 open lists are accepted, and one more
// container fails whether it is a list or, as in the third check, an object. The message names the
// bracket that went too deep.
TEST(DocumentSyntax, NestingStopsAtTenThousandOpenListsAndObjects) {
    EXPECT_EQ(outcome(nested(10000, '[', "", ']')), "ok");
    EXPECT_EQ(outcome(nested(10001, '[', "", ']')), "invalid character '[' exceeded max depth");
    EXPECT_EQ(outcome(nested(10000, '[', "{}", ']')), "invalid character '{' exceeded max depth");
    // Only open containers count: many closed ones in a row are fine.
    std::string wide = "[";
    // At most three containers are open at once here, the outer list and the two of one [[]],
    // while 40000 are opened and closed along the way. A counter that was not lowered on closing
    // would fail this.
    for (int i = 0; i < 20000; ++i) wide += "[[]],";
    wide += "[]]";
    EXPECT_EQ(outcome(wide), "ok");
    // An earlier syntax error wins over the depth.
    EXPECT_EQ(outcome("[x" + nested(10001, '[', "", ']')), "invalid character 'x' looking for beginning of value");

    std::string objects;
    // The same depth built from objects, to show that exactly 10000 of them pass and that the
    // whole chain can be walked.
    for (int i = 0; i < 10000; ++i) objects += R"({"a":)";
    objects += "1" + std::string(10000, '}');
    auto doc = Document::parse(objects);
    ASSERT_TRUE(doc) << doc.error().message;
    // Points into the document, so doc has to stay alive during the walk.
    const json::Value* v = &doc->root();
    for (int i = 0; i < 10000; ++i) {
        ASSERT_TRUE(v->isObject());
        v = v->find("a");
        // Fatal, because the next pass dereferences the pointer.
        ASSERT_NE(v, nullptr);
    }
    EXPECT_EQ(v->asNumber(), 1);
}

// The decoded bytes of one JSON text literal.
std::string decodedText(const std::string& literal) {
    auto doc = Document::parse(literal);
    EXPECT_TRUE(doc) << doc.error().message;
    // EXPECT_TRUE does not end the function, so a failed parse has to leave here before root() is
    // used. The marker differs from the expected texts, so the caller's comparison fails as well.
    if (!doc) return "<failed>";
    EXPECT_TRUE(doc->root().isString());
    // Copied into a string, because the document is destroyed when the function returns.
    return std::string(doc->root().asString());
}

// U+FFFD in UTF-8, which stands in the results for whatever could not be decoded.
const std::string replacement = "\xEF\xBF\xBD";

// A pair of surrogates becomes one character, and a surrogate without its partner becomes one
// U+FFFD. What follows a lone one must not be swallowed with it, even when it is itself an escape.
TEST(DocumentText, EscapesAndSurrogatesResolve) {
    const Case cases[] = {
        {"short escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {"NUL escape", R"("a\u0000b")", std::string("a\0b", 3)},
        {"two-byte escape", R"("\u00e9\u00E9")", "\xC3\xA9\xC3\xA9"},
        {"three-byte escape", R"("\u20ac")", "\xE2\x82\xAC"},
        {"surrogate pair", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {"upper-case surrogate pair", R"("\uD834\uDD1E")", "\xF0\x9D\x84\x9E"},
        {"lone high surrogate", R"("\ud83d")", replacement},
        {"high surrogate then letter", R"("\ud83dx")", replacement + "x"},
        {"high surrogate then other escape", R"("\ud83d\u0041")", replacement + "A"},
        {"high surrogate then short escape", R"("\ud83d\n")", replacement + "\n"},
        {"lone low surrogate", R"("\ude00")", replacement},
        {"low then pair", R"("\ude00\ud83d\ude00")", replacement + "\xF0\x9F\x98\x80"},
        {"high then pair", R"("\ud83d\ud83d\ude00")", replacement + "\xF0\x9F\x98\x80"},
        {"inverted pair", R"("\udd1e\ud834")", replacement + replacement},
        {"escaped replacement kept", R"("\ufffd")", replacement},
        {"line separators kept", R"("\u2028\u2029")", "\xE2\x80\xA8\xE2\x80\xA9"},
        {"escaped backslash before u", R"("\\u0041")", "\\u0041"},
        {"escape among long plain runs", R"("abcdefghijklmnop\tqrstuvwxyz0123456789")",
         "abcdefghijklmnop\tqrstuvwxyz0123456789"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodedText(c.input), c.expected);
    }
}

// The repair puts one U+FFFD for each bad byte, not one for each broken sequence. The encoded
// surrogate ED A0 80 therefore yields three and the four bytes above U+10FFFF yield four.
TEST(DocumentText, InvalidUtf8IsRepairedByteByByte) {
    // Some literals are split in two because a hex escape takes every hex digit that follows:
    // "\xffb" would be read as one escape with the digits ffb.
    const Case cases[] = {
        {"byte 0xFF",
         "\"a\xff"
         "b\"",
         "a" + replacement + "b"},
        {"lone continuation byte", "\"\x80\"", replacement},
        {"truncated three-byte sequence", "\"\xe2\x82x\"", replacement + replacement + "x"},
        {"truncated at the end of the text", "\"\xe2\x82\"", replacement + replacement},
        {"over-long slash", "\"\xc0\xaf\"", replacement + replacement},
        {"over-long three-byte", "\"\xe0\x80\xaf\"", replacement + replacement + replacement},
        {"encoded surrogate", "\"\xed\xa0\x80\"", replacement + replacement + replacement},
        {"above U+10FFFF", "\"\xf4\x90\x80\x80\"", replacement + replacement + replacement + replacement},
        {"five-byte form", "\"\xf8\x88\x80\x80\x80\"",
         std::string() + replacement + replacement + replacement + replacement + replacement},
        {"Latin-1 text", "\"caf\xe9\"", "caf" + replacement},
        {"valid sequences kept", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\"",
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
        {"replacement character kept", "\"\xEF\xBF\xBD\"", replacement},
        {"delete byte kept", "\"\x7f\"", "\x7f"},
        {"invalid byte and escape", "\"\xff\\n\xff\"", replacement + "\n" + replacement},
        {"invalid byte after a long run",
         "\"0123456789abcdef\xfe"
         "0123456789\"",
         "0123456789abcdef" + replacement + "0123456789"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodedText(c.input), c.expected);
    }
}

TEST(DocumentText, StopBytesAreFoundAtEveryOffset) {
    // The scan looks at eight bytes at a time; put each kind of stop byte at
    // every offset of a long text.
    for (std::size_t offset = 0; offset < 24; ++offset) {
        // Offsets 0 to 23 put the stop byte at each place in three consecutive blocks of eight.
        std::string prefix(offset, 'a');
        // Gives suffixes of 3 to 11 bytes, so the distance from the stop byte to the closing quote
        // varies too, and both can fall in one block or in different ones.
        std::string suffix(offset % 9 + 3, 'z');
        SCOPED_TRACE(offset);
        EXPECT_EQ(decodedText("\"" + prefix + "\\\"" + suffix + "\""), prefix + "\"" + suffix);
        EXPECT_EQ(decodedText("\"" + prefix + "\xff" + suffix + "\""), prefix + replacement + suffix);
        EXPECT_EQ(decodedText("\"" + prefix + "\xC3\xA9" + suffix + "\""), prefix + "\xC3\xA9" + suffix);
        // Here the closing quote itself is the stop byte at this offset.
        EXPECT_EQ(decodedText("\"" + prefix + "\""), prefix);
        // A control byte must be rejected wherever it stands. 0x01 is near the lower end of the
        // range and 0x1f, on the next line, is its last value, just below the space that is
        // allowed.
        EXPECT_EQ(outcome("\"" + prefix + "\x01" + suffix + "\""), R"(invalid character '\x01' in string literal)");
        EXPECT_EQ(outcome("\"" + prefix + "\x1f" + suffix + "\""), R"(invalid character '\x1f' in string literal)");
    }
}

double number(std::string_view literal) {
    auto doc = Document::parse(literal);
    EXPECT_TRUE(doc) << doc.error().message;
    // NaN equals nothing, itself included, so a failed parse also fails the caller's comparison.
    return doc ? doc->root().asNumber() : std::nan("");
}

TEST(DocumentNumber, ConvertsToTheNearestBinary64) {
    struct NumberCase {
        std::string literal;
        double expected;
    };
    // The rows sit at rounding edges. 9007199254740993 is 2^53 + 1, halfway between two doubles,
    // and goes to the even one, ...992. 1.7976931348623158e308 is still nearer to the largest
    // double than to the next step, so it does not overflow. 3e-324 is more than half of the
    // smallest subnormal, about 4.9e-324, and rounds up to it.
    const NumberCase cases[] = {
        {"0", 0.0},
        {"10", 10.0},
        {"10.0", 10.0},
        {"1e1", 10.0},
        {"1E+1", 10.0},
        {"100e-1", 10.0},
        {"0.1", 0.1},
        {"-2.5", -2.5},
        {"352093081234567", 352093081234567.0},
        {"999999999999999", 999999999999999.0},
        {"9007199254740993", 9007199254740992.0},
        {"123456789012345678", 123456789012345680.0},
        {"12345678901234567890", 12345678901234567890.0},
        {"1.7976931348623157e308", std::numeric_limits<double>::max()},
        {"1.7976931348623158e308", std::numeric_limits<double>::max()},
        {"2.2250738585072011e-308", 2.2250738585072009e-308},
        {"4.9e-324", std::numeric_limits<double>::denorm_min()},
        {"3e-324", std::numeric_limits<double>::denorm_min()},
        {"100000000000000000000000000000000000000000e-50", 1e-9},
        {"0.000000000000000000000000000000000000000001e42", 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.literal);
        // Compared exactly, with no tolerance: a result that is off in the last bit is wrong.
        EXPECT_EQ(number(c.literal), c.expected);
    }
}

// Builds 200000 random literals and requires the reader's value and canonical text to match those
// obtained through std::from_chars, whichever path the reader took.
TEST(DocumentNumber, ShortcutsAgreeWithTheGeneralConversion) {
    // Short literals skip from_chars, and literals that are already
    // canonical are written back as they stand; both must give exactly what
    // the general paths give.
    std::mt19937_64 rng(99);
    // Gives 0 to n - 1, so pick(3) == 0 is true about one time in three.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    // With nonZeroFirst the first digit is 1 to 9, because the grammar does not allow 01.
    auto digits = [&](int n, bool nonZeroFirst) {
        std::string s;
        for (int i = 0; i < n; ++i) s += static_cast<char>('0' + (i == 0 && nonZeroFirst ? 1 + pick(9) : pick(10)));
        return s;
    };
    for (int round = 0; round < 200000; ++round) {
        std::string literal = pick(3) == 0 ? "-" : "";
        // One to 17 digits reach past 2^53, a number of 16 digits, so both integers that a double
        // holds exactly and integers that need rounding occur.
        literal += pick(4) == 0 ? "0" : digits(1 + pick(17), true);
        if (pick(3) != 0) {
            // Sometimes puts up to eight zeros straight after the point, so that small values such
            // as 0.0000123 are covered too.
            std::string fraction = std::string(static_cast<std::size_t>(pick(3) == 0 ? pick(9) : 0), '0');
            fraction += digits(1 + pick(14), false);
            literal += "." + fraction;
        }
        // Exponents run from -20 to 19. With at most 17 digits before the point, a value stays
        // below 1e36, and at most 22 decimals keep it far above the smallest double.
        if (pick(8) == 0) literal += "e" + std::to_string(pick(40) - 20);
        SCOPED_TRACE(literal);

        double expected = 0;
        auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), expected);
        // Holds because the literals above are built to stay inside the range of a double, so
        // from_chars can report neither overflow nor underflow.
        ASSERT_EQ(ec, std::errc());
        auto doc = Document::parse(literal);
        ASSERT_TRUE(doc);
        double got = doc->root().asNumber();
        // Compares bits, because == takes -0.0 and 0.0 as equal and would hide a lost sign.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(expected));
        // The left side was read from the literal and may be written back as it stood; the right
        // side is built from the double alone. Any difference means that a literal was wrongly
        // taken to be canonical already.
        ASSERT_EQ(canonical(doc->root()), canonical(json::Value::number(expected)));
    }
}

// Underflow is not an error, unlike overflow. The sign must survive it, as it does for a zero
// written with a minus.
TEST(DocumentNumber, TooSmallBecomesZeroOfItsSign) {
    // 2e-324 is less than half of the smallest subnormal and goes to zero, while 3e-324 in the
    // table above rounds up. The exponents of 23 digits do not fit a 64-bit integer, so they test
    // that reading one does not wrap around.
    const std::string positive[] = {"1e-400", "2e-324", "0.1e-330", "1e-99999999999999999999999", "0e999999"};
    for (const auto& literal : positive) {
        SCOPED_TRACE(literal);
        double v = number(literal);
        EXPECT_EQ(v, 0.0);
        // Needed beside the check above, since 0.0 == -0.0 is true.
        EXPECT_FALSE(std::signbit(v));
    }
    const std::string negative[] = {"-0", "-0.0", "-1e-400", "-0e5", "-1e-99999999999999999999999"};
    for (const auto& literal : negative) {
        SCOPED_TRACE(literal);
        double v = number(literal);
        EXPECT_EQ(v, 0.0);
        EXPECT_TRUE(std::signbit(v));
    }
}

// A number out of range does not end the reading. The first such literal is kept for the message,
// and the rest of the text is still checked, so a syntax error further on takes its place.
TEST(DocumentNumber, TooLargeFailsWithTheFirstSuchLiteral) {
    const Case cases[] = {
        {"exponent", "1e400", "json: cannot unmarshal number 1e400 into a number"},
        {"negative", "[-1e400]", "json: cannot unmarshal number -1e400 into a number"},
        {"just above the largest", "1.7976931348623159e308",
         "json: cannot unmarshal number 1.7976931348623159e308 into a number"},
        {"long integer", "1" + std::string(400, '0'),
         "json: cannot unmarshal number 1" + std::string(400, '0') + " into a number"},
        {"huge exponent", R"({"a":[0.5E99999999999999999999]})",
         "json: cannot unmarshal number 0.5E99999999999999999999 into a number"},
        {"first one wins", "[1e999, 2e999]", "json: cannot unmarshal number 1e999 into a number"},
        {"a later syntax error wins", "[1e999, x]", "invalid character 'x' looking for beginning of value"},
        {"a later end of input wins", "[1e999", "unexpected end of JSON input"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto doc = Document::parse(c.input);
        ASSERT_FALSE(doc);
        EXPECT_EQ(doc.error().message, c.expected);
        // Compares the start of the text only: range messages begin with "json: ", and the rest of
        // the table expects syntax errors.
        bool syntax = c.expected.rfind("json: ", 0) != 0;
        EXPECT_EQ(doc.error().code, syntax ? json::syntaxErrorCode : json::rangeErrorCode);
    }
}

// Keys are compared as decoded bytes, without regard to language or letter case: "B" (0x42) comes
// before "a" (0x61), and a key comes before longer ones that start with it. Among equal keys the
// value written last stays.
TEST(DocumentObject, KeysAreSortedByBytesAndTheLastDuplicateWins) {
    const Case cases[] = {
        {"upper case first", R"({"b":1,"a":2,"B":3})", R"({"B":3,"a":2,"b":1})"},
        {"duplicate keeps last", R"({"ident":"a","ident":"b"})", R"({"ident":"b"})"},
        {"duplicate written with an escape", R"({"ident":1,"\u0069dent":2})", R"({"ident":2})"},
        {"three duplicates around others", R"({"k":1,"a":0,"k":2,"z":0,"k":3})", R"({"a":0,"k":3,"z":0})"},
        {"prefix sorts first", R"({"ab":1,"a":2,"":3})", R"({"":3,"a":2,"ab":1})"},
        {"bytes, not code points", "{\"\xC3\xA9\":1,\"z\":2,\"\xEF\xBC\xA1\":3}",
         "{\"z\":2,\"\xC3\xA9\":1,\"\xEF\xBC\xA1\":3}"},
        {"nested objects sorted too", R"({"o":{"y":1,"x":[{"d":1,"c":2}]}})", R"({"o":{"x":[{"c":2,"d":1}],"y":1}})"},
        {"dotted names", R"({"position.speed":1,"position.latitude":2,"position":3})",
         R"({"position":3,"position.latitude":2,"position.speed":1})"},
        {"empty object", "{}", "{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto doc = Document::parse(c.input);
        ASSERT_TRUE(doc) << doc.error().message;
        EXPECT_EQ(canonical(doc->root()), c.expected);
    }
}

TEST(DocumentObject, LargeObjectsSortAndDeduplicate) {
    // More members than the insertion sort handles: reversed keys with every
    // third key repeated later with a new value.
    std::string text = "{";
    std::map<std::string, int> expected;
    int n = 0;
    for (int i = 99; i >= 0; --i) {
        // Three characters and the closing NUL fit with room to spare, since i stays below 100.
        char key[8];
        std::snprintf(key, sizeof key, "k%02d", i);
        text += "\"" + std::string(key) + "\":" + std::to_string(n) + ",";
        // Each written member gets a number of its own, so keeping the wrong one of two duplicates
        // shows up as a wrong value.
        expected[key] = n++;
    }
    // Adds 34 repeats to the 100 keys, so 134 members are read and 100 must remain.
    for (int i = 0; i < 100; i += 3) {
        char key[8];
        std::snprintf(key, sizeof key, "k%02d", i);
        text += "\"" + std::string(key) + "\":" + std::to_string(n) + ",";
        expected[key] = n++;
    }
    // Turns the comma after the last member into the closing brace.
    text.back() = '}';
    auto doc = Document::parse(text);
    ASSERT_TRUE(doc) << doc.error().message;
    auto members = doc->root().members();
    ASSERT_EQ(members.size(), expected.size());
    std::size_t i = 0;
    // std::map goes through its std::string keys in byte order, the order expected of the members,
    // so the two can be compared side by side.
    for (const auto& [key, value] : expected) {
        EXPECT_EQ(members[i].key, key);
        EXPECT_EQ(members[i].value.asNumber(), value) << key;
        ++i;
    }
    // k42 is one of the repeated keys: it is first written with 57 and later with 114, and lookup
    // has to give the later value.
    EXPECT_EQ(doc->root().find("k42")->asNumber(), expected["k42"]);
    // Shares its first three characters with the existing key k10, so lookup must compare whole
    // keys.
    EXPECT_EQ(doc->root().find("k100"), nullptr);
}

// Reads 3000 generated objects in one list and compares each with the same text parsed by itself,
// where no earlier object in the list can influence it.
TEST(DocumentObject, RepeatedLayoutsReadLikeFreshOnes) {
    // Objects in one list reuse what earlier objects of the same layout
    // taught the reader; each must still read exactly as it does alone.
    // Layouts vary by dropped, added, reordered, escaped and repeated keys,
    // and nest objects a few levels deep.
    std::mt19937 rng(7);
    const std::string pool[] = {"ident", "a", "b",    "position.latitude", "position.longitude", "\\u0061", "z",
                                "speed", "",  "k\\n", "position"};
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    // A std::function, because the lambda calls itself to build nested objects.
    std::function<std::string(int)> object = [&](int depth) {
        std::string o = "{";
        // Between 0 and 9 members, with empty objects among them, since the base of 4 is left out
        // one time in three.
        int count = pick(6) + (pick(3) == 0 ? 0 : 4);
        for (int i = 0; i < count; ++i) {
            if (i > 0) o += ',';
            // Mostly the pool's order, sometimes any key.
            const std::string& key = pick(4) == 0 ? pool[pick(11)] : pool[i % 11];
            o += "\"" + key + "\":";
            // Objects nest at most three levels below the outermost one, which also ends the
            // recursion.
            if (depth < 3 && pick(4) == 0) {
                o += object(depth + 1);
            } else {
                o += std::to_string(pick(1000));
            }
        }
        return o + "}";
    };
    std::vector<std::string> objects;
    std::string list = "[";
    for (int i = 0; i < 3000; ++i) {
        // Runs of identical objects, as records of one device come.
        if (i == 0 || pick(3) == 0) {
            objects.push_back(object(0));
        } else {
            // Repeats the last object about two times in three, so runs of equal layouts have
            // different lengths and end without warning.
            objects.push_back(objects.back());
        }
        list += (i > 0 ? "," : "") + objects.back();
    }
    list += "]";
    auto doc = Document::parse(list);
    ASSERT_TRUE(doc) << doc.error().message;
    auto items = doc->root().items();
    ASSERT_EQ(items.size(), objects.size());
    // The index in the failure message, together with the object's text, shows which layout went
    // wrong; the objects before it in the list are what it was read after.
    for (std::size_t i = 0; i < objects.size(); ++i) {
        auto alone = Document::parse(objects[i]);
        ASSERT_TRUE(alone);
        ASSERT_EQ(canonical(items[i]), canonical(alone->root())) << "object " << i << ": " << objects[i];
    }
}

// Most rows put a second object after a first whose key begins with the same bytes. Recognising a
// remembered key must depend on the whole key up to its closing quote, not on a matching start.
TEST(DocumentObject, KeysNearARememberedLayoutStillReadExactly) {
    // The second object's keys start like the first one's: each must still
    // read as written, and errors in them must still be found.
    const Case cases[] = {
        {"same keys", R"([{"ab":1,"c":2},{"ab":3,"c":4}])", R"([{"ab":1,"c":2},{"ab":3,"c":4}])"},
        {"longer key", R"([{"ab":1},{"abc":2}])", R"([{"ab":1},{"abc":2}])"},
        {"shorter key", R"([{"abc":1},{"ab":2}])", R"([{"abc":1},{"ab":2}])"},
        {"escaped quote after the same bytes", R"([{"ab":1},{"ab\"":2}])", R"([{"ab":1},{"ab\"":2}])"},
        {"escape spelling the same key", R"([{"ab":1},{"\u0061b":2}])", R"([{"ab":1},{"ab":2}])"},
        {"same key after a decoded one", R"([{"a\nb":1},{"a\nb":2}])", R"([{"a\nb":1},{"a\nb":2}])"},
        {"invalid byte after the same bytes", "[{\"ab\":1},{\"ab\xff\":2}]", "[{\"ab\":1},{\"ab\xEF\xBF\xBD\":2}]"},
        {"fewer keys", R"([{"b":1,"a":2},{"b":3}])", R"([{"a":2,"b":1},{"b":3}])"},
        {"more keys", R"([{"b":1},{"b":3,"a":4}])", R"([{"b":1},{"a":4,"b":3}])"},
        {"duplicate where the layout had none", R"([{"b":1,"a":2},{"b":3,"b":4}])", R"([{"a":2,"b":1},{"b":4}])"},
        {"control byte after the same bytes", "[{\"ab\":1},{\"ab\n\":2}]",
         R"(invalid character '\n' in string literal)"},
        {"raw line feed where the layout had an escaped one", "[{\"a\\nb\":1},{\"a\nb\":2}]",
         R"(invalid character '\n' in string literal)"},
        {"raw quote where the layout had an escaped one", R"([{"a\"b":1},{"a"b":2}])",
         "invalid character 'b' after object key"},
        {"input ends in the key", R"([{"ab":1},{"ab)", "unexpected end of JSON input"},
        {"input ends after the key", R"([{"ab":1},{"ab")", "unexpected end of JSON input"},
        {"missing colon", R"([{"ab":1},{"ab" 2}])", "invalid character '2' after object key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto doc = Document::parse(c.input);
        // Some rows expect canonical JSON and others an error message, so both outcomes are
        // brought to one string.
        EXPECT_EQ(doc ? canonical(doc->root()) : doc.error().message, c.expected);
    }
}

// A key written with an escape is found under its decoded name. Lookup is otherwise exact: "IDENT"
// and " ident" are separate keys, and "Ident" matches none of them.
TEST(DocumentObject, KeysCompareAfterEscapesResolve) {
    auto doc = Document::parse(R"({"\u0069dent":"a","IDENT":"b"," ident":"c"})");
    ASSERT_TRUE(doc);
    // Fatal, because the next line dereferences the result.
    ASSERT_NE(doc->root().find("ident"), nullptr);
    EXPECT_EQ(doc->root().find("ident")->asString(), "a");
    EXPECT_EQ(doc->root().find("Ident"), nullptr);
}

TEST(Document, ValuesOutliveAMoveOfTheirDocument) {
    // Holds a text without escapes and one that needs decoding, besides a list, since these may be
    // kept in different ways and all have to survive the move.
    std::string text = R"({"short":"x","escaped":"a\nb","list":[1,"two",null,true]})";
    auto parsed = Document::parse(text);
    ASSERT_TRUE(parsed);
    // From here on the values are reached only through the new owner; the old one is not read
    // again.
    Document moved = std::move(*parsed);
    text.assign(text.size(), '#');  // the document keeps its own copy
    EXPECT_EQ(canonical(moved.root()), R"({"escaped":"a\nb","list":[1,"two",null,true],"short":"x"})");
}

// ---------------------------------------------------------------------------
// The public test suite, truncations and random inputs.

std::string readFile(const std::filesystem::path& path) {
    // Binary mode keeps line ends and invalid bytes as they are, which the suite's cases depend
    // on.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// TR_SOURCE_DIR is a string literal that the compiler joins with the one after it, so the path
// does not depend on the directory the test runs in.
const std::filesystem::path suiteDir = TR_SOURCE_DIR "/tests/data/json-test-suite";

std::vector<std::filesystem::path> suiteFiles() {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(suiteDir)) {
        if (entry.path().extension() == ".json") files.push_back(entry.path());
    }
    // The order of a directory listing is unspecified; sorting makes the tests go through the
    // files in the same order each time.
    std::sort(files.begin(), files.end());
    return files;
}

// The first letter of a file name gives the verdict: y must be accepted and n refused. For other
// names the reader may decide either way, as long as it agrees with the model.
TEST(DocumentSuite, AcceptsYRejectsNAndSurvivesI) {
    auto files = suiteFiles();
    // Guards against passing with nothing tested, which an empty or partial suite directory would
    // otherwise allow.
    ASSERT_GT(files.size(), 300u) << "suite not found at " << suiteDir;
    for (const auto& path : files) {
        std::string name = path.filename().string();
        SCOPED_TRACE(name);
        std::string text = readFile(path);
        auto doc = Document::parse(text);
        auto model = json_model::checkSyntax(text);
        if (name[0] == 'y') {
            // Some valid files may hold numbers beyond the range of a double. Their syntax is
            // accepted even though the parse reports a range error.
            EXPECT_TRUE(doc || doc.error().code == json::rangeErrorCode) << doc.error().message;
        } else if (name[0] == 'n') {
            ASSERT_FALSE(doc);
            EXPECT_EQ(doc.error().code, json::syntaxErrorCode);
        }
        // The model judges syntax alone, so a range error belongs in the other branch, where the
        // model must have found nothing wrong.
        if (!doc && doc.error().code == json::syntaxErrorCode) {
            EXPECT_EQ(doc.error().message, model.value_or("ok"));
        } else {
            EXPECT_FALSE(model) << *model;
        }
        if (doc) {
            // What was read writes out and reads back the same.
            std::string first = canonical(doc->root());
            auto again = Document::parse(first);
            ASSERT_TRUE(again) << again.error().message;
            // Canonical text is a fixed point: reading it and writing it again must not change a
            // byte.
            EXPECT_EQ(canonical(again->root()), first);
        }
    }
}

// Cuts each text at every length short of its own. Some cuts are still complete JSON, such as "-0"
// from "-0.5E-3" or a text that loses only trailing white space, so the model decides what each
// one should give.
TEST(DocumentSuite, EveryTruncationFailsLikeTheModel) {
    std::vector<std::string> texts = {
        R"({"ident":"352093081234567","position.latitude":40.416775,"speed":-12.5e+1,"ok":true,"x":null,)"
        R"("list":[false,{"a":"\u00e9\ud83d\ude00\n"}]})",
        "[null,{\"ident\":1}]  \n",
        "-0.5E-3",
    };
    for (const auto& path : suiteFiles()) {
        if (path.filename().string()[0] == 'y') texts.push_back(readFile(path));
    }
    for (const auto& text : texts) {
        // Starts at the empty prefix and stops one byte short of the whole text.
        for (std::size_t n = 0; n < text.size(); ++n) {
            // A view without a copy: the text's next byte still follows in memory, so a reader
            // going past the given length could find a valid continuation and disagree with the
            // model.
            std::string_view prefix(text.data(), n);
            auto doc = Document::parse(prefix);
            auto model = json_model::checkSyntax(prefix);
            // A range error becomes "ok", because the model knows nothing of number ranges.
            std::string got = doc ? "ok" : doc.error().code == json::rangeErrorCode ? "ok" : doc.error().message;
            ASSERT_EQ(got, model.value_or("ok")) << "prefix of " << n << " bytes of " << text;
        }
    }
}

TEST(DocumentSuite, RandomInputsFailLikeTheModel) {
    // Mutations of well-formed texts: each byte replaced, removed or
    // doubled, and random bytes from the characters JSON cares about.
    const std::string seeds[] = {
        R"({"a":[1,-2.5e-3,true,false,null,"x\"\\\u0041\ud83d\ude00"],"b":{"c":{}}})",
        R"([0,1E2,"\u00e9",[],[[]],{"k":"v"},"plain text here",-0])",
    };
    // Brackets, signs, digits and letters of the literals keep many inputs nearly valid, so errors
    // are reached deep in the grammar. The raw bytes add a control byte, DEL and bytes that are
    // not valid UTF-8 alone.
    const std::string alphabet =
        "{}[]:,\"\\/ \t\n\r0123456789-+.eEtrufalsn"
        "\x01\x7f\x80\xff"
        "ubx";
    // A fixed seed, so a failure can be repeated with the same standard library.
    std::mt19937 rng(20240601);
    for (const auto& seed : seeds) {
        for (std::size_t i = 0; i < seed.size(); ++i) {
            // Tries every character of the alphabet at every position, so this part does not
            // depend on the random numbers.
            for (char replacement : alphabet) {
                std::string mutated = seed;
                mutated[i] = replacement;
                auto doc = Document::parse(mutated);
                std::string got = doc || doc.error().code == json::rangeErrorCode ? "ok" : doc.error().message;
                ASSERT_EQ(got, json_model::checkSyntax(mutated).value_or("ok")) << mutated;
            }
            std::string removed = seed.substr(0, i) + seed.substr(i + 1);
            // The first part includes byte i and the second starts with it again: for "abc" and i
            // = 1 this gives "ab" + "bc", or "abbc".
            std::string doubled = seed.substr(0, i + 1) + seed.substr(i);
            for (const auto& m : {removed, doubled}) {
                auto doc = Document::parse(m);
                std::string got = doc || doc.error().code == json::rangeErrorCode ? "ok" : doc.error().message;
                ASSERT_EQ(got, json_model::checkSyntax(m).value_or("ok")) << m;
            }
        }
    }
    // Both ends of the range are included, hence the - 1.
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::uniform_int_distribution<int> length(1, 24);
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        // The length is drawn once, when the loop starts, and lies between 1 and 24.
        for (int i = length(rng); i > 0; --i) text += alphabet[pick(rng)];
        auto doc = Document::parse(text);
        std::string got = doc || doc.error().code == json::rangeErrorCode ? "ok" : doc.error().message;
        // Fatal and with the input attached, so the first disagreement ends the test and shows the
        // text that caused it.
        ASSERT_EQ(got, json_model::checkSyntax(text).value_or("ok")) << text;
    }
}

}  // namespace
