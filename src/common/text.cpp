// The shared text rules. Nothing here allocates except the functions that
// return a new string.
#include "common/text.hpp"

#include <arpa/inet.h>
#include <netdb.h>

namespace common {

namespace {

// Scans text by byte position: the length functions return how many bytes match at a position and
// 0 for no match, so loops advance by the result or stop on it. The forward white-space and blank
// matchers also serve backwards through lengthBefore, and the trimmers and commaList build on
// them. Bytes are compared as unsigned because a plain char may be negative above 0x7F. Views
// returned by the trimmers and commaList point into the caller's text, which must outlive them.
unsigned char byteAt(std::string_view s, std::size_t pos) { return static_cast<unsigned char>(s[pos]); }

bool isCapital(char c) { return c >= 'A' && c <= 'Z'; }

void lowerFirst(std::string& text) {
    if (!text.empty() && isCapital(text[0])) text[0] = static_cast<char>(text[0] - 'A' + 'a');
}

// Decoding backwards from a known encoding is unambiguous: its last byte is
// a continuation byte (or ASCII) and its first byte a lead byte.
template <class LengthAt>
std::size_t lengthBefore(std::string_view s, std::size_t end, LengthAt at) {
    // Cut at `end` so that a character reaching past it cannot match.
    const std::string_view head = s.substr(0, end);
    // Three bytes is the longest white-space encoding. With E2 80 83 before `end`, lengths 1 and 2
    // start on continuation bytes and match nothing; length 3 matches.
    for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
        if (at(head, end - len) == len) return len;
    }
    return 0;
}

}  // namespace

std::size_t utf8LengthAt(std::string_view s, std::size_t pos) noexcept {
    // ASCII must be settled first: utf8SequenceLength expects a byte of 0x80 or more.
    if (byteAt(s, pos) < 0x80) return 1;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    return utf8SequenceLength(p + pos, p + s.size());
}

std::size_t decodeUtf8At(std::string_view s, std::size_t pos, char32_t& codePoint) noexcept {
    const std::size_t len = utf8LengthAt(s, pos);
    if (len == 0) return 0;
    const unsigned char lead = byteAt(s, pos);
    // Indexed by sequence length, to strip the lead byte's length marker. E2 82 AC starts as 0x2,
    // becomes 0x82, then 0x20AC.
    static constexpr unsigned char leadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t r = lead & leadBits[len];
    for (std::size_t i = 1; i < len; ++i) r = (r << 6) | (byteAt(s, pos + i) & 0x3F);
    codePoint = r;
    return len;
}

std::string toValidUtf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t pos = 0; pos < s.size();) {
        if (std::size_t len = utf8LengthAt(s, pos)) {
            out.append(s.substr(pos, len));
            pos += len;
        } else {
            out.append("\xEF\xBF\xBD");
            // One byte only, so the next byte is tested afresh: E2 followed by "A" gives one
            // replacement and keeps the "A".
            ++pos;
        }
    }
    return out;
}

int hexDigitValue(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace, std::string_view* badEscape) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const char c = s[i];
        if (c == '%') {
            // The bounds test comes first so neither digit is read past the end; "%4" fails here,
            // "%41" passes.
            if (i + 2 >= s.size() || !isHexDigit(s[i + 1]) || !isHexDigit(s[i + 2])) {
                // A view into `s`, valid only as long as that text; substr shortens it near the
                // end.
                if (badEscape) *badEscape = s.substr(i, 3);
                return std::nullopt;
            }
            out.push_back(static_cast<char>(hexDigitValue(s[i + 1]) * 16 + hexDigitValue(s[i + 2])));
            i += 3;
        } else {
            out.push_back(plusIsSpace && c == '+' ? ' ' : c);
            ++i;
        }
    }
    return out;
}

DecimalDigits decimalDigitsAt(std::string_view s, std::uint64_t max) noexcept {
    DecimalDigits d;
    for (; d.length < s.size() && s[d.length] >= '0' && s[d.length] <= '9'; ++d.length) {
        // Keeps counting digits after the value is too large, so `length` still spans the whole
        // run.
        if (d.tooLarge) continue;
        const auto digit = static_cast<std::uint64_t>(s[d.length] - '0');
        // Tests value * 10 + digit > max without overflowing. For max 255 and value 25, digit 5
        // gives a limit of 25 and passes, digit 6 gives 24 and fails. The first test keeps max -
        // digit from wrapping when max is below 9.
        if (digit > max || d.value > (max - digit) / 10) {
            d.tooLarge = true;
        } else {
            d.value = d.value * 10 + digit;
        }
    }
    return d;
}

std::optional<std::uint64_t> decimalNumber(std::string_view s, std::uint64_t max) noexcept {
    const DecimalDigits d = decimalDigitsAt(s, max);
    if (d.length == 0 || d.length != s.size() || d.tooLarge) return std::nullopt;
    return d.value;
}

