// Listener, accept loop and the per-connection loop. Each connection runs as
// one coroutine on a strand of its own, so its reads, writes and watchdog
// never run at the same time. One timer per connection (the watchdog)
// enforces every deadline: the loop only moves `deadline_`, and the watchdog
// wakes at least once per shortest timeout, so moving a deadline later costs
// no timer operation. Per-connection state stays small while idle (a 1 KiB
// input buffer, no request), which is what lets thousands of idle
// connections cost little memory.
#include "net/http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include "common/output.hpp"
#include "common/tcp_keep_alive.hpp"
#include "net/content_coding.hpp"
#include "net/http_listen.hpp"
#include "net/http_request_parser.hpp"
#include "net/http_routing.hpp"
#include "net/http_wire.hpp"
#include "net/log_throttle.hpp"
#include "net/source_allow_list.hpp"
#include "net/supervised_task.hpp"
#include "net/tls_context.hpp"
#include "net/tls_credentials.hpp"
#include "net/tls_session.hpp"
#include "net/token_auth.hpp"

namespace net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::io_context::executor_type>;
using Socket = asio::basic_stream_socket<tcp, Strand>;
using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Strand>;
using Acceptor = asio::basic_socket_acceptor<tcp, Strand>;
using boost::system::error_code;

namespace {

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t initialInputBytes = 1024;    // a whole small request in one read
constexpr std::size_t bodyInputBytes = 16 * 1024;  // read size while a larger body arrives
// A large announced body is read in bigger steps: a 1 MB batch then takes a
// few reads instead of sixty (the buffer is freed once the request is done).
constexpr std::size_t largeBodyInputBytes = 256 * 1024;
constexpr std::size_t bodyInputLimit = 64 * 1024;  // room for a chunk-size line or trailers
constexpr std::size_t retainedOutputBytes = 4 * 1024;
// A body the registry answers without reading is consumed up to this size so
// the connection can be kept; a larger one closes the connection instead.
constexpr std::size_t unreadBodyAllowance = 256 * 1024;
// After an error reply, unread input is drained this long before the close,
// so the peer's kernel does not answer our reply with a reset it then loses.
constexpr std::chrono::milliseconds lingerTime(500);

// Room for one request's bytes. Only the unparsed tail is kept; a buffer
// grown for a large request is freed once that request is done.
class InputBuffer {
public:
    char* data() { return buf_.get() + begin_; }
    std::size_t size() const { return end_ - begin_; }
    bool empty() const { return begin_ == end_; }
    std::size_t capacity() const { return cap_; }
    char* space() { return buf_.get() + end_; }
    std::size_t spaceSize() const { return cap_ - end_; }
    void commit(std::size_t n) { end_ += n; }
    void clear() { begin_ = end_ = 0; }

    void consume(std::size_t n) {
        begin_ += n;
        if (begin_ == end_) begin_ = end_ = 0;
    }

    // Makes room for at least one more byte without the buffer passing
    // `limit` bytes; false when it already holds that many.
    bool makeRoom(std::size_t limit) {
        if (end_ < cap_) return true;
        if (begin_ > 0) {
            std::memmove(buf_.get(), data(), size());
            end_ -= begin_;
            begin_ = 0;
            return true;
        }
        if (cap_ >= limit) return false;
        reallocate(std::min(std::max(cap_ * 2, initialInputBytes), limit));
        return true;
    }

    void reserve(std::size_t capacity) {
        if (cap_ < capacity) reallocate(capacity);
    }

    void shrink(std::size_t keep) {
        if (empty() && cap_ > keep) {
            buf_.reset();
            cap_ = begin_ = end_ = 0;
        }
    }

private:
    void reallocate(std::size_t capacity) {
        auto fresh = std::make_unique_for_overwrite<char[]>(capacity);
        if (!empty()) std::memcpy(fresh.get(), data(), size());
        end_ = size();
        begin_ = 0;
        buf_ = std::move(fresh);
        cap_ = capacity;
    }

