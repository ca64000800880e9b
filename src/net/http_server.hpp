// The HTTP/1.x server: listens on every local address of a TCP port, serves
// each connection in a coroutine of its own (requests one after another,
// persistent connections), enforces the read, write and idle time limits and
// the header and body limits, answers what the handler registry answers
// itself, and passes every other request to the one handler.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>

#include <functional>
#include <memory>
#include <string_view>

#include "common/error.hpp"
#include "net/http_message.hpp"

namespace net {

struct HttpServerCore;

class HttpServer {
public:
    explicit HttpServer(std::shared_ptr<HttpServerCore> core);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // The bound port (useful when listening on port "0").
    unsigned short port() const;

    // Stops accepting; connections already open are served to their end.
    void close();

    // Connections accepted and not yet closed (safe from any thread).
    std::size_t openConnections() const;

    // The shutdown path: stops accepting, closes the connections that wait
    // for a request, lets the requests under way finish with replies that
    // close their connection, and completes once no connection is left or at
    // `deadline`, giving the count still open.
    boost::asio::awaitable<std::size_t> drain(std::chrono::steady_clock::time_point deadline);

private:
    std::shared_ptr<HttpServerCore> core_;
};

// Resolves the port text (a number or a service name such as "http"), binds
// options.bindAddress or else all local addresses of that TCP port (IPv6 wildcard with v6-only off, so
// IPv4 is served too; IPv4 wildcard when IPv6 is unavailable) and listens.
// On failure the error names the operation, network, address and reason,
// e.g. "listen tcp :8191: bind: address already in use". On success the
// accept loop runs on `io` (which may be run by several threads) and this
// returns at once. A non-temporary accept failure calls onFatal with its text
// ("accept tcp [::]:8191: accept4: ...").
//
// `placeConnection`, when given, names the io_context that serves each
// accepted connection (all of its requests, timers and handler work);
// otherwise connections stay on `io`.
using ConnectionPlacement = std::function<boost::asio::io_context&()>;
[[nodiscard]] common::Result<std::shared_ptr<HttpServer>> startHttpServer(
    boost::asio::io_context& io, std::string_view port, HttpHandler handler, HttpServerOptions options,
    std::function<void(const common::Error&)> onFatal, ConnectionPlacement placeConnection = {});

// What startHttpServer checks before it opens anything: the port text and
// the bind address, with the same error texts; the port's number.
[[nodiscard]] common::Result<unsigned short> checkListenSettings(std::string_view port, const std::string& bindAddress);

}  // namespace net
