// The two text forms: the number rules of each, the escape table of the
// canonical JSON text, key order, the non-finite failure, and values nested
// far deeper than any call stack would like.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "json/document.hpp"
#include "json/writer.hpp"
#include "unit/json/canonical_text.hpp"

namespace {

using json::Document;
using json::Value;

using jsontest::canonical;

// Each row is parsed before it is written, so both expected texts describe the decoded value and
// not its spelling in the payload: `10.0` is expected as `10` in either form.
struct FormsCase {
    std::string name;
    std::string payloadValue;
    // Strings are bare, null is `<nil>`, and list elements are parted by one space, so this form
    // cannot be read back: in `[a b 1 <nil>]` the first element is the single string `a b`.
    std::string textForm;
    std::string canonical;
};

// Each value as read from a payload, its text form and its canonical JSON.
TEST(Writer, FormsOfDecodedValues) {
    // The number rows sit on both sides of the points where each form changes to an exponent. The
    // text form does so from 1e6 up and below 1e-4, with at least two exponent digits (`1e-05`);
    // the canonical form does so from 1e21 up and below 1e-6, without padding (`1e-7`). Digits
    // beyond what a double holds are lost in decoding: 12345678901234567890 comes back with 17
    // significant digits, and the canonical form fills the remaining places with zeros, giving
    // 12345678901234567000.
    const FormsCase cases[] = {
        {"digits as text", R"("352093081234567")", "352093081234567", R"("352093081234567")"},
        {"15-digit number", "352093081234567", "3.52093081234567e+14", "352093081234567"},
        {"five digits", "12345", "12345", "12345"},
        {"six digits", "123456", "123456", "123456"},
        {"a million", "1000000", "1e+06", "1000000"},
        {"seven digits", "1234567", "1.234567e+06", "1234567"},
        {"twenty digits", "12345678901234567890", "1.2345678901234567e+19", "12345678901234567000"},
        {"one half", "0.5", "0.5", "0.5"},
        {"1e-4", "0.0001", "0.0001", "0.0001"},
        {"1e-5", "0.00001", "1e-05", "0.00001"},
        {"1e-6", "0.000001", "1e-06", "0.000001"},
        {"1e-7", "1e-7", "1e-07", "1e-7"},
        {"negative", "-2.5", "-2.5", "-2.5"},
        {"1e21", "1e21", "1e+21", "1e+21"},
        {"whole with point", "10.0", "10", "10"},
        {"negative zero", "-0", "-0", "-0"},
        {"true", "true", "true", "true"},
        {"null", "null", "<nil>", "null"},
        {"empty text", R"("")", "", R"("")"},
        {"list", R"(["a b", 1, null])", "[a b 1 <nil>]", R"(["a b",1,null])"},
        {"mapping", R"({"b": 2, "a": "x"})", "map[a:x b:2]", R"({"a":"x","b":2})"},
        {"empty mapping", "{}", "map[]", "{}"},
        {"empty list", "[]", "[]", "[]"},
        {"HTML characters", R"("a<b>&\"c\"")", R"(a<b>&"c")", R"("a\u003cb\u003e\u0026\"c\"")"},
        {"ident above 2^53", "123456789012345678", "1.2345678901234568e+17", "123456789012345680"},
        {"underflow", "1e-400", "0", "0"},
        {"negative underflow", "-1e-400", "-0", "-0"},
        {"1e20", "1e20", "1e+20", "100000000000000000000"},
        {"just below 1e21", "999999999999999900000", "9.999999999999999e+20", "999999999999999900000"},
        {"1.5e-10", "1.5e-10", "1.5e-10", "1.5e-10"},
        {"1e-10", "1e-10", "1e-10", "1e-10"},
        {"smallest subnormal", "5e-324", "5e-324", "5e-324"},
        {"largest", "1.7976931348623157e308", "1.7976931348623157e+308", "1.7976931348623157e+308"},
        {"negative large", "-1.5e300", "-1.5e+300", "-1.5e+300"},
        {"2^53", "9007199254740992", "9.007199254740992e+15", "9007199254740992"},
        {"2^60", "1152921504606846976", "1.152921504606847e+18", "1152921504606847000"},
        {"fraction near a million", "999999.5", "999999.5", "999999.5"},
        {"fraction above a million", "1234567.8", "1.2345678e+06", "1234567.8"},
        {"small fraction", "0.00012", "0.00012", "0.00012"},
        {"negative small", "-0.00001234", "-1.234e-05", "-0.00001234"},
        {"six decimals", "40.416775", "40.416775", "40.416775"},
        {"shortest digits", "0.1", "0.1", "0.1"},
        {"rounding noise", "0.30000000000000004", "0.30000000000000004", "0.30000000000000004"},
        {"hundred", "100", "100", "100"},
        {"nested mapping", R"({"m":{"z":[],"a":{}},"l":[[1,[2]],"x y"]})", "map[l:[[1 [2]] x y] m:map[a:map[] z:[]]]",
         R"({"l":[[1,[2]],"x y"],"m":{"a":{},"z":[]}})"},
        {"text with escapes in a mapping", R"({"k\n":"v\t"})", "map[k\n:v\t]", R"({"k\n":"v\t"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto doc = Document::parse(c.payloadValue);
        // A failed parse ends the whole test here, rows after it included, because the next lines
        // dereference `doc`.
        ASSERT_TRUE(doc) << doc.error().message;
        EXPECT_EQ(json::textForm(doc->root()), c.textForm);
        EXPECT_EQ(canonical(doc->root()), c.canonical);
    }
}

// Combines in one record what the table checks piece by piece: keys are sorted at both levels
// (`lat` moves before `lon`), blanks go, and 12.50 loses its trailing zero.
TEST(Writer, WholeRecord) {
    auto doc = Document::parse(R"({"speed": 12.50, "ident": 352093081234567, "pos": {"lon": -3.7, "lat": 40.4}})");
    ASSERT_TRUE(doc);
    EXPECT_EQ(canonical(doc->root()), R"({"ident":352093081234567,"pos":{"lat":40.4,"lon":-3.7},"speed":12.5})");
    // The same member has two spellings: the canonical text keeps all 15 digits of `ident`, while
    // the text form turns the number into an exponent. Code that compares or stores idents must
    // not mix the two.
    EXPECT_EQ(json::textForm(*doc->root().find("ident")), "3.52093081234567e+14");
}

TEST(Writer, EscapeTable) {
    struct EscapeCase {
        std::string name;
        // Holds raw bytes, NUL included. The NUL row uses the count constructor because a string
        // made from the literal "\0" would stop at the NUL and be empty.
        std::string text;
        // Includes the surrounding quotes, so the key check can put it directly between `{` and
        // `:null}`.
        std::string written;
    };
    // Malformed input yields one replacement per byte: E2 82 gives two, the surrogate ED A0 80
    // gives three. The separators U+2028 and U+2029 differ from their kept neighbours U+2027 and
    // U+202A only in the third byte, so a match on E2 80 alone would escape too much. The literal
    // in the invalid byte row is split because a `b` right after `\xff` would be read as another
    // hex digit.
    const EscapeCase cases[] = {
        {"double quote", "\"", R"("\"")"},
        {"backslash", "\\", R"("\\")"},
        {"backspace", "\b", R"("\b")"},
        {"tab", "\t", R"("\t")"},
        {"line feed", "\n", R"("\n")"},
        {"form feed", "\f", R"("\f")"},
        {"carriage return", "\r", R"("\r")"},
        {"NUL", std::string(1, '\0'), R"("\u0000")"},
        {"vertical tab", "\v", R"("\u000b")"},
        {"unit separator", "\x1f", R"("\u001f")"},
        {"less than", "<", R"("\u003c")"},
        {"greater than", ">", R"("\u003e")"},
        {"ampersand", "&", R"("\u0026")"},
        {"line separator", "\xE2\x80\xA8", R"("\u2028")"},
        {"paragraph separator", "\xE2\x80\xA9", R"("\u2029")"},
        {"neighbour of the separators kept", "\xE2\x80\xAA\xE2\x80\xA7", "\"\xE2\x80\xAA\xE2\x80\xA7\""},
        {"invalid byte",
         "a\xff"
         "b",
         R"("a\ufffdb")"},
        {"truncated sequence", "\xE2\x82", R"("\ufffd\ufffd")"},
        {"encoded surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
        {"unchanged characters", "/'\x7f\xC3\xA9\xEF\xBF\xBD\xF0\x9F\x98\x80 ~",
         "\"/'\x7f\xC3\xA9\xEF\xBF\xBD\xF0\x9F\x98\x80 ~\""},
        {"long run then escape", "abcdefghijklmnopqrstuvwxyz<0123456789",
         R"("abcdefghijklmnopqrstuvwxyz\u003c0123456789")"},
        {"empty", "", R"("")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(canonical(Value::string(c.text)), c.written);
        // The same bytes as a key.
        EXPECT_EQ(canonical(Value::object().set(c.text, Value())), "{" + c.written + ":null}");
    }
}

// Moves each special character through offsets 0 to 19, so a scan that takes 8 or 16 bytes at a
// time meets it at each position of a block and again in the next one. The tail behind it shows
// that copying resumes at the right byte.
TEST(Writer, EscapesAreFoundAtEveryOffset) {
    for (std::size_t offset = 0; offset < 20; ++offset) {
        SCOPED_TRACE(offset);
        std::string prefix(offset, 'p');
        // Looping over a std::string visits just the seven characters; looping over the bare
        // literal would also visit its terminating NUL.
        for (char special : std::string("\"\\<>&\n\x01")) {
            std::string written = canonical(Value::string(prefix + special + "tail"));
            auto back = Document::parse(written);
            ASSERT_TRUE(back) << written;
            // Reading the text back shows that the escape stands for the same character and that
            // nothing around it was dropped or doubled.
            EXPECT_EQ(back->root().asString(), prefix + special + "tail");
            // The quote and the backslash still occur in correct output, as delimiters or inside
            // their own escapes, so only the other five can be required to be absent in raw form.
            if (special != '"' && special != '\\') {
                EXPECT_EQ(written.find(special), std::string::npos) << written;
            }
        }
    }
}

// JSON text has no spelling for these numbers, so the values are built by hand.
TEST(Writer, NonFiniteNumberFailsAndLeavesTheOutputAlone) {
    struct BadCase {
        std::string name;
        double number;
        std::string message;
    };
    const BadCase cases[] = {
        {"plus infinity", std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
        {"minus infinity", -std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
        {"not a number", std::nan(""), "json: unsupported value: NaN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The bad number comes last and one level down, after `"a":"x"` could already have been
        // written. A writer that appended as it went and then simply gave up would leave that part
        // in `out`.
        Value v = Value::object().set("a", Value::string("x")).set("b", Value::array().push(Value::number(c.number)));
        std::string out = "kept";
        auto r = writeCanonical(v, out);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.message);
        // A caller may go on using its buffer after a failure, with no partial JSON to cut off.
        EXPECT_EQ(out, "kept");
        // The text form has no failure.
        EXPECT_FALSE(json::textForm(v).empty());
    }
}

// Success adds to the end of the buffer and does not clear it, so a caller that reuses one buffer
// for separate texts has to empty it in between.
TEST(Writer, AppendsToWhatIsThere) {
    std::string out = "prefix:";
    ASSERT_TRUE(writeCanonical(Value::number(1), out));
    EXPECT_EQ(out, "prefix:1");
}

// A record read from text that is already canonical is written by copying
// that text; every other record must still be rewritten. Each text is tried
// as the payload itself, as a record in a payload list (next to a copy of
// itself, so the second one follows the first's remembered key layout), and
// nested inside a record, where nothing is kept.
TEST(Writer, RecordsKeepTheirTextOnlyWhenItIsAlreadyCanonical) {
    struct Case {
        std::string name;
        std::string record;
        std::string canonical;
    };
    // Whether a text was copied or rewritten is not visible from outside, but a text wrongly kept
    // shows up as a mismatch in the rows whose two texts differ. Such a row has one departure from
    // the canonical form. For numbers the digits must be the shortest that read back:
    // 1700000000.123456 is kept, while 0.10000000000000001 is the same double as 0.1 and must
    // become `0.1`. For a repeated key the later value wins.
    const Case cases[] = {
        {"canonical already", R"({"a":[1,{"b":null}],"c":"x y","d":-0.5,"e":true})",
         R"({"a":[1,{"b":null}],"c":"x y","d":-0.5,"e":true})"},
        {"keys out of order", R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
        {"a key twice", R"({"a":1,"a":2})", R"({"a":2})"},
        {"space after a colon", R"({"a": 1})", R"({"a":1})"},
        {"space before the closing brace", "{\"a\":1\n}", R"({"a":1})"},
        {"space in a nested list", R"({"a":[1, 2]})", R"({"a":[1,2]})"},
        {"space in an empty nested object", R"({"a":{ }})", R"({"a":{}})"},
        {"nested keys out of order", R"({"a":{"c":1,"b":2}})", R"({"a":{"b":2,"c":1}})"},
        {"nested key twice", R"({"a":{"b":1,"b":2}})", R"({"a":{"b":2}})"},
        {"trailing fraction zero", R"({"a":1.50})", R"({"a":1.5})"},
        {"exponent", R"({"a":1e3})", R"({"a":1000})"},
        {"tiny fraction", R"({"a":0.0000001})", R"({"a":1e-7})"},
        {"twenty digits", R"({"a":12345678901234567890})", R"({"a":12345678901234567000})"},
        {"timestamp with microseconds", R"({"t":1700000000.123456})", R"({"t":1700000000.123456})"},
        {"seventeen digits that do not read back", R"({"t":0.10000000000000001})", R"({"t":0.1})"},
        {"canonical exponent", R"({"a":1e-7,"b":1e+21})", R"({"a":1e-7,"b":1e+21})"},
        {"capital exponent", R"({"a":1E-7})", R"({"a":1e-7})"},
        {"exponent without sign", R"({"a":1e21})", R"({"a":1e+21})"},
        {"HTML character in a value", R"({"a":"x<y"})", R"({"a":"x\u003cy"})"},
        {"HTML character in a key", R"({"a&b":1})", R"({"a\u0026b":1})"},
        {"escaped letter", R"({"a":"\u0041"})", R"({"a":"A"})"},
        {"escaped slash", R"({"a":"\/"})", R"({"a":"/"})"},
        {"line separator", "{\"a\":\"\xe2\x80\xa8\"}", R"({"a":"\u2028"})"},
        {"invalid UTF-8", "{\"a\":\"\xff\"}", "{\"a\":\"\xef\xbf\xbd\"}"},
        {"canonical escapes", R"({"a\"b":"say \"hi\"\nbye\\","c":"\u001f"})",
         R"({"a\"b":"say \"hi\"\nbye\\","c":"\u001f"})"},
        {"escape the writer writes another way", R"({"a":"\u000a"})", R"({"a":"\n"})"},
        {"escaped non-ASCII letter", R"({"a":"\u00e9"})", "{\"a\":\"\xc3\xa9\"}"},
        {"non-ASCII text", "{\"\xc3\xa9\":\"\xc3\xbc\"}", "{\"\xc3\xa9\":\"\xc3\xbc\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto alone = Document::parse(c.record);
        ASSERT_TRUE(alone) << alone.error().message;
        EXPECT_EQ(canonical(alone->root()), c.canonical);

        auto list = Document::parse("[" + c.record + "," + c.record + "]");
        ASSERT_TRUE(list) << list.error().message;
        // Items are written one at a time before the whole list, so a kept text has to run exactly
        // from the record's opening brace to its closing one, without the comma between the two.
        for (const auto& item : list->root().items()) EXPECT_EQ(canonical(item), c.canonical);
        EXPECT_EQ(canonical(list->root()), "[" + c.canonical + "," + c.canonical + "]");

        // The wrapper `{"r":...}` adds no departure of its own, so a flaw in the inner record is
        // the only reason to rewrite the outer one: `{"r":{"a": 1}}` must lose the blank one level
        // down.
        auto nested = Document::parse(R"({"r":)" + c.record + "}");
        ASSERT_TRUE(nested) << nested.error().message;
        EXPECT_EQ(canonical(nested->root()), R"({"r":)" + c.canonical + "}");
    }
}

// A kept text is the record's own, not its neighbours': the marks that spoil
// one record must not spill into the next.
TEST(Writer, EachRecordOfAListIsJudgedAlone) {
    // Canonical records (first, fourth, sixth) alternate with ones spoiled by key order, by `1.0`
    // and by `<`. The blanks after the first comma and before the fourth lie between records and
    // belong to neither side.
    auto doc = Document::parse(R"([{"a":1}, {"b":2,"a":1},{"a":1.0},{"a":1} ,{"a":"<"},{"a":1}])");
    ASSERT_TRUE(doc) << doc.error().message;
    const char* expected[] = {R"({"a":1})", R"({"a":1,"b":2})",  R"({"a":1})",
                              R"({"a":1})", R"({"a":"\u003c"})", R"({"a":1})"};
    auto items = doc->root().items();
    // Must hold before the loop, which uses the index of an item to read `expected`.
    ASSERT_EQ(items.size(), std::size(expected));
    for (std::size_t i = 0; i < items.size(); ++i) EXPECT_EQ(canonical(items[i]), expected[i]) << i;
}

TEST(Writer, DeepValuesNeedNoCallStack) {
    // One list per level, 10,000 levels deep, around a single number. Parsing and both writers
    // have to get through this; a recursive one would need a stack frame for each level.
    std::string text = std::string(10000, '[') + "1" + std::string(10000, ']');
    auto doc = Document::parse(text);
    ASSERT_TRUE(doc);
    EXPECT_EQ(canonical(doc->root()), text);
    // With one element per list there is no separator to write, and brackets and `1` look alike in
    // both forms, so the same text serves for both.
    EXPECT_EQ(json::textForm(doc->root()), text);

    std::string objects;
    for (int i = 0; i < 10000; ++i) objects += R"({"k":)";
    objects += "null" + std::string(10000, '}');
    auto objectDoc = Document::parse(objects);
    ASSERT_TRUE(objectDoc);
    EXPECT_EQ(canonical(objectDoc->root()), objects);
    std::string form = json::textForm(objectDoc->root());
    EXPECT_EQ(form.substr(0, 12), "map[k:map[k:");
    // Each level adds the seven characters of `map[k:]` and the innermost null adds five, so the
    // length is 10000 * 7 + 5 = 70005. A lost closing bracket would show here though the start of
    // the text is right.
    EXPECT_EQ(form.size(), 10000 * std::string("map[k:]").size() + std::string("<nil>").size());
}

}  // namespace
