// Request-target parsing, clean paths and the registry's own replies. The
// rules follow Go's net/url (request form) and ServeMux, whose behaviour
// peers of this service already rely on: which targets are refused, where a
// redirect points and what its body says.
#include "net/http_routing.hpp"

#include <cstdint>
#include <utility>

#include "common/text.hpp"

namespace net {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isAlpha(c) || isDigit(c); }

bool hasControlByte(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
    return false;
}

// Decodes %XX escapes; false when a '%' is not followed by two hex digits.
bool unescapePath(std::string_view s, std::string& out) {
    auto decoded = common::percentDecode(s, false);
    if (!decoded) return false;
    out = std::move(*decoded);
    return true;
}

// RFC 3986 unreserved characters and sub-delims: what both a host and
// userinfo may hold unescaped.
bool isUnreservedOrSubDelim(char c) {
    return isAlnum(c) || std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

// Bytes a host may hold unescaped (also brackets for IPv6, the port's colon,
// and the few extra characters that browsers send).
bool validHostChar(char c) {
    return isUnreservedOrSubDelim(c) || std::string_view(":[]<>\"").find(c) != std::string_view::npos;
}

bool validOptionalPort(std::string_view colonPort) {
    if (colonPort.empty()) return true;
    if (colonPort[0] != ':') return false;
    for (char c : colonPort.substr(1))
        if (!isDigit(c)) return false;
    return true;
}

bool validHost(std::string_view host) {
    if (!host.empty() && host[0] == '[') {
        std::size_t close = host.rfind(']');
        if (close == std::string_view::npos) return false;
        if (!validOptionalPort(host.substr(close + 1))) return false;
    } else if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
        if (!validOptionalPort(host.substr(colon))) return false;
    }
    for (std::size_t i = 0; i < host.size();) {
        char c = host[i];
        if (c == '%') {
            // In a host an escape may only stand for a non-ASCII byte, or
            // be "%25" (the percent sign of an IPv6 zone).
            if (i + 2 >= host.size() || !common::isHexDigit(host[i + 1]) || !common::isHexDigit(host[i + 2]))
                return false;
            if (common::hexDigitValue(host[i + 1]) < 8 && host.substr(i, 3) != "%25") return false;
            i += 3;
            continue;
        }
        if (static_cast<unsigned char>(c) < 0x80 && !validHostChar(c)) return false;
        ++i;
    }
    return true;
}

bool validUserinfo(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (isUnreservedOrSubDelim(c) || c == ':' || c == '@') continue;
        if (c != '%') return false;
        if (i + 2 >= s.size() || !common::isHexDigit(s[i + 1]) || !common::isHexDigit(s[i + 2])) return false;
    }
    return true;
}

bool validAuthority(std::string_view authority) {
    std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return validHost(authority);
    return validHost(authority.substr(at + 1)) && validUserinfo(authority.substr(0, at));
}

// Splits off a leading "scheme:"; an empty scheme when there is none.
// False for a target that starts with ':'.
bool splitScheme(std::string_view raw, std::string_view& scheme, std::string_view& rest) {
    for (std::size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (isAlpha(c)) continue;
        if (isDigit(c) || c == '+' || c == '-' || c == '.') {
            if (i == 0) break;
            continue;
        }
        if (c == ':') {
            if (i == 0) return false;
            scheme = raw.substr(0, i);
            rest = raw.substr(i + 1);
            return true;
        }
        break;
    }
    scheme = {};
    rest = raw;
    return true;
}

// path.Clean for a rooted path: the shortest equivalent by purely lexical
// processing.
std::string cleanRooted(std::string_view p) {
    std::string out = "/";
    std::size_t dotdot = 1;
    std::size_t r = 1;
    const std::size_t n = p.size();
    while (r < n) {
        if (p[r] == '/') {
            ++r;
        } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
            ++r;
        } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
            r += 2;
            if (out.size() > dotdot) {
                std::size_t w = out.size() - 1;
                while (w > dotdot && out[w] != '/') --w;
                out.resize(w);
            }
        } else {
            if (out.size() != 1) out.push_back('/');
            for (; r < n && p[r] != '/'; ++r) out.push_back(p[r]);
        }
    }
    return out;
}

