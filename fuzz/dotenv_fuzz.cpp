// Settings file parser under arbitrary bytes: it must not crash, and a few
// properties that hold for every input are checked on each run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/dotenv.hpp"

namespace {

// Independent of the parser's own decoder: well-formed UTF-8 per the
// Unicode table of byte ranges.
bool validUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (b < 0x80) {
            len = 1;
        } else if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            lo = b == 0xE0 ? 0xA0 : 0x80;
            hi = b == 0xED ? 0x9F : 0xBF;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            lo = b == 0xF0 ? 0x90 : 0x80;
            hi = b == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return false;
        }
        i += len;
    }
    return true;
}

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = app::parseDotenv(text);

    // A statement in front cannot change how the rest is read: the rest still
    // starts at a statement boundary, and a lower-case name is never expanded.
    const auto prefixed = app::parseDotenv("a=1\n" + std::string(text));
    check(parsed.has_value() == prefixed.has_value());
    if (!parsed) return 0;
    auto expected = *parsed;
    expected.try_emplace("a", "1");
    check(*prefixed == expected);

    for (const auto& [name, value] : *parsed) {
        check(name.find_first_of(std::string_view("=:\n\0", 4)) == std::string::npos);
        // Without quotes and references every value is an unquoted one,
        // decoded with U+FFFD for bad bytes.
        if (text.find_first_of("\"'$") == std::string_view::npos) check(validUtf8(value));
    }
    return 0;
}
