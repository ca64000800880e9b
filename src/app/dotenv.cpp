// Settings file parsing and its application to the process environment.
// The parser is a pure function over bytes; only loadDotenv/applyDotenv touch
// the file system and the environment. This file depends on nothing but the
// C++ and POSIX libraries and src/common, so the fuzz target can build it alone.
#include "app/dotenv.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace app {
namespace {

constexpr std::size_t npos = std::string_view::npos;

unsigned char byteAt(std::string_view s, std::size_t pos) { return static_cast<unsigned char>(s[pos]); }

bool hasBytes(std::string_view s, std::size_t pos, unsigned char a, unsigned char b) {
    return pos + 1 < s.size() && byteAt(s, pos) == a && byteAt(s, pos + 1) == b;
}

// Byte length of the blank character (tab, VT, FF, CR, space, U+0085, U+00A0)
// that starts at `pos`, or 0 when there is none. A lone 0x85 or 0xA0 byte is
// not UTF-8 and so is no character at all.
std::size_t blankAt(std::string_view s, std::size_t pos) {
    if (pos >= s.size()) return 0;
    switch (byteAt(s, pos)) {
        case '\t': case '\v': case '\f': case '\r': case ' ': return 1;
        case 0xC2: return hasBytes(s, pos + 1, 0x85, 0x85) || hasBytes(s, pos + 1, 0xA0, 0xA0) ? 0 : 0;
        default: return 0;
    }
}

}  // namespace
}  // namespace app
