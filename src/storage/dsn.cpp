// Reading the connection string. The order of the checks matters because it
// decides which refusal a malformed string gets: the last "/" first, then the
// account and the address before it, then the options, then the database
// name, and finally the defaults for an empty network or address.
#include "storage/dsn.hpp"

#include <sys/stat.h>

#include <array>
#include <cstdint>

#include "common/text.hpp"

namespace storage {

namespace {

// Added by normalize to a tcp address that has no port. The full fallback address there spells out
// its own port, so a change here must be repeated there.
constexpr std::string_view defaultPort = "3306";

// Shared by pathUnescape and queryUnescape, which differ only in whether "+" becomes a space. The
// offending sequence goes into the error through quoteGo, so odd bytes in it stay readable.
common::Result<std::string> unescape(std::string_view s, bool plusIsSpace) {
    std::string_view bad;
    auto out = common::percentDecode(s, plusIsSpace, &bad);
    if (!out) return common::makeError("invalid URL escape " + quoteGo(bad));
    // Error is constructible from a string too, so say which side this is.
    return common::Result<std::string>(boost::system::in_place_value, std::move(*out));
}

// The parts are views into `s`, so the text behind it must outlive them. There is always at least
// one part: an empty input gives one empty part, and "a,,b" gives "a", "" and "b".
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        std::size_t at = s.find(sep);
        parts.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return parts;
        s.remove_prefix(at + 1);
    }
}

// Option values for "parseTime" (and the client's other flags).
bool readBool(std::string_view v, bool& value) {
    // Only these exact spellings count, so "tRUE" is refused. On refusal `value` keeps what it
    // had.
    if (v == "1" || v == "true" || v == "TRUE" || v == "True") {
        value = true;
        return true;
    }
    if (v == "0" || v == "false" || v == "FALSE" || v == "False") {
        value = false;
        return true;
    }
    return false;
}

// The time zone option only has to name a zone that exists; the value is
// otherwise unused because no date ever comes back from the server.
common::Result<void> checkLocation(const std::string& name) {
    // These names pass without a look at the zone files. Accepting the empty name here is also
    // what makes the name[0] test below valid.
    if (name.empty() || name == "UTC" || name == "Local") return {};
    // The name is about to be appended to a directory path, so anything that could lead out of
    // that directory is refused before the file system is asked.
    if (name.find("..") != std::string::npos || name[0] == '/' || name[0] == '\\')
        return common::makeError("time: invalid location name");
    struct stat st {};
    std::string path = "/usr/share/zoneinfo/" + name;
    // It must be a regular file: a name that is only a directory of zones, such as "Europe",
    // exists but is refused.
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return {};
    return common::makeError("unknown time zone " + name);
}

// Options are read left to right into `cfg` and the first bad one ends the reading. When a key is
// repeated, its last value wins.
common::Result<void> parseParams(DsnConfig& cfg, std::string_view params) {
    for (std::string_view option : split(params, '&')) {
        std::size_t eq = option.find('=');
        // An option without "=" is skipped silently, which also covers the empty part that split
        // returns for an empty option text.
        if (eq == std::string_view::npos) continue;
        std::string_view key = option.substr(0, eq);
        std::string_view value = option.substr(eq + 1);
        if (key == "charset") {
            // A later charset option replaces the whole earlier list instead of adding to it.
            cfg.charsets.clear();
            for (std::string_view cs : split(value, ',')) cfg.charsets.emplace_back(cs);
        } else if (key == "parseTime") {
            if (!readBool(value, cfg.parseTime)) return common::makeError("invalid bool value: " + std::string(value));
        } else if (key == "loc") {
            auto name = queryUnescape(value);
            if (!name) return name.error();
            if (auto r = checkLocation(*name); !r) return r.error();
            cfg.loc = std::move(*name);
        } else {
            // Values of session variables are decoded, their keys are not; charset and parseTime
            // values are also taken as written.
            auto v = queryUnescape(value);
            if (!v) return v.error();
            bool replaced = false;
            // A repeated key keeps its first position and takes the new value: "a=1&b=2&a=3" ends
            // as a=3, then b=2. Position matters because the variables are set in order.
            for (auto& [k, old] : cfg.sessionVars) {
                if (k == key) {
                    old = *v;
                    replaced = true;
                }
            }
            if (!replaced) cfg.sessionVars.emplace_back(std::string(key), std::move(*v));
        }
    }
    return {};
}

