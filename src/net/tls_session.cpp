// OpenSSL's calls and their outcomes as steps. The error queue is per thread
// and shared by every connection on it, so it is emptied before each call.
#include "net/tls_session.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <new>

namespace net {

TlsSession::TlsSession(SSL_CTX* context, int fd) : ssl_(SSL_new(context)) {
    if (ssl_ == nullptr) throw std::bad_alloc();
    SSL_set_fd(ssl_, fd);
    SSL_set_accept_state(ssl_);
    // A write asked again after "want write" may come from a moved buffer
    // and may end part way.
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

// The descriptor stays open: SSL_set_fd does not pass its ownership to the session.
TlsSession::~TlsSession() { SSL_free(ssl_); }

// Must directly follow the OpenSSL call on the same thread, since SSL_get_error also reads that
// thread's error queue.
TlsSession::Step TlsSession::outcome(int ok, std::size_t bytes) {
    if (ok == 1) return {Want::nothing, bytes, {}};
    // Saved first, because the calls below may change errno.
    const int savedErrno = errno;
    switch (SSL_get_error(ssl_, ok)) {
        case SSL_ERROR_WANT_READ:
            return {Want::read, 0, {}};
        case SSL_ERROR_WANT_WRITE:
            return {Want::write, 0, {}};
        case SSL_ERROR_ZERO_RETURN:
            return {Want::nothing, 0, boost::asio::error::eof};
        case SSL_ERROR_SYSCALL:
            failed_ = true;
            // With an empty queue the socket itself tells the cause: errno still 0 means the peer
            // closed, while ECONNRESET, say, is passed on as a system error.
            if (ERR_peek_error() == 0) {
                if (savedErrno == 0) return {Want::nothing, 0, boost::asio::error::eof};
                return {Want::nothing, 0, boost::system::error_code(savedErrno, boost::system::system_category())};
            }
            break;
        default:
            failed_ = true;
            break;
    }
    // Takes the oldest queued error as the cause and drops the rest.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return {Want::nothing, 0, boost::asio::error::eof};
    return {Want::nothing, 0,
            boost::system::error_code(static_cast<int>(code), boost::asio::error::get_ssl_category())};
}

TlsSession::Step TlsSession::handshake() {
    ERR_clear_error();
    // Zeroed so that outcome() cannot take a value left by an earlier call for this one's failure.
    errno = 0;
    return outcome(SSL_do_handshake(ssl_), 0);
}

TlsSession::Step TlsSession::read(void* data, std::size_t size) {
    ERR_clear_error();
    errno = 0;
    std::size_t n = 0;
    const int ok = SSL_read_ex(ssl_, data, size, &n);
    return outcome(ok, n);
}

TlsSession::Step TlsSession::write(const void* data, std::size_t size) {
    ERR_clear_error();
    errno = 0;
    std::size_t n = 0;
    // A step may cover only part of the data: of 40000 bytes, the first can report 16384, one full
    // record, and the caller sends the rest.
    const int ok = SSL_write_ex(ssl_, data, size, &n);
    return outcome(ok, n);
}

bool TlsSession::pending() const { return SSL_has_pending(ssl_) == 1; }

void TlsSession::shutdown() {
    ERR_clear_error();
    // Before the handshake is finished SSL_shutdown would only fail, so nothing is sent. Its
    // result is ignored, as the session is not used further for data.
    if (!failed_ && SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
    ERR_clear_error();
}

}  // namespace net
