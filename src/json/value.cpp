// Owned contents of hand-built values, and the accessors that read either
// mode. Parsed values never own anything, so copying them is a bitwise copy
// and the paths below run only for the few values built by hand.
#include "json/value.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace json {

namespace {

// Move-only because of keyBytes, so copyOwned rebuilds one member by member; copied keys would
// still view the source's bytes.
struct OwnedObject {
    std::vector<Member> members;                    // sorted by key, keys unique
    std::vector<std::unique_ptr<char[]>> keyBytes;  // what the member keys view

    // Each key gets its own heap block, so the returned view stays valid when keyBytes grows or
    // members are shifted by an insert.
    std::string_view keepKey(std::string_view key) {
        auto bytes = std::make_unique<char[]>(key.size() == 0 ? 1 : key.size());
        if (!key.empty()) std::memcpy(bytes.get(), key.data(), key.size());
        std::string_view kept(bytes.get(), key.size());
        keyBytes.push_back(std::move(bytes));
        return kept;
    }
};

using OwnedArray = std::vector<Value>;

bool keyLess(const Member& m, std::string_view key) { return m.key < key; }

}  // namespace

// The bool travels in the size field above the flags: true gives bits_ 1 | (1 << 4) = 17, and
// asBool tests bits_ >> 4.
Value Value::boolean(bool b) noexcept { return Value(Kind::Bool, b ? 1 : 0, nullptr); }

Value Value::number(double n) noexcept {
    Value v;
    // The bits above the kind stay 0, which the writer reads as "no literal kept" and so generates
    // the digits from payload_.
    v.bits_ = static_cast<std::uint64_t>(Kind::Number);
    v.payload_ = std::bit_cast<std::uint64_t>(n);
    return v;
}

Value Value::string(std::string_view text) {
    Value v;
    auto* owned = new std::string(text);
    v.bits_ = static_cast<std::uint64_t>(Kind::String) | ownsFlag;
    v.payload_ = reinterpret_cast<std::uintptr_t>(owned);
    return v;
}

// A null pointer with size 0 and no owns flag reads as an empty view; the first push allocates
// through makeOwned.
Value Value::array() noexcept { return Value(Kind::Array, 0, nullptr); }

Value Value::object() noexcept { return Value(Kind::Object, 0, nullptr); }

Value& Value::operator=(const Value& other) {
    if (this != &other) {
        // Copying before the old contents are released keeps the assignment valid when other is an
        // element inside this value, and leaves this value unchanged if the copy throws.
        Value copy(other);
        *this = std::move(copy);
    }
    return *this;
}

std::string_view Value::asString() const noexcept {
    if (!isString()) return {};
    // An owned value keeps no length in bits_, so the size must come from the container; viewSize
    // is meaningful for views only.
    if (owns()) return *static_cast<const std::string*>(ptr());
    return {static_cast<const char*>(ptr()), viewSize()};
}

std::span<const Value> Value::items() const noexcept {
    if (!isArray()) return {};
    if (owns()) {
        const auto& owned = *static_cast<const OwnedArray*>(ptr());
        return {owned.data(), owned.size()};
    }
    return {static_cast<const Value*>(ptr()), viewSize()};
}

std::span<const Member> Value::members() const noexcept {
    if (!isObject()) return {};
    if (owns()) {
        const auto& owned = *static_cast<const OwnedObject*>(ptr());
        return {owned.members.data(), owned.members.size()};
    }
    // viewSize masks off the top bit, which recordView sets on a record with canonical text;
    // otherwise it would count as part of the length.
    return {static_cast<const Member*>(ptr()), viewSize()};
}

// Binary search that relies on the sorted keys. With keys a and c, looking up b lands on c, and
// the inequality test gives nullptr. A later set on an owning object may move its members, so the
// pointer must not be kept across one.
const Value* Value::find(std::string_view key) const noexcept {
    auto all = members();
    auto it = std::lower_bound(all.begin(), all.end(), key, keyLess);
    if (it == all.end() || it->key != key) return nullptr;
    return &it->value;
}

