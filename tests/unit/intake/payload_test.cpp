// Decoding a payload into records: which payloads give which records, which
// fail with which message, and how a record's ident is found.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "intake/intake_rule.hpp"
#include "intake/payload.hpp"
#include "json/writer.hpp"

namespace {

using intake::decodePayload;
using intake::findIdent;

// "ok:" and each record's canonical JSON joined by " | ", or the message.
std::string outcome(std::string_view payload) {
    auto records = decodePayload(payload);
    // The bare message, without "ok:", so that a failure cannot pass for a decoded payload.
    if (!records) return records.error().message;
    std::string s = "ok:";
    for (std::size_t i = 0; i < records->size(); ++i) {
        if (i > 0) s += " | ";
        // Appends to s, so the records pile up behind the prefix. The check is an EXPECT because
        // an ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(json::writeCanonical((*records)[i], s));
    }
    return s;
}

// One payload and the exact text outcome() must give for it.
struct Case {
    std::string name;
    std::string payload;
    std::string expected;
};

TEST(DecodePayload, OutcomeByPayload) {
    // A null payload is an empty list and a null element an empty record, but any other element
    // that is not an object fails the whole payload. Syntax is judged before shape:
    // [1,{"ident":x}] reports the x, not the 1. A number too large for a double is named as
    // written, the first in the text if there are several, while one too small becomes 0. Of
    // duplicate keys the last wins, and bytes or surrogates that form no character become U+FFFD.
    const Case cases[] = {
        {"list of objects", R"([{"ident":"a"},{"ident":"b"}])", R"(ok:{"ident":"a"} | {"ident":"b"})"},
        {"one object", R"({"ident":"a"})", R"(ok:{"ident":"a"})"},
        {"empty list", "[]", "ok:"},
        {"null", "null", "ok:"},
        {"null in white space", " \n null \t", "ok:"},
        {"null element", R"([null,{"ident":"a"}])", R"(ok:{} | {"ident":"a"})"},
        {"only nulls", "[null,null]", "ok:{} | {}"},
        {"empty object", "{}", "ok:{}"},
        {"object in white space", "\r\n {\"ident\":\"a\"} \n", R"(ok:{"ident":"a"})"},
        {"list with a number", "[1]", "json: cannot unmarshal array into a record"},
        {"object then text", R"([{"ident":"a"},"x"])", "json: cannot unmarshal array into a record"},
        {"object then number", R"([{"ident":"a"},1])", "json: cannot unmarshal array into a record"},
        {"list in a list", "[[]]", "json: cannot unmarshal array into a record"},
        {"bool in a list", "[{},true]", "json: cannot unmarshal array into a record"},
        {"number", "12", "json: cannot unmarshal number into a record"},
        {"text", R"("ident")", "json: cannot unmarshal string into a record"},
        {"true", "true", "json: cannot unmarshal bool into a record"},
        {"false", " false ", "json: cannot unmarshal bool into a record"},
        {"object with a huge number", R"({"ident":1e400})", "json: cannot unmarshal number 1e400 into a number"},
        {"huge number deep in an object", R"({"a":[{"b":[-2e999]}],"ident":"x","c":3e999})",
         "json: cannot unmarshal number -2e999 into a number"},
        {"list with a huge number", R"([{"ident":1e400}])", "json: cannot unmarshal array into a record"},
        {"huge number alone", "1e400", "json: cannot unmarshal number into a record"},
        {"tiny number", R"({"ident":1e-400})", R"(ok:{"ident":0})"},
        {"empty", "", "unexpected end of JSON input"},
        {"white space only", " \n\t\r ", "unexpected end of JSON input"},
        {"truncated", R"([{"ident":"a"},)", "unexpected end of JSON input"},
        {"trailing byte", R"({"ident":"a"}x)", "invalid character 'x' after top-level value"},
        {"trailing line feed and spaces", "{\"ident\":\"a\"}\n   ", R"(ok:{"ident":"a"})"},
        {"byte-order mark", "\xEF\xBB\xBF{\"ident\":\"a\"}",
         "invalid character '\xC3\xAF' looking for beginning of value"},
        {"syntax error after a bad element", R"([1,{"ident":x}])",
         "invalid character 'x' looking for beginning of value"},
        {"duplicate ident", R"({"ident":"a","ident":"b"})", R"(ok:{"ident":"b"})"},
        {"key order", R"({"b":1,"a":2,"B":3})", R"(ok:{"B":3,"a":2,"b":1})"},
        {"text with byte 0xFF", "{\"ident\":\"a\xff\"}", "ok:{\"ident\":\"a\xEF\xBF\xBD\"}"},
        {"surrogate pair", R"({"t":"\ud83d\ude00"})", "ok:{\"t\":\"\xF0\x9F\x98\x80\"}"},
        {"lone surrogate", R"({"t":"\ud83dx"})", "ok:{\"t\":\"\xEF\xBF\xBDx\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(c.payload), c.expected);
    }
}

TEST(DecodePayload, NestingLimit) {
    // The object itself takes one level, so 10000 brackets inside it reach depth 10001 and fail,
    // while the 9999 below reach exactly 10000 and pass.
    std::string tooDeep = R"({"ident":"a","deep":)" + std::string(10000, '[') + std::string(10000, ']') + "}";
    EXPECT_EQ(outcome(tooDeep), "invalid character '[' exceeded max depth");
    std::string deepest = R"({"ident":"a","deep":)" + std::string(9999, '[') + std::string(9999, ']') + "}";
    auto records = decodePayload(deepest);
    // Stops here with the decoder's message on failure, since the lines below dereference the
    // result.
    ASSERT_TRUE(records) << records.error().message;
    ASSERT_EQ(records->size(), 1u);
    EXPECT_EQ(json::textForm(*findIdent((*records)[0])), "a");
}

TEST(FindIdent, MatchesTheExactKeyBytes) {
    struct IdentCase {
        std::string name;
        std::string payload;
        bool found;
        std::string textForm;
    };
    // Numbers take the text of a double in exponent form, so a device number sent unquoted gets
    // another ident than the same digits in quotes. Beyond the precision of a double digits are
    // lost: 123456789012345678 becomes 1.2345678901234568e+17.
    const IdentCase cases[] = {
        {"text", R"({"ident":"352093081234567"})", true, "352093081234567"},
        {"number", R"({"ident":352093081234567})", true, "3.52093081234567e+14"},
        {"big number", R"({"ident":123456789012345678})", true, "1.2345678901234568e+17"},
        {"null", R"({"ident":null})", true, "<nil>"},
        {"empty text", R"({"ident":""})", true, ""},
        {"mapping", R"({"ident":{"b":2,"a":"x"}})", true, "map[a:x b:2]"},
        {"escaped first letter", R"({"\u0069dent":"a"})", true, "a"},
        {"upper case", R"({"IDENT":"a"})", false, ""},
        {"capitalised", R"({"Ident":"a"})", false, ""},
        {"leading space", R"({" ident":"a"})", false, ""},
        {"empty record from null", "[null]", false, ""},
        {"among many keys", R"({"a":1,"id":2,"identity":3,"ident":"x","z":4})", true, "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto records = decodePayload(c.payload);
        ASSERT_TRUE(records) << records.error().message;
        ASSERT_EQ(records->size(), 1u);
        const json::Value* ident = findIdent((*records)[0]);
        // Compares presence alone; the text is looked at only when there is a value to read, as
        // the pointer is null otherwise.
        ASSERT_EQ(ident != nullptr, c.found);
        if (ident) {
            EXPECT_EQ(json::textForm(*ident), c.textForm);
        }
    }
}

// Records must not point into the payload they came from, so that they can outlive the buffer it
// arrived in. One text is plain and one holds an escape, so both the direct and the unescaped kind
// are covered.
TEST(DecodePayload, RecordListOwnsItsMemory) {
    std::string payload = R"([{"ident":"a","t":"x\ny"},{"ident":"b"}])";
    auto decoded = decodePayload(payload);
    ASSERT_TRUE(decoded);
    // Overwrites the bytes in place at the same length, so a record still pointing into the
    // payload would read '#' instead of its text.
    payload.assign(payload.size(), '#');
    // Moves the list out as well, so that the records are also read after their owner has changed.
    intake::RecordList records = std::move(*decoded);
    std::vector<std::string> idents;
    for (const auto& record : records) idents.push_back(json::textForm(*findIdent(record)));
    EXPECT_EQ(idents, (std::vector<std::string>{"a", "b"}));
    std::string out;
    ASSERT_TRUE(json::writeCanonical(records[0], out));
    EXPECT_EQ(out, R"({"ident":"a","t":"x\ny"})");
}

// A COMMIT in doubt is settled by finding its record in the table, which a
// server with its own JSON type (MySQL) gives back in its own layout.
TEST(SameRecordJson, TheRecordInAnyLayoutAndNoOther) {
    // In canonical form: keys sorted and no spaces outside strings.
    const std::string sent = R"({"a":1.5,"ident":"dev","n":1,"s":"x y"})";
    // Records are compared by value, so 1 equals 1.0 and key order does not matter. Stripping
    // spaces from the text would not do, as the case with two spaces inside a string shows. The
    // list case is there because decodePayload gives the same single record for an object and for
    // a list holding just that object.
    const struct {
        const char* name;
        std::string stored;
        bool same;
    } cases[] = {
        {"the same bytes", sent, true},
        {"MySQL's layout: spaces, keys by length", R"({"a": 1.5, "n": 1.0, "s": "x y", "ident": "dev"})", true},
        {"another value", R"({"a":1.5,"ident":"dev","n":2,"s":"x y"})", false},
        {"a key more", R"({"a":1.5,"ident":"dev","n":1,"s":"x y","t":0})", false},
        {"a space inside a string", R"({"a":1.5,"ident":"dev","n":1,"s":"x  y"})", false},
        {"not JSON", "{", false},
        {"a list holding it", "[" + sent + "]", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The stored text comes first and the sent one second. Text that cannot be read as JSON
        // counts as a different record, not as an error.
        EXPECT_EQ(intake::sameRecordJson(c.stored, sent), c.same);
    }
}

}  // namespace
