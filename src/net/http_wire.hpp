// The bytes the server itself writes: a handler's reply framed the way Go's
// net/http frames it (status line, the handler's headers, Date,
// Content-Length, Connection), the interim 100 Continue, and the fixed
// replies to requests that never reach a handler (400, 431, 501, 505).
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "net/http_message.hpp"

namespace net {

// What the framing of a reply depends on in its request.
struct ReplyFraming {
    bool head = false;  // a HEAD request: the body is not sent
    unsigned version = 11;
    bool wantsKeepAlive10 = false;  // HTTP/1.0 with the "keep-alive" token in Connection
    bool wantsClose = false;        // the "close" token in Connection
};

// Appends the whole reply to `out`, ready for one write. `mustClose` is set
// when the server will close after this reply whatever the request asked
// (its body could not be read whole). Returns true when the connection is
// to be closed after the reply.
bool appendResponse(std::string& out, const HttpResponse& response, const ReplyFraming& framing, bool mustClose);

// Go's reason phrase for a status code; empty for an unknown code.
std::string_view statusText(unsigned status);

// An IMF-fixdate ("Mon, 02 Jan 2006 15:04:05 GMT") for `t`.
std::string formatHttpDate(std::time_t t);

// A byte of an RFC 9110 token (header names, methods).
bool isTokenChar(char c);
// A non-empty run of token bytes.
bool validFieldName(std::string_view name);

// True when the comma-separated header value holds `token` (ASCII
// case-insensitive), as "close" in "Connection: keep-alive, close".
bool headerHasToken(std::string_view value, std::string_view token);

// A reply written straight to the connection before it is closed, with no
// Date or length: "HTTP/1.1 400 Bad Request" (and ": reason" when given),
// Content-Type text/plain; charset=utf-8, Connection: close, and the status
// text as the body.
std::string errorReply(unsigned status, std::string_view reason = {});

// The reply to a Transfer-Encoding other than a single "chunked".
std::string unsupportedTransferEncodingReply();

inline constexpr std::string_view continueReply = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace net