Value& Value::set(std::string_view key, Value v) {
    if (isNull()) *this = object();
    if (!isObject()) return *this;
    // Must come before the search, because the iterator has to point into the owned vector and not
    // into the document's memory.
    makeOwned();
    auto& owned = *static_cast<OwnedObject*>(const_cast<void*>(ptr()));
    auto it = std::lower_bound(owned.members.begin(), owned.members.end(), key, keyLess);
    if (it != owned.members.end() && it->key == key) {
        it->value = std::move(v);
    } else {
        // The lower bound is the one position that keeps the order: b goes in front of c in a, c.
        // Only a new key is stored; a replaced value keeps its existing key bytes.
        owned.members.insert(it, Member{owned.keepKey(key), std::move(v)});
    }
    return *this;
}

Value& Value::push(Value v) {
    if (isNull()) *this = array();
    if (!isArray()) return *this;
    makeOwned();
    static_cast<OwnedArray*>(const_cast<void*>(ptr()))->push_back(std::move(v));
    return *this;
}

// Turns a viewed string/array/object into an owned one with the same
// contents; the elements themselves are copied as they are (a viewed element
// stays a view of its document).
void Value::makeOwned() {
    // The container is copied at most once, so further set and push calls work on it in place.
    if (owns()) return;
    Value owned;
    switch (kind()) {
        case Kind::String:
            owned = string(asString());
            break;
        case Kind::Array: {
            auto items = this->items();
            auto* array = new OwnedArray(items.begin(), items.end());
            owned.bits_ = static_cast<std::uint64_t>(Kind::Array) | ownsFlag;
            owned.payload_ = reinterpret_cast<std::uintptr_t>(array);
            break;
        }
        case Kind::Object: {
            auto object = std::make_unique<OwnedObject>();
            object->members.reserve(members().size());
            for (const auto& m : members()) object->members.push_back(Member{object->keepKey(m.key), m.value});
            // Rebuilding the bits also drops the canonical text mark, so the writer walks the
            // changed members instead of copying the old text.
            owned.bits_ = static_cast<std::uint64_t>(Kind::Object) | ownsFlag;
            owned.payload_ = reinterpret_cast<std::uintptr_t>(object.release());
            break;
        }
        default:
            return;
    }
    *this = std::move(owned);
}

// Expects other to own its contents. Elements are copied through Value's copy constructor, so
// nested owned values recurse here while views stay views.
void Value::copyOwned(const Value& other) {
    // bits_ already equal other's; replace the shared pointer by a deep copy.
    switch (kind()) {
        case Kind::String:
            payload_ = reinterpret_cast<std::uintptr_t>(new std::string(*static_cast<const std::string*>(other.ptr())));
            break;
        case Kind::Array:
            payload_ = reinterpret_cast<std::uintptr_t>(new OwnedArray(*static_cast<const OwnedArray*>(other.ptr())));
            break;
        case Kind::Object: {
            const auto& from = *static_cast<const OwnedObject*>(other.ptr());
            auto object = std::make_unique<OwnedObject>();
            object->members.reserve(from.members.size());
            for (const auto& m : from.members) object->members.push_back(Member{object->keepKey(m.key), m.value});
            // Ownership is handed over only after every member is copied, so an exception before
            // this frees the partial object.
            payload_ = reinterpret_cast<std::uintptr_t>(object.release());
            break;
        }
        default:
            break;
    }
}

// Expects owns() to be true. Deleting a container runs the destructor of each element, which
// releases nested owned contents and leaves viewed memory alone.
void Value::release() noexcept {
    switch (kind()) {
        case Kind::String:
            delete static_cast<const std::string*>(ptr());
            break;
        case Kind::Array:
            delete static_cast<const OwnedArray*>(ptr());
            break;
        case Kind::Object:
            delete static_cast<const OwnedObject*>(ptr());
            break;
        default:
            break;
    }
    // Becoming null clears the owns flag, so a later destructor does not free the same contents
    // again.
    bits_ = 0;
}

}  // namespace json
