// The decoded form of any JSON value. A Value is 16 bytes and comes in two
// modes: values made by Document::parse view memory that their Document
// owns (no allocation per node, nothing to free; a copy is another view,
// valid while the document lives), while values built by hand
// (Value::string, Value::object().set(...), ...) own their contents and copy
// deeply. Changing a viewing value (set, push) first gives it contents of
// its own; the document never changes. Objects always keep their members
// sorted by key bytes, each key once.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace json {

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

struct Member;

namespace detail {
struct ValueAccess;
}

class Value {
public:
    // null
    Value() noexcept : bits_(0), payload_(0) {}
    static Value null() noexcept { return Value(); }
    static Value boolean(bool b) noexcept;
    static Value number(double n) noexcept;
    // Copies the bytes. Bytes that are not valid UTF-8 are kept; the writer
    // shows each of them as U+FFFD.
    static Value string(std::string_view text);
    // Empty containers to fill with push / set. They allocate on first use.
    static Value array() noexcept;
    static Value object() noexcept;

    Value(const Value& other) : bits_(other.bits_), payload_(other.payload_) {
        if (other.owns()) copyOwned(other);
    }
    Value(Value&& other) noexcept : bits_(other.bits_), payload_(other.payload_) { other.bits_ = 0; }
    Value& operator=(const Value& other);
    Value& operator=(Value&& other) noexcept {
        if (this != &other) {
            if (owns()) release();
            bits_ = other.bits_;
            payload_ = other.payload_;
            other.bits_ = 0;
        }
        return *this;
    }
    ~Value() {
        if (owns()) release();
    }

    Kind kind() const noexcept { return static_cast<Kind>(bits_ & kindMask); }
    bool isNull() const noexcept { return kind() == Kind::Null; }
    bool isBool() const noexcept { return kind() == Kind::Bool; }
    bool isNumber() const noexcept { return kind() == Kind::Number; }
    bool isString() const noexcept { return kind() == Kind::String; }
    bool isArray() const noexcept { return kind() == Kind::Array; }
    bool isObject() const noexcept { return kind() == Kind::Object; }

    // Each accessor expects its own kind; another kind gives false, 0, an
    // empty text or an empty span.
    bool asBool() const noexcept { return isBool() && (bits_ >> sizeShift) != 0; }
    double asNumber() const noexcept { return isNumber() ? std::bit_cast<double>(payload_) : 0.0; }
    std::string_view asString() const noexcept;
    std::span<const Value> items() const noexcept;
    // In ascending order of key bytes; each key once.
    std::span<const Member> members() const noexcept;

    // The member with exactly these key bytes, or nullptr (also for a
    // value that is not an object).
    const Value* find(std::string_view key) const noexcept;

    // Object: sets the member `key` (copied), replacing an earlier value.
    // A null value becomes an empty object first. Returns *this.
    Value& set(std::string_view key, Value v);
    // Array: appends. A null value becomes an empty array first.
    Value& push(Value v);

private:
    friend struct detail::ValueAccess;

    // bits_: kind in the low 3 bits, the "owns its contents" flag in bit 3,
    // and above them the length of a viewed string/array/object, the bool,
    // or for a decoded number its literal when that is already the number's
    // canonical JSON text (up to 15 characters, one 4-bit code each), which
    // spares the writer the digit generation. The top bit marks a decoded
    // record whose source text was already canonical (see ValueAccess).
    static constexpr std::uint64_t kindMask = 0x7;
    static constexpr std::uint64_t ownsFlag = 0x8;
    static constexpr int sizeShift = 4;
    static constexpr std::uint64_t textFlag = std::uint64_t{1} << 63;

    Value(Kind k, std::uint64_t size, const void* p) noexcept
        : bits_(static_cast<std::uint64_t>(k) | (size << sizeShift)), payload_(reinterpret_cast<std::uintptr_t>(p)) {}

    bool owns() const noexcept { return (bits_ & ownsFlag) != 0; }
    std::size_t viewSize() const noexcept { return static_cast<std::size_t>((bits_ & ~textFlag) >> sizeShift); }
    const void* ptr() const noexcept { return reinterpret_cast<const void*>(payload_); }
    void copyOwned(const Value& other);
    void release() noexcept;
    void makeOwned();

    std::uint64_t bits_;
    // The number's bits, or the address of the viewed or owned contents.
    std::uint64_t payload_;
};

struct Member {
    std::string_view key;
    Value value;
};

static_assert(sizeof(Value) == 16);

}  // namespace json
