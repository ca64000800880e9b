// Internal to the json library: which bytes begin a valid UTF-8 sequence
// (RFC 3629: no over-long forms, no encoded surrogates, nothing above
// U+10FFFF). The reader repairs and the writer escapes every other byte.
#pragma once

#include <cstddef>

namespace json::detail {

// The length (2 to 4) of the valid sequence that begins at p, or 0 when the
// byte at p does not begin one. Expects p < end and *p >= 0x80.
inline std::size_t utf8SequenceLength(const unsigned char* p, const unsigned char* end) noexcept {
    unsigned char c = *p;
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c < 0xC2) return 0;
    if (c < 0xE0) {
        len = 2;
    } else if (c < 0xF0) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c < 0xF5) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (static_cast<std::size_t>(end - p) < len) return 0;
    if (p[1] < lo || p[1] > hi) return 0;
    for (std::size_t i = 2; i < len; ++i) {
        if (p[i] < 0x80 || p[i] > 0xBF) return 0;
    }
    return len;
}

}  // namespace json::detail
