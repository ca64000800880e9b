// Internal to the json library: lets the parser make Values that view memory
// its Document owns. Nothing outside src/json includes this.
#pragma once

#include "json/value.hpp"

namespace json::detail {

struct ValueAccess {
    static Value stringView(const char* data, std::size_t size) noexcept { return Value(Kind::String, size, data); }
    static Value arrayView(const Value* items, std::size_t size) noexcept { return Value(Kind::Array, size, items); }
    static Value objectView(const Member* members, std::size_t size) noexcept {
        return Value(Kind::Object, size, members);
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