    std::unique_ptr<char[]> buf_;
    std::size_t cap_ = 0, begin_ = 0, end_ = 0;
};

// A timeout of zero or less means none.
Clock::time_point deadlineAfter(std::chrono::milliseconds timeout) {
    if (timeout.count() <= 0) return Clock::time_point::max();
    return Clock::now() + timeout;
}

// The status of a reply written as bytes ("HTTP/1.1 400 Bad Request...").
unsigned replyStatus(std::string_view bytes) {
    unsigned status = 0;
    if (bytes.size() >= 12)
        for (char c : bytes.substr(9, 3)) status = status * 10 + static_cast<unsigned>(c - '0');
    return status;
}

// Refusals decided from the header alone: the body is not read, so the
// connection closes after the reply.
HttpResponse unauthorizedReply(const std::string& realm) {
    HttpResponse r = plainTextReply(401, "No autorizado");
    r.headers.insert(r.headers.begin() + 1, {{"Www-Authenticate", "Bearer realm=\"" + realm + "\""},
                                             {"Www-Authenticate", "Basic realm=\"" + realm + "\", charset=\"UTF-8\""}});
    r.close = true;
    return r;
}

HttpResponse unsupportedCodingReply() {
    return plainTextReply(415, "Content-Encoding no admitido (se aceptan gzip, x-gzip, deflate e identity)");
}

// " (y 3 más)" after a throttled log line that held others back.
std::string heldBackText(std::uint64_t held) {
    return held == 0 ? std::string() : " (y " + std::to_string(held) + " más)";
}

HttpResponse expectationFailedReply() {
    HttpResponse r;
    r.status = 417;
    r.headers = {{"Connection", "close"}};
    r.close = true;
    return r;
}

class Connection;

}  // namespace

struct HttpServerCore {
    explicit HttpServerCore(asio::io_context& context) : io(context), acceptor(asio::make_strand(context)) {}

    asio::io_context& io;
    Acceptor acceptor;
    HttpHandler handler;
    HttpServerOptions options;
    std::function<void(const common::Error&)> onFatal;
    ConnectionPlacement placeConnection;
    std::string listenText;  // as an accept error names the listener, e.g. "[::]:8191"
    unsigned short port = 0;
    Clock::duration watchdogPeriod{};
    bool closed = false;  // touched only on the acceptor's strand

    // Open connections, for the shutdown path: it must reach the idle ones
    // (parked in a read on their own strands) to close them.
    std::atomic<std::size_t> openCount{0};
    std::atomic<bool> draining{false};
    LogThrottle handshakeLog, authLog, sourceLog, setupLog;
    std::mutex connectionsMutex;
    std::list<std::weak_ptr<Connection>> connections;
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(std::shared_ptr<HttpServerCore> core, Socket socket)
        : core_(std::move(core)), socket_(std::move(socket)), timer_(socket_.get_executor()) {
        if (core_->options.tls) {
            credentials_ = core_->options.tls->current();
            error_code ignored;
            socket_.non_blocking(true, ignored);  // OpenSSL reads and writes the descriptor itself
            tls_ = std::make_unique<TlsSession>(credentials_->context.native_handle(), socket_.native_handle());
        }
        // Counted once nothing more can throw: the destructor uncounts it.
        core_->openCount.fetch_add(1, std::memory_order_relaxed);
    }

    static void enlist(const std::shared_ptr<Connection>& self) {
        std::lock_guard lock(self->core_->connectionsMutex);
        self->core_->connections.push_front(self);
        self->listed_ = self->core_->connections.begin();
    }

    // On the connection's strand: a connection waiting for its next request
    // is closed; one with a request under way finishes it (its reply closes).
    void closeIfIdle() {
        if (waitingForRequest_ && !finished_) {
            error_code ignored;
            socket_.cancel(ignored);
        }
    }

    Strand strand() { return socket_.get_executor(); }

    static asio::awaitable<void> run(std::shared_ptr<Connection> self) {
        try {
            co_await self->serveRequests();
        } catch (const std::exception& e) {
            common::logLine("http: panic serving " + self->remoteText() + ": " + e.what());
        } catch (...) {
            common::logLine("http: panic serving " + self->remoteText() + ": unknown exception");
        }
        self->finish();
    }

private:
    using State = HttpRequestParser::State;

    asio::awaitable<void> serveRequests();
    asio::awaitable<bool> handshake(const std::string& peer);
    asio::awaitable<bool> readHeader(HttpRequestParser& parser, bool afterPost);
    asio::awaitable<void> readBody(HttpRequestParser& parser, HttpRequest& request, ContentDecoder* decoder);
    void decodeBody(HttpRequestParser& parser, HttpRequest& request, const ContentCodings& codings,
                    ContentDecoder& decoder);
    asio::awaitable<error_code> readSome(std::size_t limit);
    asio::awaitable<bool> writeAll(std::string_view bytes);
    asio::awaitable<void> linger();
    void closeTls();

