// The request a handler receives and the reply it gives back. Plain data:
// the server fills a request (header, whole body or why the body could not
// be had) and frames the reply (status line, Date, Content-Length, keep-alive).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/limits.hpp"
#include "common/metrics.hpp"

namespace net {

class TlsContextStore;
class TokenSet;
class SourceAllowList;

struct HttpRequest {
    std::string method;                                        // as sent, e.g. "POST"
    std::string target;                                        // request-target as sent
    unsigned version = 11;                                     // 10 or 11 (10 * major + minor)
    std::vector<std::pair<std::string, std::string>> headers;  // names as sent, in order
    std::string body;                                          // the whole body when it was read completely
    // Why the body could not be read whole: the connection broke, it ended
    // before its Content-Length ("unexpected EOF"), a malformed chunk, the
    // read time limit passed, or the body limit was passed.
    std::optional<std::string> bodyError;
    bool bodyTooLarge = false;  // then bodyError is "http: request body too large"
    std::string remote;         // the peer's address, e.g. "127.0.0.1:40000"
    // When the header was read: the write timeout, and so the time left to
    // answer, counts from here, not from the handler's start. Unset (epoch)
    // for a request not read by the server.
    std::chrono::steady_clock::time_point receivedAt{};
};

struct HttpResponse {
    unsigned status = 200;
    // Written in this order, ahead of the server's Date and Content-Length
    // (give them sorted by name to read like other Go-style servers).
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool close = false;  // close the connection after this reply
};

using HttpHandler = std::function<boost::asio::awaitable<HttpResponse>(HttpRequest&)>;

struct HttpServerOptions {
    // Reading header and body; from the header read to the reply written;
    // between requests on a kept-alive connection.
    std::chrono::milliseconds readTimeout = common::limits::httpReadTimeout;
    std::chrono::milliseconds writeTimeout = common::limits::httpWriteTimeout;
    std::chrono::milliseconds idleTimeout = common::limits::httpIdleTimeout;
    std::size_t maxHeaderBytes = common::limits::httpMaxHeaderBytes;
    std::size_t maxBodyBytes = common::limits::httpMaxBodyBytes;
    // A numeric IPv4 or IPv6 address to listen on; empty: every local address.
    std::string bindAddress;
    // When set, every reply written counts by its status, and every request
    // body read whole counts its bytes.
    common::StatusCounter* replyCounter = nullptr;
    common::Counter* bodyBytesCounter = nullptr;

    // Ingress checks, each off when unset. Peers outside `allowedSources`
    // are closed at accept; with `tls` the port speaks HTTPS only; with
    // `tokens` every request needs an accepted Authorization field (else 401
    // naming `authRealm`, before its body is read); with `decodeContent` a
    // gzip or deflate body is handed over decoded (415 for other codings).
    std::shared_ptr<const SourceAllowList> allowedSources;
    std::shared_ptr<TlsContextStore> tls;
    std::shared_ptr<const TokenSet> tokens;
    std::string authRealm = "telematics-receiver";
    bool decodeContent = false;
    common::Counter* sourceRefusals = nullptr;
    common::Counter* tlsHandshakeFailures = nullptr;
    common::Counter* authRefusals = nullptr;
};

}  // namespace net
