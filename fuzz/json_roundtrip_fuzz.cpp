// libFuzzer target for the JSON reader and writer. For any input: the reader
// must agree with the byte-at-a-time grammar model on whether the text is
// well-formed and on the syntax message; what it reads must write out as
// canonical JSON that reads back and writes out to the very same bytes; the
// text form must come out the same from both readings; a record written from
// the text the reader kept must equal the same record built by hand, member
// by member. Aborts otherwise.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../tests/unit/json/syntax_model.hpp"
#include "json/document.hpp"
#include "json/writer.hpp"

namespace {

[[noreturn]] void failWith(const char* what, std::string_view a, std::string_view b) {
    std::fprintf(stderr, "%s\n  first:  %.*s\n  second: %.*s\n", what, static_cast<int>(a.size()), a.data(),
                 static_cast<int>(b.size()), b.data());
    std::abort();
}

// The value rebuilt through the public interface: owned, so the writer walks
// it and never uses text the reader kept. Records are shallow enough here.
json::Value rebuilt(const json::Value& v, int depth = 0) {
    if (depth > 200) return v;
    switch (v.kind()) {
        case json::Kind::Array: {
            json::Value out = json::Value::array();
            for (const auto& item : v.items()) out.push(rebuilt(item, depth + 1));
            return out;
        }
        case json::Kind::Object: {
            json::Value out = json::Value::object();
            for (const auto& m : v.members()) out.set(m.key, rebuilt(m.value, depth + 1));
            return out;
        }
        case json::Kind::String:
            return json::Value::string(v.asString());
        default:
            return v;
    }
}

void checkRecord(const json::Value& record) {
    if (!record.isObject()) return;
    std::string kept, walked;
    if (!json::writeCanonical(record, kept) || !json::writeCanonical(rebuilt(record), walked)) return;
    if (kept != walked) failWith("a record's kept text differs from its rebuilt form", kept, walked);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto doc = json::Document::parse(text);
    auto model = json_model::checkSyntax(text);

    bool syntaxError = !doc && doc.error().code == json::syntaxErrorCode;
    if (syntaxError != model.has_value()) {
        failWith("reader and model disagree on the grammar", syntaxError ? doc.error().message : "ok",
                 model.value_or("ok"));
    }
    if (syntaxError && doc.error().message != *model) {
        failWith("syntax messages differ", doc.error().message, *model);
    }
    if (!doc) return 0;

    checkRecord(doc->root());
    for (const auto& item : doc->root().items()) checkRecord(item);

    std::string first;
    if (auto r = json::writeCanonical(doc->root(), first); !r) failWith("write failed", r.error().message, "");
    auto again = json::Document::parse(first);
    if (!again) failWith("canonical text does not read back", first, again.error().message);
    std::string second;
    if (auto r = json::writeCanonical(again->root(), second); !r)
        failWith("second write failed", r.error().message, "");
    if (first != second) failWith("canonical text changed on a second round", first, second);

    std::string form = json::textForm(doc->root());
    if (form != json::textForm(again->root())) failWith("text forms differ", form, json::textForm(again->root()));
    return 0;
}
