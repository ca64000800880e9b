// Internal to the json library: lets the parser make Values that view memory
// its Document owns. Nothing outside src/json includes this.
#pragma once

#include <string_view>

#include "json/value.hpp"

namespace json::detail {

struct ValueAccess {
    static Value stringView(const char* data, std::size_t size) noexcept { return Value(Kind::String, size, data); }
    static Value arrayView(const Value* items, std::size_t size) noexcept { return Value(Kind::Array, size, items); }
    static Value objectView(const Member* members, std::size_t size) noexcept {
        return Value(Kind::Object, size, members);
    }

    // A decoded record whose source text is already its canonical JSON text:
    // `text` sits in the document's memory just before the members, so the
    // writer copies it instead of walking the members.
    struct CanonicalText {
        const char* data;
        std::size_t size;
    };
    // `members` must follow a CanonicalText in the same allocation.
    static Value recordView(const Member* members, std::size_t size) noexcept {
        Value v(Kind::Object, size, members);
        v.bits_ |= Value::textFlag;
        return v;
    }
    // The record's canonical text, or empty when it has none kept.
    static std::string_view canonicalText(const Value& v) noexcept {
        constexpr std::uint64_t mask = Value::textFlag | Value::ownsFlag | Value::kindMask;
        if ((v.bits_ & mask) != (Value::textFlag | static_cast<std::uint64_t>(Kind::Object))) return {};
        const auto* text = static_cast<const CanonicalText*>(v.ptr()) - 1;
        return {text->data, text->size};
    }

    // A number with the 4-bit codes of its canonical literal (first character
    // in the lowest bits; 1-10 the digits 0-9, 11 '.', 12 '-'), or 0 for none.
    static Value numberWithLiteral(double n, std::uint64_t literalCodes) noexcept {
        Value v = Value::number(n);
        v.bits_ |= literalCodes << Value::sizeShift;
        return v;
    }
    static std::uint64_t literalCodes(const Value& v) noexcept { return v.bits_ >> Value::sizeShift; }

    static constexpr std::size_t maxLiteral = 15;
    static constexpr unsigned pointCode = 11;
    static constexpr unsigned minusCode = 12;
};

}  // namespace json::detail