bool pathCharNeedsEscape(char c) {
    if (isAlnum(c)) return false;
    switch (c) {
        case '-':
        case '_':
        case '.':
        case '~':
        case '$':
        case '&':
        case '+':
        case ',':
        case '/':
        case ':':
        case ';':
        case '=':
        case '@':
            return false;
        default:
            return true;
    }
}

// Non-ASCII bytes become %xx (lower-case hex), as Go does for a Location.
std::string hexEscapeNonAscii(std::string_view s) {
    return common::percentEscape(
        s, [](char c) { return static_cast<unsigned char>(c) >= 0x80; }, true);
}

std::string htmlEscape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&#34;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

HttpResponse badRequestReply() {
    HttpResponse r;
    r.status = 400;
    r.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"Connection", "close"}};
    r.body = "400 Bad Request";
    r.close = true;
    return r;
}

HttpResponse redirectReply(std::string_view method, const std::string& url) {
    HttpResponse r;
    r.status = 301;
    bool getOrHead = method == "GET" || method == "HEAD";
    if (getOrHead) r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    r.headers.emplace_back("Location", hexEscapeNonAscii(url));
    // Old user agents may not follow a bare 301, hence the short HTML body.
    if (method == "GET") r.body = "<a href=\"" + htmlEscape(url) + "\">Moved Permanently</a>.\n\n";
    return r;
}

}  // namespace

HttpResponse plainTextReply(unsigned status, std::string_view text) {
    HttpResponse r;
    r.status = status;
    r.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
    r.body.reserve(text.size() + 1);
    r.body.append(text);
    r.body.push_back('\n');
    return r;
}

std::optional<RequestTarget> parseRequestTarget(std::string_view method, std::string_view target) {
    if (hasControlByte(target)) return std::nullopt;
    if (target == "*") return RequestTarget{"*", {}};

    // A CONNECT target other than a path is an authority, an empty one
    // included (it then names no host, and no pattern fits it).
    std::string withScheme;
    std::string_view raw = target;
    if (method == "CONNECT" && (target.empty() || target.front() != '/')) {
        withScheme = "http://";
        withScheme.append(target);
        raw = withScheme;
    }

    std::string_view scheme, rest;
    if (!splitScheme(raw, scheme, rest)) return std::nullopt;

    RequestTarget parsed;
    if (rest.size() > 0 && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
        rest.remove_suffix(1);
    } else if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
        parsed.rawQuery.assign(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }

    if (rest.empty() || rest.front() != '/') {
        if (scheme.empty()) return std::nullopt;  // neither a path nor an absolute URI
        return parsed;                            // opaque: no path
    }
    if (!scheme.empty() && rest.substr(0, 2) == "//") {
        std::string_view authority = rest.substr(2);
        rest = {};
        if (std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
            rest = authority.substr(slash);
            authority = authority.substr(0, slash);
        }
        if (!validAuthority(authority)) return std::nullopt;
    }
    if (!unescapePath(rest, parsed.path)) return std::nullopt;
    return parsed;
}

std::string cleanPath(std::string_view path) {
    if (path.empty()) return "/";
    std::string rooted;
    if (path.front() != '/') {
        rooted = "/";
        rooted.append(path);
        path = rooted;
    }
    std::string clean = cleanRooted(path);
    if (path.back() == '/' && clean != "/") clean.push_back('/');
    return clean;
}

std::string escapePath(std::string_view path) { return common::percentEscape(path, pathCharNeedsEscape); }

std::optional<HttpResponse> routeRequest(std::string_view method, std::string_view target, unsigned version) {
    auto parsed = parseRequestTarget(method, target);
    if (!parsed) return badRequestReply();

    if (target == "*") {
        HttpResponse r;
        if (method == "OPTIONS") {
            r.headers = {{"Content-Length", "0"}};
            return r;
        }
        r.status = 400;
        if (version >= 11) {
            r.headers = {{"Connection", "close"}};
            r.close = true;
        }
        return r;
    }

    // CONNECT is never cleaned; an authority has no path for "/" to match.
    if (method == "CONNECT") {
        if (!parsed->path.empty() && parsed->path.front() == '/') return std::nullopt;
        return plainTextReply(404, "404 page not found");
    }

    std::string clean = cleanPath(parsed->path);
    if (clean == parsed->path) return std::nullopt;
    std::string url = escapePath(clean);
    if (!parsed->rawQuery.empty()) {
        url.push_back('?');
        url.append(parsed->rawQuery);
    }
    return redirectReply(method, url);
}

}  // namespace net