    void setDeadline(Clock::time_point deadline);
    void armWatchdog(Clock::time_point at);
    void onWatchdog(unsigned generation);
    void finish();

    std::string remoteText();
    std::string readErrorText(const error_code& ec);

    std::shared_ptr<HttpServerCore> core_;
    Socket socket_;
    // With TLS: the generation this connection began with, and the session
    // over socket_.
    std::shared_ptr<TlsCredentials> credentials_;
    std::unique_ptr<TlsSession> tls_;
    bool rawReads_ = false;  // past the reply that closes: input is only drained
    Timer timer_;
    Clock::time_point deadline_ = Clock::time_point::max();  // of the I/O under way
    Clock::time_point watchdogAt_ = Clock::time_point::max();
    unsigned watchdogGeneration_ = 0;
    bool watchdogArmed_ = false;
    bool timedOut_ = false;  // the watchdog cancelled the I/O under way
    bool finished_ = false;
    bool waitingForRequest_ = false;  // no byte of a next request yet
    std::list<std::weak_ptr<Connection>>::iterator listed_;
    InputBuffer in_;
    std::string out_;
};

asio::awaitable<void> Connection::serveRequests() {
    const HttpServerOptions& options = core_->options;
    // The first request's time counts from the accept.
    setDeadline(deadlineAfter(options.readTimeout));
    bool afterPost = false;
    const std::string peer = remoteText();
    if (tls_ && !co_await handshake(peer)) co_return;
    for (;;) {
        // One request, from its first byte to the end of its reply. The block
        // ends its objects' lifetime (and memory) before the idle wait; a
        // coroutine of its own would cost a frame allocation per request.
        {
            HttpRequest request;
            request.remote = peer;
            HttpRequestParser parser(request, options.maxHeaderBytes, options.maxBodyBytes);
            if (!co_await readHeader(parser, afterPost)) co_return;  // closed, broken or too slow: no reply

            const Clock::time_point readDeadline = deadline_;
            request.receivedAt = Clock::now();
            const Clock::time_point writeDeadline = deadlineAfter(options.writeTimeout);
            if (parser.state() == State::BadHeader) {
                setDeadline(writeDeadline);
                if (options.replyCounter) options.replyCounter->add(replyStatus(parser.headerReply()));
                if (co_await writeAll(parser.headerReply())) co_await linger();
                co_return;
            }

            const ReplyFraming framing{request.method == "HEAD", request.version, parser.wantsKeepAlive10(),
                                       parser.wantsClose()};
            afterPost = request.method == "POST";
            bool mustClose = false;
            HttpResponse response;
            if (options.tokens && !options.tokens->accepts(request.headers)) {
                // Decided on the header alone: an unauthenticated peer's body is never read.
                response = unauthorizedReply(options.authRealm);
                mustClose = true;
                if (options.authRefusals) options.authRefusals->add();
                if (auto held = core_->authLog.admit())
                    common::logLine("http: petición sin autorización de " + peer + heldBackText(*held));
            } else if (parser.unmetExpectation()) {
                response = expectationFailedReply();
            } else if (auto routed = routeRequest(request.method, request.target, request.version)) {
                response = std::move(*routed);
                if (parser.expectsContinue()) {
                    mustClose = true;  // the client still waits to be asked for its body
                } else {
                    parser.limitBody(unreadBodyAllowance);
                    co_await readBody(parser, request, nullptr);
                }
            } else if (const std::optional<ContentCodings> codings =
                           options.decodeContent ? contentCodingsOf(request.headers) : ContentCodings{};
                       !codings) {
                response = unsupportedCodingReply();
            } else {
                auto length = parser.contentLength();
                if (parser.expectsContinue() && !(length && *length > options.maxBodyBytes)) {
                    setDeadline(std::min(readDeadline, writeDeadline));
                    if (!co_await writeAll(continueReply)) co_return;
                    setDeadline(readDeadline);
                }
                std::optional<ContentDecoder> decoder;
                if (!codings->empty()) decoder.emplace(*codings, options.maxBodyBytes);
                co_await readBody(parser, request, decoder ? &*decoder : nullptr);
                // Counted before the handler, which may let go of the body.
                if (options.bodyBytesCounter && !request.bodyError) options.bodyBytesCounter->add(request.body.size());
                if (decoder) decodeBody(parser, request, *codings, *decoder);
                // The handler's own time counts against the write deadline.
                setDeadline(writeDeadline);
                response = co_await core_->handler(request);
            }
            // Input left unread on the wire must not be taken for a next request.
            if (parser.state() != State::Complete) mustClose = true;

            if (Clock::now() >= writeDeadline) co_return;  // too late: nothing of the reply is sent
            setDeadline(writeDeadline);
            if (core_->draining.load(std::memory_order_relaxed)) response.close = true;
            out_.clear();
            const bool close = appendResponse(out_, response, framing, mustClose);
            if (options.replyCounter) options.replyCounter->add(response.status);
            if (!co_await writeAll(out_)) co_return;
            if (close) {
                if (mustClose || !in_.empty()) co_await linger();
                else if (tls_)
                    closeTls();
                co_return;
            }
        }

        // Idle: keep only small buffers; a TLS connection keeps no input
        // buffer until the next request's bytes arrive (see readSome).
        if (out_.capacity() > retainedOutputBytes) std::string().swap(out_);
        in_.shrink(tls_ ? 0 : initialInputBytes);
        if (in_.empty()) {
            if (core_->draining.load(std::memory_order_relaxed)) co_return;
            setDeadline(deadlineAfter(options.idleTimeout));
            waitingForRequest_ = true;
            error_code ec = co_await readSome(initialInputBytes);
            waitingForRequest_ = false;
            if (ec) co_return;
        }
        // A kept-alive connection's time counts from the next request's first bytes.
        setDeadline(deadlineAfter(options.readTimeout));
    }
}

