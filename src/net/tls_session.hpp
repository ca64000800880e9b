// One TLS session on a connection's own socket: OpenSSL reads and writes
// the non-blocking descriptor itself, and the connection's coroutine waits
// for readiness through Asio when OpenSSL asks for it. So OpenSSL's record
// buffers are the only ones, and with SSL_MODE_RELEASE_BUFFERS an idle
// connection holds none (Asio's SSL stream keeps four 17 KiB buffers per
// connection whatever it does, about six times an idle nginx connection).
// Inside net only; one coroutine uses a session at a time.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>

using SSL_CTX = struct ssl_ctx_st;
using SSL = struct ssl_st;

namespace net {

class TlsSession {
public:
    // A server session on `fd`, which must be non-blocking.
    TlsSession(SSL_CTX* context, int fd);
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    enum class Want { nothing, read, write };
    // One attempt: done (bytes, or an error: eof when the peer closed), or
    // the readiness OpenSSL needs before the same call is made again.
    struct Step {
        Want want = Want::nothing;
        std::size_t bytes = 0;
        boost::system::error_code error;
    };

    Step handshake();
    Step read(void* data, std::size_t size);
    Step write(const void* data, std::size_t size);
    // Sends close_notify once without waiting for the peer's; nothing after
    // a fatal error, when OpenSSL must not be asked to.
    void shutdown();
    // Whether OpenSSL holds input not yet read (decrypted or not), which a
    // wait on the socket would not see.
    bool pending() const;

private:
    Step outcome(int ok, std::size_t bytes);

    SSL* ssl_;
    bool failed_ = false;  // a fatal error (SSL_ERROR_SYSCALL or SSL_ERROR_SSL) was seen
};

// Repeats `attempt` until it is done, waiting on `socket` for what it wants.
// A wait that fails (cancelled by the watchdog or a drain) ends it with that
// error.
template <class Socket, class Attempt>
boost::asio::awaitable<TlsSession::Step> untilDone(Socket& socket, Attempt attempt) {
    for (;;) {
        TlsSession::Step step = attempt();
        if (step.want == TlsSession::Want::nothing) co_return step;
        auto [ec] =
            co_await socket.async_wait(step.want == TlsSession::Want::read ? boost::asio::socket_base::wait_read
                                                                           : boost::asio::socket_base::wait_write,
                                       boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) co_return TlsSession::Step{TlsSession::Want::nothing, 0, ec};
    }
}

}  // namespace net
