// Values built by hand (the HTTP reply is one): members stay sorted and
// unique, copies are independent, and changing a copy of a decoded value
// never touches the document it came from.
#include <gtest/gtest.h>

#include <string>

#include "json/document.hpp"
#include "json/writer.hpp"
#include "unit/json/canonical_text.hpp"

namespace {

using json::Document;
using json::Kind;
using json::Value;

using jsontest::canonical;

TEST(Value, ReplyObjectBuiltByHand) {
    Value reply = Value::object();
    reply.set("status", Value::string("success"));
    reply.set("message", Value::string("Datos recibidos <ok> & \"bien\""));
    reply.set("records_processed", Value::number(3));
    reply.set("table", Value::string("flespi_8191"));
    EXPECT_EQ(canonical(reply), R"({"message":"Datos recibidos \u003cok\u003e \u0026 \"bien\"","records_processed":3,)"
                                R"("status":"success","table":"flespi_8191"})");
}

TEST(Value, SetKeepsKeysSortedAndReplacesEarlierValues) {
    Value v = Value::object();
    v.set("b", Value::number(1)).set("a", Value::boolean(true)).set("B", Value()).set("a", Value::string("x"));
    EXPECT_EQ(canonical(v), R"({"B":null,"a":"x","b":1})");
    ASSERT_NE(v.find("a"), nullptr);
    EXPECT_EQ(v.find("a")->asString(), "x");
    EXPECT_EQ(v.find("c"), nullptr);
    // A null value becomes the container that set / push asks for.
    EXPECT_EQ(canonical(Value().set("k", Value::number(1))), R"({"k":1})");
    EXPECT_EQ(canonical(Value().push(Value::number(1)).push(Value::string("two"))), R"([1,"two"])");
}

TEST(Value, KindsAndAccessors) {
    EXPECT_EQ(Value().kind(), Kind::Null);
    EXPECT_EQ(Value::boolean(false).kind(), Kind::Bool);
    EXPECT_TRUE(Value::boolean(true).asBool());
    EXPECT_EQ(Value::number(-0.5).asNumber(), -0.5);
    EXPECT_EQ(Value::string("abc").asString(), "abc");
    EXPECT_TRUE(Value::array().items().empty());
    EXPECT_TRUE(Value::object().members().empty());
    // Asking for another kind gives an empty answer, not garbage.
    EXPECT_EQ(Value::number(1).asString(), "");
    EXPECT_FALSE(Value::string("true").asBool());
    EXPECT_EQ(Value::string("1").asNumber(), 0.0);
    EXPECT_TRUE(Value::string("x").items().empty());
    EXPECT_EQ(Value::array().find("x"), nullptr);
}

TEST(Value, CopiesAreIndependent) {
    Value original = Value::object().set("list", Value::array().push(Value::string("a")));
    Value copy = original;
    copy.set("list", Value::string("changed")).set("more", Value::number(2));
    EXPECT_EQ(canonical(original), R"({"list":["a"]})");
    EXPECT_EQ(canonical(copy), R"({"list":"changed","more":2})");

    Value assigned;
    assigned = original;
    original.set("list", Value());
    EXPECT_EQ(canonical(assigned), R"({"list":["a"]})");

    Value moved = std::move(assigned);
    EXPECT_EQ(canonical(moved), R"({"list":["a"]})");
    EXPECT_TRUE(assigned.isNull());  // NOLINT(bugprone-use-after-move): a moved-from value is null
}

TEST(Value, ChangingACopyOfADecodedValueLeavesTheDocumentAlone) {
    auto doc = Document::parse(R"({"ident":"a","list":[1,2],"o":{"k":"v"}})");
    ASSERT_TRUE(doc);
    Value record = doc->root();
    record.set("added", Value::boolean(true)).set("ident", Value::string("b"));
    Value list = *doc->root().find("list");
    list.push(Value::number(3));
    EXPECT_EQ(canonical(record), R"({"added":true,"ident":"b","list":[1,2],"o":{"k":"v"}})");
    EXPECT_EQ(canonical(list), "[1,2,3]");
    EXPECT_EQ(canonical(doc->root()), R"({"ident":"a","list":[1,2],"o":{"k":"v"}})");

    // A decoded part placed in a built value is written like any other.
    Value reply = Value::object().set("record", doc->root().find("o") ? *doc->root().find("o") : Value());
    EXPECT_EQ(canonical(reply), R"({"record":{"k":"v"}})");
}

TEST(Value, KeysMayHoldAnyBytes) {
    std::string key("a\0b", 3);
    Value v = Value::object().set(key, Value::number(1)).set("a", Value::number(2));
    ASSERT_NE(v.find(key), nullptr);
    EXPECT_EQ(v.find(key)->asNumber(), 1);
    EXPECT_EQ(canonical(v), R"({"a":2,"a\u0000b":1})");
}

}  // namespace