asio::awaitable<bool> Connection::handshake(const std::string& peer) {
    // Bounded by the first request's read deadline, already set; a drain
    // closes a connection still in its handshake like an idle one.
    waitingForRequest_ = true;
    const TlsSession::Step done = co_await untilDone(socket_, [this] { return tls_->handshake(); });
    const error_code ec = done.error;
    waitingForRequest_ = false;
    if (!ec) co_return true;
    if (ec == asio::error::operation_aborted && !timedOut_) co_return false;  // the drain closed it
    if (core_->options.tlsHandshakeFailures) core_->options.tlsHandshakeFailures->add();
    if (auto held = core_->handshakeLog.admit()) {
        std::string reason = timedOut_ ? "i/o timeout" : ec == asio::error::eof ? "EOF" : ec.message();
        common::logLine("http: TLS handshake error from " + peer + ": " + reason + heldBackText(*held));
    }
    co_return false;
}

asio::awaitable<bool> Connection::readHeader(HttpRequestParser& parser, bool afterPost) {
    // Old clients add a line end after a POST body; Go skips up to four.
    std::size_t strayLineEnds = afterPost ? 4 : 0;
    bool started = !in_.empty();
    for (;;) {
        while (strayLineEnds > 0 && !in_.empty() && (*in_.data() == '\r' || *in_.data() == '\n')) {
            in_.consume(1);
            --strayLineEnds;
        }
        if (!in_.empty()) {
            strayLineEnds = 0;  // the request has begun: its bytes are the parser's
            in_.consume(parser.put(in_.data(), in_.size()));
            if (parser.state() != State::Header) co_return true;
            started = true;
        }
        if (!started && core_->draining.load(std::memory_order_relaxed)) co_return false;
        waitingForRequest_ = !started;
        // One byte past the limit tells a block over it from one still arriving.
        error_code ec = co_await readSome(core_->options.maxHeaderBytes + 1);
        waitingForRequest_ = false;
        if (ec) co_return false;
    }
}

asio::awaitable<void> Connection::readBody(HttpRequestParser& parser, HttpRequest& request, ContentDecoder* decoder) {
    if (parser.state() != State::Body) co_return;
    auto length = parser.contentLength();
    if (!length || *length > in_.size())
        in_.reserve(length && *length - in_.size() >= largeBodyInputBytes ? largeBodyInputBytes : bodyInputBytes);
    std::size_t counted = 0;  // body bytes the decoder has seen
    for (;;) {
        if (!in_.empty()) {
            in_.consume(parser.put(in_.data(), in_.size()));
            // The decoded size is counted as the body arrives, so a body
            // that inflates past the limit is refused without reading on.
            if (decoder && request.body.size() > counted) {
                auto status = decoder->feed(std::string_view(request.body).substr(counted));
                counted = request.body.size();
                if (status == ContentDecoder::Status::tooLarge) {
                    request.bodyTooLarge = true;
                    parser.failBody("http: request body too large");
                } else if (status == ContentDecoder::Status::corrupt) {
                    parser.failBody(decoder->errorText());
                }
            }
            if (parser.state() != State::Body) co_return;
        }
        error_code ec = co_await readSome(bodyInputLimit);
        if (ec == asio::error::no_buffer_space) {
            parser.failBody("malformed chunked encoding");  // a chunk line or trailer without end
            co_return;
        }
        if (ec) {
            parser.failBody(readErrorText(ec));
            co_return;
        }
    }
}