// The network is settled first because the default address depends on it. An empty address is an
// error for any network other than tcp and unix.
common::Result<void> normalize(DsnConfig& cfg) {
    if (cfg.net.empty()) cfg.net = "tcp";
    if (cfg.addr.empty()) {
        if (cfg.net == "tcp") {
            cfg.addr = "127.0.0.1:3306";
        } else if (cfg.net == "unix") {
            cfg.addr = "/tmp/mysql.sock";
        } else {
            return common::makeError("default addr for network '" + cfg.net + "' unknown");
        }
    } else if (cfg.net == "tcp" && !splitHostPort(cfg.addr)) {
        // Any failure to split counts as having no port, not just a missing colon: "db" becomes
        // "db:3306", and "::1", refused for too many colons, becomes "[::1]:3306".
        cfg.addr = joinHostPort(cfg.addr, defaultPort);
    }
    return {};
}

// Characters outside ASCII that do not print: controls, spaces other than
// U+0020, line and paragraph separators, format characters, private use and
// noncharacters. Unassigned code points count as printable here.
bool isPrintable(char32_t r) {
    struct Range {
        char32_t lo, hi;
    };
    // Both ends of a range are included. The last entries are not in ascending order, so the table
    // suits the linear scan below but not a binary search.
    static constexpr std::array<Range, 33> hidden{{
        {0x80, 0xA0},       {0xAD, 0xAD},        {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},
        {0x70F, 0x70F},     {0x890, 0x891},      {0x8E2, 0x8E2},     {0x1680, 0x1680},   {0x180E, 0x180E},
        {0x2000, 0x200F},   {0x2028, 0x202F},    {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
        {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
        {0x110CD, 0x110CD}, {0x13430, 0x1343F},  {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
        {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF}, {0xFFFE, 0xFFFF},   {0x1FFFE, 0x1FFFF}, {0x2FFFE, 0x2FFFF},
        {0x3FFFE, 0x3FFFF}, {0xEFFFE, 0xEFFFF},  {0xDFFFE, 0xDFFFF},
    }};
    // ASCII is settled by these two lines, which is why the table can start at 0x80.
    if (r < 0x20 || r == 0x7F) return false;
    if (r < 0x7F) return true;
    for (const auto& range : hidden)
        if (r >= range.lo && r <= range.hi) return false;
    return true;
}

}  // namespace

std::string buildDsn(const DbSettings& s) {
    std::string dsn;
    // The fixed text comes to 50 characters, so 64 plus the values fits everything in one
    // allocation.
    dsn.reserve(64 + s.user.size() + s.password.size() + s.host.size() + s.port.size() + s.name.size());
    // No value is escaped, so parseDsn's rules decide where each one ends. The fixed options must
    // not hold a "/" either, since parseDsn cuts at the last one; a zone with a slash would need
    // "%2F".
    dsn.append(s.user).append(":").append(s.password).append("@tcp(").append(s.host).append(":");
    dsn.append(s.port).append(")/").append(s.name).append("?charset=utf8mb4&parseTime=True&loc=Local");
    return dsn;
}

common::Result<std::string> pathUnescape(std::string_view s) { return unescape(s, false); }

common::Result<std::string> queryUnescape(std::string_view s) { return unescape(s, true); }

std::string quoteGo(std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < s.size();) {
        char32_t r = 0;
        std::size_t n = common::decodeUtf8At(s, i, r);
        // A length of 0 means no valid UTF-8 starts here. Just this one byte is escaped, as in
        // \xff, and decoding starts afresh at the next, so valid text after a stray byte is kept.
        if (n == 0) {
            auto byte = static_cast<unsigned char>(s[i]);
            out.append("\\x").push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 0xF]);
            ++i;
            continue;
        }
        // Must come before the isPrintable test: both characters are printable and would otherwise
        // be copied without their backslash.
        if (r == '"' || r == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(r));
        } else if (isPrintable(r)) {
            out.append(s.substr(i, n));
        } else if (r == '\a') {
            out.append("\\a");
        } else if (r == '\b') {
            out.append("\\b");
        } else if (r == '\f') {
            out.append("\\f");
        } else if (r == '\n') {
            out.append("\\n");
        } else if (r == '\r') {
            out.append("\\r");
        } else if (r == '\t') {
            out.append("\\t");
        } else if (r == '\v') {
            out.append("\\v");
        } else if (r < 0x20 || r == 0x7F) {
            // Two digits are enough because r is at most 0x7F here, which gives \x7f.
            out.append("\\x").push_back(hex[r >> 4]);
            out.push_back(hex[r & 0xF]);
        } else if (r < 0x10000) {
            out.append("\\u");
            for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(r >> shift) & 0xF]);
        } else {
            out.append("\\U");
            for (int shift = 28; shift >= 0; shift -= 4) out.push_back(hex[(r >> shift) & 0xF]);
        }
        i += n;
    }
    out.push_back('"');
    return out;
}

