// Reply framing. The Date text is cached per thread and second, since
// gmtime_r and formatting would otherwise cost more than the rest of a small
// reply.
#include "net/http_wire.hpp"

#include <boost/beast/core/string.hpp>

#include <charconv>
#include <cstdio>

namespace net {

namespace {

// A header line with line breaks turned into spaces and surrounding blanks
// trimmed, so no handler text can split the reply.
void appendHeader(std::string& out, std::string_view name, std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    out.append(name);
    out.append(": ");
    // Each CR or LF becomes its own space, so "a\r\nb" is written with two spaces between the
    // letters. The name gets no such treatment; appendResponse checks it before calling.
    for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
    out.append("\r\n");
}

void appendNumber(std::string& out, std::size_t n) {
    // The largest 64-bit value has 20 digits, so the conversion always fits and its error code
    // needs no check. to_chars writes no terminator, hence the append up to res.ptr.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, res.ptr);
}

void appendStatusLine(std::string& out, unsigned version, unsigned status) {
    out.append(version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ");
    std::string_view text = statusText(status);
    // The zeros go out before the number: 7 becomes "007" and 42 becomes "042".
    if (status < 100) out.append(status < 10 ? "00" : "0");  // Go pads the code to three digits
    appendNumber(out, status);
    out.push_back(' ');
    // A code without a known text still gets a reason: 299 gives "299 status code 299".
    if (text.empty()) {
        out.append("status code ");
        appendNumber(out, status);
    } else {
        out.append(text);
    }
    out.append("\r\n");
}

// Replies with these codes end at the blank line after the header. Body bytes sent after it would
// be read as the start of the next reply on a persistent connection.
bool bodyAllowedForStatus(unsigned status) {
    return !((status >= 100 && status <= 199) || status == 204 || status == 304);
}

struct DateCache {
    // Matches no ordinary clock reading, so the first call on a thread formats the text.
    std::time_t second = -1;
    std::string text;
};

// The reference is to this thread's own cache, so no lock is needed, but a later call on the same
// thread may change the text behind it. Copy it at once, as appendResponse does.
const std::string& currentHttpDate() {
    thread_local DateCache cache;
    std::time_t now = std::time(nullptr);
    if (now != cache.second) {
        // The text is set before the second: if formatting throws, the old second stays and the
        // next call tries again.
        cache.text = formatHttpDate(now);
        cache.second = now;
    }
    return cache.text;
}

}  // namespace

// Everything outside this set is refused, including space, colon, control bytes and bytes above
// 0x7f.
bool isTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '!':
        case '#':
        case '$':
        case '%':
        case '&':
        case '\'':
        case '*':
        case '+':
        case '-':
        case '.':
        case '^':
        case '_':
        case '`':
        case '|':
        case '~':
            return true;
        default:
            return false;
    }
}

// "X-Id" passes; "X Id", "X:" and the empty name fail.
bool validFieldName(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name)
        if (!isTokenChar(c)) return false;
    return true;
}

// Gives an empty view for an unlisted code, which appendStatusLine tests for. The views point at
// string literals and so stay valid for the whole run.
std::string_view statusText(unsigned status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non-Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Request Entity Too Large";
        case 414:
            return "Request URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Requested Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 425:
            return "Too Early";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return {};
    }
}

// Takes the names from fixed English tables, so the process locale cannot change them. A time of 0
// gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string formatHttpDate(std::time_t t) {
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm tmv {};
    // Fills the caller's struct instead of a shared static one, so threads can format at the same
    // time. tm_mon counts from 0, as the table does, and tm_year from 1900.
    gmtime_r(&t, &tmv);
    char buf[40];
    int n = std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tmv.tm_wday], tmv.tm_mday,
                          months[tmv.tm_mon], tmv.tm_year + 1900, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
    return std::string(buf, static_cast<std::size_t>(n));
}