// The whole body is in; a decoded body replaces the encoded one. A stream
// that stops short is a read error like a body cut short.
void Connection::decodeBody(HttpRequestParser& parser, HttpRequest& request, const ContentCodings& codings,
                            ContentDecoder& decoder) {
    if (parser.state() != State::Complete || request.body.empty()) return;
    if (decoder.finish() != ContentDecoder::Status::done) {
        request.bodyError = decoder.errorText();
        return;
    }
    std::string decoded = inflateKnownSize(codings, request.body, decoder.decodedSize());
    std::string().swap(request.body);  // before the decoded body is used: both may be large
    request.body = std::move(decoded);
}

asio::awaitable<error_code> Connection::readSome(std::size_t limit) {
    if (Clock::now() >= deadline_) co_return asio::error::timed_out;
    error_code ec;
    // A TLS connection without input buffer (a new or an idle one) waits for
    // bytes before it takes one: idle connections then cost only their state,
    // and OpenSSL is not asked for a record that has not come. Bytes it
    // already holds are read at once. A plain connection reads at once: a
    // read that finds nothing costs less than a wait.
    if (in_.capacity() == 0 && tls_ && !rawReads_ && !tls_->pending()) {
        std::tie(ec) = co_await socket_.async_wait(tcp::socket::wait_read, useTuple);
        if (ec == asio::error::operation_aborted && timedOut_) ec = asio::error::timed_out;
        if (ec) co_return ec;
    }
    if (!in_.makeRoom(limit)) co_return asio::error::no_buffer_space;
    std::size_t n = 0;
    if (tls_ && !rawReads_) {
        const TlsSession::Step done =
            co_await untilDone(socket_, [this] { return tls_->read(in_.space(), in_.spaceSize()); });
        ec = done.error;
        n = done.bytes;
    } else {
        std::tie(ec, n) = co_await socket_.async_read_some(asio::buffer(in_.space(), in_.spaceSize()), useTuple);
    }
    in_.commit(n);
    if (ec == asio::error::operation_aborted && timedOut_) ec = asio::error::timed_out;
    co_return ec;
}

asio::awaitable<bool> Connection::writeAll(std::string_view bytes) {
    if (Clock::now() >= deadline_) co_return false;
    if (!tls_) {
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), useTuple);
        co_return !ec;
    }
    while (!bytes.empty()) {
        const TlsSession::Step done =
            co_await untilDone(socket_, [this, bytes] { return tls_->write(bytes.data(), bytes.size()); });
        if (done.error) co_return false;
        bytes.remove_prefix(done.bytes);
    }
    co_return true;
}

// A TLS peer told of the close by close_notify reads the end of the reply as
// an end, not as a cut connection (OpenSSL 3 clients report the latter as an
// error). As Go's server does, the peer's own close_notify is not awaited.
void Connection::closeTls() { tls_->shutdown(); }

asio::awaitable<void> Connection::linger() {
    // What still arrives is thrown away unread, so with TLS it is not
    // decrypted either.
    rawReads_ = true;
    // The refusal before the end is a whole reply to a TLS peer too.
    if (tls_) closeTls();
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    setDeadline(Clock::now() + lingerTime);
    for (;;) {
        in_.clear();
        if (co_await readSome(initialInputBytes)) co_return;
    }
}

void Connection::setDeadline(Clock::time_point deadline) {
    deadline_ = deadline;
    timedOut_ = false;
    if (!watchdogArmed_ || deadline < watchdogAt_) {
        Clock::time_point soon = Clock::now() + core_->watchdogPeriod;
        armWatchdog(std::min(deadline, soon));
    }
}

void Connection::armWatchdog(Clock::time_point at) {
    watchdogAt_ = at;
    watchdogArmed_ = true;
    unsigned generation = ++watchdogGeneration_;
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this(), generation](const error_code& ec) {
        if (!ec) self->onWatchdog(generation);
    });
}