common::Result<HostPort> splitHostPort(std::string_view hostport) {
    std::size_t colon = hostport.rfind(':');
    if (colon == std::string_view::npos) return common::makeError("missing port in address");
    std::string_view host;
    // Where the searches for stray brackets begin. They stay 0 for a plain host, and move past the
    // opening and closing bracket once a bracketed host has used them.
    std::size_t j = 0, k = 0;
    // Index 0 exists because a colon was found. For "[::1]:3306" the closing bracket is at 4 and
    // the last colon at 5, so the host is "::1", j is 1 and k is 5.
    if (hostport[0] == '[') {
        std::size_t end = hostport.find(']');
        if (end == std::string_view::npos) return common::makeError("missing ']' in address");
        // Has to precede the look at the character after the bracket, which does not exist for
        // "[::1]".
        if (end + 1 == hostport.size()) return common::makeError("missing port in address");
        if (end + 1 != colon) {
            // "[::1]:33:06" ends up here, because its last colon is not the one right after the
            // bracket.
            if (hostport[end + 1] == ':') return common::makeError("too many colons in address");
            return common::makeError("missing port in address");
        }
        host = hostport.substr(1, end - 1);
        j = 1;
        k = end + 1;
    } else {
        host = hostport.substr(0, colon);
        if (host.find(':') != std::string_view::npos) return common::makeError("too many colons in address");
    }
    if (hostport.find('[', j) != std::string_view::npos) return common::makeError("unexpected '[' in address");
    if (hostport.find(']', k) != std::string_view::npos) return common::makeError("unexpected ']' in address");
    return HostPort{std::string(host), std::string(hostport.substr(colon + 1))};
}

std::string joinHostPort(std::string_view host, std::string_view port) {
    std::string out;
    // Without the brackets splitHostPort could not tell the host's colons from the one before the
    // port.
    if (host.find(':') != std::string_view::npos) {
        out.append("[").append(host).append("]");
    } else {
        out.append(host);
    }
    out.append(":").append(port);
    return out;
}

// Cutting at the last "/" and the last "@" lets a password hold both: in "u:p@ss/w@tcp(h:3306)/db"
// the account is "u:p@ss/w", giving user "u" and password "p@ss/w", and the rest is "tcp(h:3306)".
common::Result<DsnConfig> parseDsn(std::string_view dsn) {
    DsnConfig cfg;
    std::size_t slash = dsn.rfind('/');
    if (slash == std::string_view::npos) {
        // An empty string is not an error: it skips all the reading and gets its network and
        // address from normalize.
        if (!dsn.empty()) return common::makeError("invalid DSN: missing the slash separating the database name");
    } else {
        // With nothing before the slash, as in "/db", user and password stay empty and normalize
        // fills in the rest.
        if (slash > 0) {
            std::string_view head = dsn.substr(0, slash);
            // Account: up to the last "@"; the login name ends at its first ":".
            std::size_t at = head.rfind('@');
            std::size_t netStart = 0;
            if (at != std::string_view::npos) {
                std::string_view account = head.substr(0, at);
                std::size_t colon = account.find(':');
                if (colon != std::string_view::npos) {
                    cfg.user = std::string(account.substr(0, colon));
                    cfg.password = std::string(account.substr(colon + 1));
                } else {
                    cfg.user = std::string(account);
                }
                netStart = at + 1;
            }
            std::string_view rest = head.substr(netStart);
            std::size_t paren = rest.find('(');
            if (paren != std::string_view::npos) {
                if (rest.back() != ')') {
                    // A ")" that is not at the end usually means the last "/" was inside an
                    // option: "u:p@tcp(h:1)/db?loc=Europe/Madrid" is cut after "Europe", hence the
                    // hint about escaping.
                    if (rest.find(')', paren + 1) != std::string_view::npos)
                        return common::makeError("invalid DSN: did you forget to escape a param value?");
                    return common::makeError("invalid DSN: network address not terminated (missing closing brace)");
                }
                // Drops both parentheses: for "tcp(h:3306)" the size is 11 and paren is 3, so 6
                // characters are taken, "h:3306".
                cfg.addr = std::string(rest.substr(paren + 1, rest.size() - paren - 2));
            }
            // With no parenthesis, npos makes the whole rest the network name, and the address is
            // left to normalize.
            cfg.net = std::string(rest.substr(0, paren));
        }
        std::string_view tail = dsn.substr(slash + 1);
        std::size_t question = tail.find('?');
        if (question != std::string_view::npos) {
            if (auto r = parseParams(cfg, tail.substr(question + 1)); !r) return r.error();
        }
        std::string_view rawName = tail.substr(0, question);
        auto name = pathUnescape(rawName);
        // Quotes the name as written, before decoding, and adds only the message of the inner
        // error.
        if (!name) return common::makeError("invalid dbname " + quoteGo(rawName) + ": " + name.error().message);
        cfg.dbName = std::move(*name);
    }
    // Runs for every string that got this far, the empty one included, so a returned config has
    // both a network and an address.
    if (auto r = normalize(cfg); !r) return r.error();
    return cfg;
}

}  // namespace storage