std::size_t spaceLengthAt(std::string_view s, std::size_t pos) noexcept {
    if (pos >= s.size()) return 0;
    const unsigned char b = byteAt(s, pos);
    if ((b >= '\t' && b <= '\r') || b == ' ') return 1;
    // Each later byte is read only after its own bounds check, so a sequence cut off by the end
    // counts as no space.
    if (pos + 1 >= s.size()) return 0;
    const unsigned char c1 = byteAt(s, pos + 1);
    if (b == 0xC2) return c1 == 0x85 || c1 == 0xA0 ? 2 : 0;  // U+0085, U+00A0
    if (pos + 2 >= s.size()) return 0;
    const unsigned char c2 = byteAt(s, pos + 2);
    switch (b) {
        case 0xE1:  // U+1680
            return c1 == 0x9A && c2 == 0x80 ? 3 : 0;
        case 0xE2:  // U+2000-U+200A, U+2028, U+2029, U+202F; U+205F
            if (c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;
            return c1 == 0x81 && c2 == 0x9F ? 3 : 0;
        case 0xE3:  // U+3000
            return c1 == 0x80 && c2 == 0x80 ? 3 : 0;
        default:
            return 0;
    }
}

std::size_t blankLengthAt(std::string_view s, std::size_t pos) noexcept {
    if (pos >= s.size() || s[pos] == '\n') return 0;
    const std::size_t n = spaceLengthAt(s, pos);
    // Three-byte spaces such as U+3000 are not blanks, so trimBlanks stops at them.
    return n <= 2 ? n : 0;
}

std::size_t spaceLengthBefore(std::string_view s, std::size_t end) noexcept {
    return lengthBefore(s, end, spaceLengthAt);
}

std::size_t blankLengthBefore(std::string_view s, std::size_t end) noexcept {
    return lengthBefore(s, end, blankLengthAt);
}

// Removes one whole character per round; text that is all white space ends empty, where the length
// before position 0 is 0.
std::string_view trimTrailingSpace(std::string_view s) noexcept {
    while (std::size_t n = spaceLengthBefore(s, s.size())) s.remove_suffix(n);
    return s;
}

std::string_view trimBlanks(std::string_view s) noexcept {
    while (std::size_t n = blankLengthAt(s, 0)) s.remove_prefix(n);
    while (std::size_t n = blankLengthBefore(s, s.size())) s.remove_suffix(n);
    return s;
}

std::vector<std::string_view> commaList(std::string_view text) {
    std::vector<std::string_view> entries;
    for (;;) {
        const std::size_t comma = text.find(',');
        // Without a comma, the count is npos and takes the whole rest. Empty text therefore gives
        // one empty entry, and "a," gives two.
        entries.push_back(trimBlanks(text.substr(0, comma)));
        if (comma == std::string_view::npos) return entries;
        text.remove_prefix(comma + 1);
    }
}

std::string lowerInitial(std::string text) {
    lowerFirst(text);
    return text;
}

std::string lowerInitialUnlessAcronym(std::string text) {
    // A one-letter text has no second capital and is lowered, whereas lowerInitialOfWord leaves it
    // alone.
    if (text.size() < 2 || !isCapital(text[1])) lowerFirst(text);
    return text;
}

std::string lowerInitialOfWord(std::string text) {
    if (text.size() > 1 && text[1] >= 'a' && text[1] <= 'z') lowerFirst(text);
    return text;
}

std::optional<long long> goPortNumber(std::string_view s) noexcept {
    // A lone sign also yields 0, since the digit loop then has nothing to read.
    if (s.empty()) return 0;
    constexpr std::uint32_t max = 0xFFFFFFFFu;
    constexpr std::uint32_t cutoff = 1u << 30;
    bool negative = false;
    if (s.front() == '+') {
        s.remove_prefix(1);
    } else if (s.front() == '-') {
        negative = true;
        s.remove_prefix(1);
    }
    std::uint32_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        if (n >= cutoff) {
            n = max;
            break;
        }
        n *= 10;
        std::uint32_t next = n + static_cast<std::uint32_t>(c - '0');
        if (next < n) {
            n = max;
            break;
        }
        n = next;
    }
    long long port = n;
    // The limits differ by one: "2000000000" becomes 1073741823, while "-2000000000" becomes
    // -1073741824.
    if (!negative && n >= cutoff) port = cutoff - 1;
    if (negative && n > cutoff) port = cutoff;
    return negative ? -port : port;
}

std::optional<unsigned> lookupTcpService(std::string_view name) {
    // The copy also supplies the terminating null that c_str() needs and a view does not promise.
    std::string lower(name);
    for (char& c : lower)
        if (isCapital(c)) c = static_cast<char>(c - 'A' + 'a');
    servent entry{};
    servent* found = nullptr;
    char buf[1024];
    // An unknown name can come back as status 0 with a null result, so both are tested.
    if (::getservbyname_r(lower.c_str(), "tcp", &entry, buf, sizeof buf, &found) != 0 || found == nullptr)
        return std::nullopt;
    // The port is stored in network byte order, so it is narrowed to 16 bits and swapped to host
    // order.
    return static_cast<unsigned>(ntohs(static_cast<std::uint16_t>(found->s_port)));
}

}  // namespace common