void Connection::onWatchdog(unsigned generation) {
    if (finished_ || generation != watchdogGeneration_) return;  // a wait replaced by a newer one
    watchdogArmed_ = false;
    const Clock::time_point now = Clock::now();
    if (now >= deadline_) {
        timedOut_ = true;
        error_code ignored;
        socket_.cancel(ignored);
        return;  // the loop sets the next deadline, which arms the watchdog again
    }
    armWatchdog(std::min(deadline_, now + core_->watchdogPeriod));
}

void Connection::finish() {
    finished_ = true;
    timer_.cancel();
    error_code ignored;
    socket_.close(ignored);
    {
        std::lock_guard lock(core_->connectionsMutex);
        core_->connections.erase(listed_);
    }
    core_->openCount.fetch_sub(1, std::memory_order_relaxed);
}

std::string Connection::remoteText() {
    error_code ec;
    auto remote = socket_.remote_endpoint(ec);
    return ec ? std::string("unknown address") : endpointText(remote);
}

// The body read errors as Go's body reader words them.
std::string Connection::readErrorText(const error_code& ec) {
    if (ec == asio::error::eof) return "unexpected EOF";
    error_code ignored;
    std::string text = "read tcp " + endpointText(socket_.local_endpoint(ignored)) + "->" + remoteText() + ": ";
    if (ec == asio::error::timed_out) return text + "i/o timeout";
    return text + osErrorText(ec);
}

std::string acceptErrorText(const HttpServerCore& core, const error_code& ec) {
    return "accept tcp " + core.listenText + ": accept4: " + osErrorText(ec);
}

// As Go sets up an accepted connection: no Nagle delay, and TCP keep-alive
// probes after 15 s of silence so a vanished peer is noticed.
void configureAccepted(Socket& socket) {
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    common::enableTcpKeepAlive(socket.native_handle());
}

asio::awaitable<void> acceptLoop(std::shared_ptr<HttpServerCore> core) {
    std::chrono::milliseconds delay{0};
    for (;;) {
        Strand strand = asio::make_strand(core->placeConnection ? core->placeConnection() : core->io);
        auto [ec, socket] = co_await core->acceptor.async_accept(strand, useTuple);
        if (core->closed) co_return;
        if (ec) {
            if (isTemporaryAcceptError(ec)) {
                delay = nextAcceptDelay(delay);
                common::logLine("http: Accept error: " + acceptErrorText(*core, ec) + "; retrying in " +
                                durationText(delay));
                Timer pause(core->acceptor.get_executor(), delay);
                co_await pause.async_wait(useTuple);
                if (core->closed) co_return;
                continue;
            }
            if (core->onFatal) core->onFatal(common::makeError(acceptErrorText(*core, ec)));
            co_return;
        }
        delay = std::chrono::milliseconds(0);
        if (const auto& allowed = core->options.allowedSources) {
            error_code remoteError;
            const tcp::endpoint remote = socket.remote_endpoint(remoteError);
            if (remoteError || !allowed->allows(remote.address())) {
                // Closed before a byte is read or written.
                if (core->options.sourceRefusals) core->options.sourceRefusals->add();
                if (auto held = core->sourceLog.admit())
                    common::logLine("http: conexión de " +
                                    (remoteError ? std::string("dirección desconocida") : endpointText(remote)) +
                                    " rechazada: origen no permitido" + heldBackText(*held));
                socket.close(remoteError);
                continue;
            }
        }
        configureAccepted(socket);
        std::shared_ptr<Connection> connection;
        try {
            connection = std::make_shared<Connection>(core, std::move(socket));
        } catch (const std::bad_alloc&) {
            // Out of memory for one more connection (OpenSSL's session, say):
            // this one is closed, the listener goes on.
            if (auto held = core->setupLog.admit())
                common::logLine("http: Accept error: accept tcp " + core->listenText +
                                ": no memory for the connection" + heldBackText(*held));
            continue;
        }
        Connection::enlist(connection);
        asio::co_spawn(strand, Connection::run(std::move(connection)), asio::detached);
    }
}

}  // namespace

HttpServer::HttpServer(std::shared_ptr<HttpServerCore> core) : core_(std::move(core)) {}

HttpServer::~HttpServer() = default;

unsigned short HttpServer::port() const { return core_->port; }

