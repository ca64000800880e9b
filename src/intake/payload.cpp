// One parse serves both readings of a payload: the list reading succeeds
// exactly when the text is null or a list of objects and nulls with every
// number in range; otherwise the object reading decides, and its message is
// the one reported. Checking the grammar once gives the same outcome as the
// two full readings, at half the cost.
#include "intake/payload.hpp"

#include <string>

namespace intake {

namespace {

// The target named in the messages of the object reading.
constexpr std::string_view recordTarget = "a record";

common::Error notARecord(std::string_view kind) { return common::makeError(json::cannotUnmarshal(kind, recordTarget)); }

// The kind of the top-level value of a well-formed text, from its first byte.
std::string_view topLevelKind(std::string_view payload) {
    auto first = payload.find_first_not_of(" \t\r\n");
    switch (first == std::string_view::npos ? '\0' : payload[first]) {
        case '{':
            return "object";
        case '[':
            return "array";
        case '"':
            return "string";
        case 't':
        case 'f':
            return "bool";
        case 'n':
            return "null";
        default:
            return "number";
    }
}

}  // namespace

common::Result<RecordList> decodePayload(std::string_view payload) {
    auto parsed = json::Document::parse(payload);
    if (!parsed) {
        if (parsed.error().code != json::rangeErrorCode) return std::move(parsed).error();
        // A number too large: as one record, an object fails on that number;
        // anything else fails on its own kind first.
        std::string_view kind = topLevelKind(payload);
        if (kind == "object") return std::move(parsed).error();
        return notARecord(kind);
    }

    RecordList list;
    list.document_ = std::move(*parsed);
    const json::Value& root = list.document_.root();
    switch (root.kind()) {
        case json::Kind::Null:
            return list;
        case json::Kind::Object:
            list.records_.push_back(root);
            return list;
        case json::Kind::Array: {
            auto items = root.items();
            list.records_.reserve(items.size());
            for (const auto& item : items) {
                if (item.isObject()) {
                    list.records_.push_back(item);
                } else if (item.isNull()) {
                    list.records_.push_back(json::Value::object());
                } else {
                    return notARecord("array");
                }
            }
            return list;
        }
        case json::Kind::String:
            return notARecord("string");
        case json::Kind::Number:
            return notARecord("number");
        case json::Kind::Bool:
            return notARecord("bool");
    }
    return notARecord("null");
}

const json::Value* findIdent(const Record& r) { return r.find("ident"); }

}  // namespace intake
