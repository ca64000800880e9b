// Lays out shortest round-trip digits in plain or exponent form. Whole
// numbers below 2^53 take an integer fast path: their decimal digits are
// already the shortest that read back (no other decimal of that length or
// shorter lies within half a unit of them), so to_chars on the integer gives
// the same digits as the general path, much faster.
#include "json/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace json::detail {

namespace {

struct Digits {
    char digits[24];  // d1 d2 ... dn, no trailing zeros
    int count = 0;
    int exponent = 0;  // the value is d1.d2...dn * 10^exponent
    bool negative = false;
};

constexpr double twoTo53 = 9007199254740992.0;

// Expects a finite, non-zero value.
Digits shortestDigits(double v) {
    Digits d;
    d.negative = std::signbit(v);
    double magnitude = std::fabs(v);
    if (magnitude < twoTo53 && magnitude == std::trunc(magnitude)) {
        auto whole = static_cast<std::uint64_t>(magnitude);
        auto r = std::to_chars(d.digits, d.digits + sizeof d.digits, whole);
        int n = static_cast<int>(r.ptr - d.digits);
        d.exponent = n - 1;
        while (n > 1 && d.digits[n - 1] == '0') --n;
        d.count = n;
        return d;
    }
    // Scientific form of the shortest round trip: d1[.d2...dn]e(+|-)XX.
    char buf[40];
    auto r = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
    const char* p = buf;
    d.digits[d.count++] = *p++;
    if (*p == '.') {
        ++p;
        while (*p != 'e') d.digits[d.count++] = *p++;
    }
    ++p;  // 'e'
    bool negativeExponent = *p++ == '-';
    int e = 0;
    for (; p < r.ptr; ++p) e = e * 10 + (*p - '0');
    d.exponent = negativeExponent ? -e : e;
    return d;
}

char* writePlain(const Digits& d, char* out) {
    if (d.negative) *out++ = '-';
    auto count = static_cast<std::size_t>(d.count);
    if (d.exponent < 0) {
        *out++ = '0';
        *out++ = '.';
        for (int i = -d.exponent - 1; i > 0; --i) *out++ = '0';
        std::memcpy(out, d.digits, count);
        return out + count;
    }
    if (d.exponent >= d.count - 1) {
        std::memcpy(out, d.digits, count);
        out += count;
        for (int i = d.exponent - (d.count - 1); i > 0; --i) *out++ = '0';
        return out;
    }
    std::size_t whole = static_cast<std::size_t>(d.exponent) + 1;
    std::memcpy(out, d.digits, whole);
    out += whole;
    *out++ = '.';
    std::memcpy(out, d.digits + whole, count - whole);
    return out + (count - whole);
}

// The exponent takes at least two digits, except that JSON (with
// shortNegativeExponent) writes "e-7" where the text form writes "e-07".
char* writeExponentForm(const Digits& d, char* out, bool shortNegativeExponent) {
    if (d.negative) *out++ = '-';
    *out++ = d.digits[0];
    if (d.count > 1) {
        *out++ = '.';
        std::memcpy(out, d.digits + 1, static_cast<std::size_t>(d.count - 1));
        out += d.count - 1;
    }
    *out++ = 'e';
    *out++ = d.exponent < 0 ? '-' : '+';
    int e = d.exponent < 0 ? -d.exponent : d.exponent;
    if (e < 10 && !(shortNegativeExponent && d.exponent < 0)) *out++ = '0';
    return std::to_chars(out, out + 8, e).ptr;
}

// Zero and negative zero; nullptr for any other value.
char* writeZero(double v, char* out) {
    if (v != 0) return nullptr;
    if (std::signbit(v)) *out++ = '-';
    *out++ = '0';
    return out;
}

}  // namespace

char* writeJsonNumber(double v, char* out) {
    if (char* end = writeZero(v, out)) return end;
    Digits d = shortestDigits(v);
    double magnitude = std::fabs(v);
    if (magnitude >= 1e-6 && magnitude < 1e21) return writePlain(d, out);
    return writeExponentForm(d, out, true);
}

char* writeNumberText(double v, char* out) {
    if (char* end = writeZero(v, out)) return end;
    Digits d = shortestDigits(v);
    if (d.exponent < -4 || d.exponent >= 6) return writeExponentForm(d, out, false);
    return writePlain(d, out);
}

}  // namespace json::detail