void HttpServer::close() {
    asio::post(core_->acceptor.get_executor(), [core = core_] {
        core->closed = true;
        error_code ignored;
        core->acceptor.close(ignored);
    });
}

std::size_t HttpServer::openConnections() const { return core_->openCount.load(std::memory_order_relaxed); }

asio::awaitable<std::size_t> HttpServer::drain(Clock::time_point deadline) {
    core_->draining = true;
    close();
    std::vector<std::shared_ptr<Connection>> open;
    {
        std::lock_guard lock(core_->connectionsMutex);
        for (auto& weak : core_->connections)
            if (auto c = weak.lock()) open.push_back(std::move(c));
    }
    for (auto& c : open) asio::post(c->strand(), [c] { c->closeIfIdle(); });
    open.clear();
    // Connections end on their own strands; a short poll is simpler than a
    // completion shared by all of them, and this runs once per process.
    asio::steady_timer pause(co_await asio::this_coro::executor);
    while (openConnections() > 0 && Clock::now() < deadline) {
        pause.expires_after(std::min<Clock::duration>(std::chrono::milliseconds(10), deadline - Clock::now()));
        co_await pause.async_wait(useTuple);
    }
    co_return openConnections();
}

common::Result<unsigned short> checkListenSettings(std::string_view port, const std::string& bindAddress) {
    auto portNumber = resolveListenPort(port);
    if (!portNumber) return portNumber.error();
    error_code ec;
    if (!bindAddress.empty()) (void)asio::ip::make_address(bindAddress, ec);
    if (ec) return common::makeError("listen tcp " + bindAddress + ": invalid address");
    return *portNumber;
}

common::Result<std::shared_ptr<HttpServer>> startHttpServer(boost::asio::io_context& io, std::string_view port,
                                                            HttpHandler handler, HttpServerOptions options,
                                                            std::function<void(const common::Error&)> onFatal,
                                                            ConnectionPlacement placeConnection) {
    auto portNumber = checkListenSettings(port, options.bindAddress);
    if (!portNumber) return portNumber.error();
    const std::string failed = "listen tcp :" + std::to_string(*portNumber) + ": ";

    auto core = std::make_shared<HttpServerCore>(io);
    Acceptor& acceptor = core->acceptor;
    error_code ec;
    std::optional<asio::ip::address> bindTo;
    if (!options.bindAddress.empty()) bindTo = asio::ip::make_address(options.bindAddress, ec);
    bool v6 = !bindTo || bindTo->is_v6();
    acceptor.open(v6 ? tcp::v6() : tcp::v4(), ec);
    if (ec == asio::error::address_family_not_supported && !bindTo) {
        v6 = false;
        ec.clear();
        acceptor.open(tcp::v4(), ec);
    }
    if (ec) return common::makeError(failed + "socket: " + osErrorText(ec));
    if (v6 && !bindTo) acceptor.set_option(asio::ip::v6_only(false), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (ec) return common::makeError(failed + "setsockopt: " + osErrorText(ec));
    acceptor.bind(bindTo ? tcp::endpoint(*bindTo, *portNumber) : tcp::endpoint(v6 ? tcp::v6() : tcp::v4(), *portNumber),
                  ec);
    if (ec) return common::makeError(failed + "bind: " + osErrorText(ec));
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return common::makeError(failed + "listen: " + osErrorText(ec));
    tcp::endpoint local = acceptor.local_endpoint(ec);
    if (ec) return common::makeError(failed + "getsockname: " + osErrorText(ec));

    core->port = local.port();
    core->listenText = bindTo ? endpointText(local) : (v6 ? "[::]:" : "0.0.0.0:") + std::to_string(core->port);
    core->handler = std::move(handler);
    core->options = options;
    core->onFatal = std::move(onFatal);
    core->placeConnection = std::move(placeConnection);
    // The watchdog wakes at least once per shortest timeout (see Connection).
    auto period = std::chrono::milliseconds::max();
    for (auto t : {options.readTimeout, options.writeTimeout, options.idleTimeout})
        if (t.count() > 0) period = std::min(period, t);
    core->watchdogPeriod = period == std::chrono::milliseconds::max() ? std::chrono::minutes(1) : period;

    spawnSupervised(core->acceptor.get_executor(), acceptLoop(core), "servidor HTTP");
    return std::make_shared<HttpServer>(std::move(core));
}

}  // namespace net
