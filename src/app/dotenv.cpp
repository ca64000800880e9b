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

#include "common/text.hpp"

extern char** environ;

namespace app {
namespace {

constexpr std::size_t npos = std::string_view::npos;

unsigned char byteAt(std::string_view s, std::size_t pos) { return static_cast<unsigned char>(s[pos]); }

// Bytes allowed in a name: ASCII letters and digits, "_", ".", the ASCII
// blanks, and the bytes 0x80-0xFF whose Latin-1 character is a letter, a digit
// or a blank. The check is per byte, not per character, so most UTF-8 letters
// fail on their continuation bytes.
constexpr std::array<bool, 256> nameBytes = [] {
    std::array<bool, 256> t{};
    for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
    for (int c = '0'; c <= '9'; ++c) t[c] = true;
    for (int c : {'_', '.', '\t', '\v', '\f', '\r', ' '}) t[c] = true;
    for (int c : {0x85, 0xA0, 0xAA, 0xB5, 0xBA, 0xB2, 0xB3, 0xB9, 0xBC, 0xBD, 0xBE}) t[c] = true;
    for (int c = 0xC0; c <= 0xFF; ++c) t[c] = c != 0xD7 && c != 0xF7;  // not × and ÷
    return t;
}();

std::string_view dropInlineComment(std::string_view value) {
    for (std::size_t i = value.size(); i-- > 1;) {
        if (value[i] == '#' && common::blankLengthBefore(value, i) != 0) return value.substr(0, i);
    }
    return value;
}

// Double-quoted escapes. Pass 1 turns \n and \r into LF and CR and leaves
// every other pair as it is; pass 2 then drops the backslash of each pair
// except one before "$", which reference expansion still needs to see.
std::string unescape(std::string_view raw) {
    std::string first;
    first.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] != '\n') {
            const char next = raw[i + 1];
            if (next == 'n') {
                first += '\n';
            } else if (next == 'r') {
                first += '\r';
            } else {
                first += '\\';
                first += next;
            }
            ++i;
        } else {
            first += raw[i];
        }
    }
    std::string out;
    out.reserve(first.size());
    for (std::size_t i = 0; i < first.size(); ++i) {
        if (first[i] == '\\' && i + 1 < first.size() && first[i + 1] != '$') ++i;
        out += first[i];
    }
    return out;
}

bool isReferenceNameByte(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// Replaces each reference: [\]$[(][{][NAME][}]. Only names the file has
// assigned so far count; the process environment is deliberately not read.
std::string expandReferences(std::string_view value, const DotenvMap& assigned) {
    std::string out;
    out.reserve(value.size());
    std::size_t i = 0;
    while (i < value.size()) {
        const bool escaped = value[i] == '\\' && i + 1 < value.size() && value[i + 1] == '$';
        if (!escaped && value[i] != '$') {
            out += value[i++];
            continue;
        }
        const std::size_t start = i;
        std::size_t j = escaped ? i + 2 : i + 1;
        const bool paren = j < value.size() && value[j] == '(';
        if (paren) ++j;
        if (j < value.size() && value[j] == '{') ++j;
        const std::size_t nameStart = j;
        while (j < value.size() && isReferenceNameByte(value[j])) ++j;
        const std::string_view name = value.substr(nameStart, j - nameStart);
        if (j < value.size() && value[j] == '}') ++j;
        const std::string_view reference = value.substr(start, j - start);
        if (escaped || paren) {
            out.append(reference.substr(1));  // without the backslash, or without the "$"
        } else if (!name.empty()) {
            if (auto it = assigned.find(std::string(name)); it != assigned.end()) out.append(it->second);
        } else {
            out.append(reference);
        }
        i = j;
    }
    return out;
}

std::string foldCrLf(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
}

common::Error malformed(std::string what, std::size_t offset) {
    return common::makeError(std::move(what) + " at byte " + std::to_string(offset));
}

[[nodiscard]] common::Result<std::string> readWholeFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return common::makeError("cannot open " + path);
    std::string data;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
    std::array<char, 65536> buffer;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n > 0) {
            data.append(buffer.data(), static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            ::close(fd);
            return common::makeError("cannot read " + path);
        }
    }
    ::close(fd);
    // In place: a bare string would also fit Error's first member.
    return common::Result<std::string>(boost::system::in_place_value, std::move(data));
}

}  // namespace

common::Result<DotenvMap> parseDotenv(std::string_view input) {
    const std::string folded = foldCrLf(input);
    const std::string_view s = folded;
    DotenvMap values;
    std::size_t pos = 0;
    for (;;) {
        while (std::size_t n = common::spaceLengthAt(s, pos)) pos += n;
        if (pos == s.size()) break;
        if (s[pos] == '#') {
            pos = s.find('\n', pos);
            if (pos == npos) break;
            continue;
        }

        // "export NAME=..." is shell syntax for the same assignment; "export"
        // with no blank after it is just the start of a name.
        const std::size_t statement = pos;
        if (s.substr(pos).starts_with("export") && common::blankLengthAt(s, pos + 6) != 0) {
            pos += 6;
            while (std::size_t n = common::blankLengthAt(s, pos)) pos += n;
            if (pos == s.size()) return malformed("nothing after export", statement);
        }

        const std::size_t nameStart = pos;
        while (pos < s.size() && s[pos] != '=' && s[pos] != ':') {
            if (!nameBytes[byteAt(s, pos)]) return malformed("unexpected byte in name", pos);
            ++pos;
        }
        // Name characters running to the end of the text assign nothing.
        if (pos == s.size()) break;
        std::string name(common::trimTrailingSpace(s.substr(nameStart, pos - nameStart)));
        ++pos;
        while (std::size_t n = common::blankLengthAt(s, pos)) pos += n;

        std::string value;
        if (pos < s.size() && (s[pos] == '"' || s[pos] == '\'')) {
            const char quote = s[pos];
            std::size_t close = pos + 1;
            for (;; ++close) {
                close = s.find(quote, close);
                if (close == npos) return malformed("unterminated quoted value", pos);
                // Only the byte before counts: after "\\" the quote still
                // does not close, so a quoted value can never end in a backslash.
                if (s[close - 1] != '\\') break;
            }
            const std::string_view raw = s.substr(pos + 1, close - pos - 1);
            value = quote == '"' ? expandReferences(unescape(raw), values) : std::string(raw);
            pos = close + 1;
        } else {
            std::size_t end = s.find_first_of("\n\r", pos);
            if (end == npos) end = s.size();
            const std::string decoded = common::toValidUtf8(s.substr(pos, end - pos));
            value = expandReferences(common::trimBlanks(dropInlineComment(decoded)), values);
            pos = end;
        }
        values.insert_or_assign(std::move(name), std::move(value));
    }
    return values;
}

void applyDotenv(const DotenvMap& values) {
    // Presence comes from the listing of entries, so a variable holding the
    // empty text (or an entry with no "=" at all) counts and is left alone.
    std::set<std::string, std::less<>> present;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        present.emplace(text.substr(0, text.find('=')));
    }
    for (const auto& [name, value] : values) {
        if (name.empty() || name.find('\0') != npos || name.find('=') != npos) continue;
        if (value.find('\0') != npos) continue;
        if (present.contains(name)) continue;
        (void)::setenv(name.c_str(), value.c_str(), 1);
    }
}

bool loadDotenv(const std::string& path) {
    auto text = readWholeFile(path);
    if (!text) return false;
    auto values = parseDotenv(*text);
    if (!values) return false;
    applyDotenv(*values);
    return true;
}

}  // namespace app