// Compares whole list items without regard to case: "keep-alive, Close" has the token "close", but
// "closed" does not. An empty value has no tokens.
bool headerHasToken(std::string_view value, std::string_view token) {
    while (!value.empty()) {
        std::size_t comma = value.find(',');
        // Without a comma the count is npos, and substr takes all that is left.
        std::string_view item = value.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (boost::beast::iequals(item, token)) return true;
        // Must come before the remove_prefix below: npos + 1 wraps to 0, so nothing would be
        // removed and the loop would never end.
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

// Appends to `out`, keeping what it already holds. The return value tells the caller whether to
// close the connection after sending, and agrees with the Connection header written.
bool appendResponse(std::string& out, const HttpResponse& response, const ReplyFraming& framing, bool mustClose) {
    const bool isHead = framing.head;
    const bool bodyAllowed = bodyAllowedForStatus(response.status);

    // The headers are scanned once before anything is written, because the length and connection
    // choices depend on all of them.
    bool hasLength = false, hasDate = false, hasConnection = false, connectionClose = false;
    for (const auto& [name, value] : response.headers) {
        // A handler's own length is kept as given, so a HEAD reply can state the size of a body it
        // does not carry.
        if (boost::beast::iequals(name, "Content-Length")) hasLength = true;
        else if (boost::beast::iequals(name, "Date"))
            hasDate = true;
        else if (boost::beast::iequals(name, "Connection")) {
            hasConnection = true;
            if (headerHasToken(value, "close")) connectionClose = true;
        }
    }

    // An empty HEAD reply gets no length: the handler may have left the body
    // out because the method was HEAD, so 0 could be wrong.
    const bool addLength = !hasLength && bodyAllowed && (!isHead || !response.body.empty());

    bool close = mustClose || response.close || connectionClose;
    std::string_view connection;
    // An HTTP/1.0 client that asked to keep the connection must be told so, unless the handler
    // wrote a Connection header itself. This test comes first because the version test below would
    // otherwise close every HTTP/1.0 connection.
    if (framing.wantsKeepAlive10 && !close) {
        if (!hasConnection) connection = "keep-alive";
    } else if (framing.version < 11 || framing.wantsClose) {
        close = true;
    }
    // When closing, a handler's Connection header that does not say so is
    // replaced (HTTP/1.0 closes by default and needs none).
    const bool dropConnection = close && !connectionClose;
    // For an HTTP/1.1 request that wants a close, a handler's "Connection: upgrade" is left out
    // and "Connection: close" is written instead. If the handler already said close, its own
    // header stands and no second one is added.
    if (dropConnection) connection = framing.version >= 11 ? "close" : "";

    appendStatusLine(out, framing.version, response.status);
    for (const auto& [name, value] : response.headers) {
        // The whole header is skipped, since appendHeader cleans only the value and a line break
        // or colon in the name would change how the header is read.
        if (!validFieldName(name)) continue;
        if (dropConnection && boost::beast::iequals(name, "Connection")) continue;
        appendHeader(out, name, value);
    }
    if (!hasDate) {
        out.append("Date: ");
        out.append(currentHttpDate());
        out.append("\r\n");
    }
    if (addLength) {
        out.append("Content-Length: ");
        // "hello" gives 5, and an empty GET reply gives 0, which tells a client on a persistent
        // connection that the reply is complete.
        appendNumber(out, response.body.size());
        out.append("\r\n");
    }
    if (!connection.empty()) {
        out.append("Connection: ");
        out.append(connection);
        out.append("\r\n");
    }
    // The blank line ends the header and is needed even when no body follows.
    out.append("\r\n");
    // A HEAD reply's body has been counted in Content-Length above but is not sent.
    if (bodyAllowed && !isHead) out.append(response.body);
    return close;
}

// Builds one text for both the status line and the body: 400 with reason "bad" gives "400 Bad
// Request: bad" in each. The reason is copied unchanged, so it must hold no line breaks. No length
// is sent; the end of the connection marks the end of the body, so the caller has to close after
// sending.
std::string errorReply(unsigned status, std::string_view reason) {
    std::string text = std::to_string(status);
    text.push_back(' ');
    text.append(statusText(status));
    if (!reason.empty()) {
        text.append(": ");
        text.append(reason);
    }
    return "HTTP/1.1 " + text + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + text;
}

// Written out by hand because its body differs from its status text, while errorReply uses the
// same text for both. It has no length either, so the connection must be closed after it.
std::string unsupportedTransferEncodingReply() {
    return "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
           "Unsupported transfer encoding";
}

}  // namespace net
