// MySQL connections on Connector/C.
//
// The address is resolved here rather than in the library so that a failure
// names the operation, the address and the reason the way the network layer
// does ("dial tcp 127.0.0.1:1: connect: connection refused"); the library
// would only say "Can't connect" with an errno it does not always keep.
#include "storage/mysql_connection.hpp"

#include <mysql.h>
#include <errmsg.h>
#include <mysqld_error.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_set>

#ifndef TR_MARIADB_PLUGIN_DIR
#define TR_MARIADB_PLUGIN_DIR "/usr/lib/x86_64-linux-gnu/libmariadb3/plugin"
#endif

namespace storage {

namespace {

const char* const kInvalidConnection = "invalid connection";
const char* const kUnknownPlugin = "this authentication plugin is not supported";
// Cleartext and the dialog plugin are left out on purpose: a password must
// never travel in the clear over this unencrypted connection.
const char* const kAuthMethods = "mysql_native_password,caching_sha2_password,sha256_password,client_ed25519";
constexpr int kKeepAliveSeconds = 15;

// The errno of the last failed TCP connect on this thread, caught in the
// library's wait for the socket to become writable (the library itself
// reports EINPROGRESS instead).
thread_local int connectErrno = 0;

int waitForSocket(my_socket fd, my_bool isRead, int timeout) {
    pollfd p{fd, static_cast<short>(isRead ? POLLIN : POLLOUT), 0};
    if (timeout == 0) timeout = -1;
    int rc;
    do {
        rc = ::poll(&p, 1, timeout);
    } while (rc == -1 && errno == EINTR);
    if (rc == 0) errno = ETIMEDOUT;
    if (rc > 0 && !isRead) {
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) {
            connectErrno = err;
            errno = err;
            return -1;
        }
    }
    return rc;
}

bool isClientNetworkLoss(unsigned code) {
    return code == CR_SERVER_LOST || code == CR_SERVER_GONE_ERROR || code == CR_ERR_NET_READ ||
           code == CR_ERR_NET_WRITE || code == CR_SERVER_HANDSHAKE_ERR;
}

// Server errors after which the server ends the session itself.
bool serverEndsSession(unsigned code) {
    switch (code) {
    case ER_SERVER_SHUTDOWN:
    case ER_ABORTING_CONNECTION:
    case ER_NET_PACKET_TOO_LARGE:
    case ER_NET_READ_ERROR_FROM_PIPE:
    case ER_NET_FCNTL_ERROR:
    case ER_NET_PACKETS_OUT_OF_ORDER:
    case ER_NET_UNCOMPRESS_ERROR:
    case ER_NET_READ_ERROR:
    case ER_NET_READ_INTERRUPTED:
    case ER_NET_ERROR_ON_WRITE:
    case ER_NET_WRITE_INTERRUPTED:
    case ER_NEW_ABORTING_CONNECTION:
    case ER_CONNECTION_KILLED:
        return true;
    default:
        return false;
    }
}

// Texts for the client library's own failures, worded as this service
// reports them; anything unexpected keeps the library's message.
std::string clientErrorText(unsigned code, const char* message) {
    if (isClientNetworkLoss(code)) return kInvalidConnection;
    switch (code) {
    case CR_COMMANDS_OUT_OF_SYNC:
        return "commands out of sync. You can't run this command now";
    case CR_MALFORMED_PACKET:
        return "malformed packet";
    case CR_NET_PACKET_TOO_LARGE:
        return "packet for query is too large. Try adjusting the `Config.MaxAllowedPacket`";
    case CR_AUTH_PLUGIN_CANNOT_LOAD:
    case CR_PLUGIN_NOT_ALLOWED:
        return kUnknownPlugin;
    case CR_VERSION_ERROR:
        return "MySQL server does not support required protocol 41+";
    case CR_OUT_OF_MEMORY:
        return "out of memory";
    default:
        return message;
    }
}

// Errors that a server sends before its greeting carry no SQLSTATE; the
// library then reports "HY000", which is how they are recognised.
bool sentBeforeGreeting(unsigned code) {
    return code == ER_CON_COUNT_ERROR || code == ER_HOST_IS_BLOCKED || code == ER_HOST_NOT_PRIVILEGED;
}

// A database socket stays registered with the io_context of its last
// non-blocking statement, so that a connection that keeps working there does
// not register and unregister its socket at every statement. Every
// registration must be let go before its io_context is destroyed: a service
// added to each io_context does that on shutdown. One mutex guards every
// move between io_contexts, which is rare next to the statements.
std::mutex watchMutex;
class SocketWatch;

class WatchService final : public boost::asio::execution_context::service {
public:
    static inline boost::asio::execution_context::id id;
    explicit WatchService(boost::asio::execution_context& ctx) : service(ctx) {}
    std::unordered_set<SocketWatch*> watches;  // guarded by watchMutex

private:
    void shutdown() override;
};

class SocketWatch {
public:
    SocketWatch() = default;
    SocketWatch(const SocketWatch&) = delete;
    SocketWatch& operator=(const SocketWatch&) = delete;
    ~SocketWatch() { drop(); }

    // `fd` registered with `ioc`, moved there from wherever it was; null
    // when it cannot be. Called by the connection's only user.
    boost::asio::posix::stream_descriptor* on(boost::asio::io_context& ioc, int fd) {
        // At home the io_context is running this call, so it cannot be
        // shutting down meanwhile.
        if (home_.load(std::memory_order_acquire) == &ioc && descriptor_->native_handle() == fd)
            return &*descriptor_;
        std::lock_guard lock(watchMutex);
        dropLocked(true);
        descriptor_.emplace(ioc.get_executor());
        boost::system::error_code ec;
        descriptor_->assign(fd, ec);
        if (ec) {
            descriptor_.reset();
            return nullptr;
        }
        // Added after the descriptor's own services, so shut down before them.
        boost::asio::use_service<WatchService>(ioc).watches.insert(this);
        home_.store(&ioc, std::memory_order_release);
        return &*descriptor_;
    }

    // Lets the registration go; the socket itself stays open.
    void drop() {
        std::lock_guard lock(watchMutex);
        dropLocked(true);
    }

    const void* home() const { return home_.load(std::memory_order_acquire); }

private:
    friend class WatchService;
    void dropLocked(bool unlist) {
        auto* ioc = home_.load(std::memory_order_relaxed);
        if (!ioc) return;
        if (unlist) boost::asio::use_service<WatchService>(*ioc).watches.erase(this);
        descriptor_->release();
        descriptor_.reset();
        home_.store(nullptr, std::memory_order_release);
    }

    std::optional<boost::asio::posix::stream_descriptor> descriptor_;
    std::atomic<boost::asio::io_context*> home_{nullptr};
};

void WatchService::shutdown() {
    std::lock_guard lock(watchMutex);
    for (auto* w : watches) w->dropLocked(false);
    watches.clear();
}

// Parameters bound as strings (type 254), with the lengths they point to.
struct Binding {
    std::vector<MYSQL_BIND> binds;
    std::vector<unsigned long> lengths;
};

// Values at or over the long-data threshold travel in chunks of this size:
// each long-data packet carries the command byte, the statement id and the
// parameter number ahead of the data.
constexpr std::size_t kLongDataChunk = kMaxAllowedPacket - 1 - (1 + 4 + 2);

class MysqlConnection final : public Connection {
public:
    MysqlConnection(MYSQL* m, bool nonBlocking) : m_(m), nonBlocking_(nonBlocking) {}
    ~MysqlConnection() override {
        watch_.drop();  // before the socket closes
        mysql_close(m_);
    }
    MysqlConnection(const MysqlConnection&) = delete;
    MysqlConnection& operator=(const MysqlConnection&) = delete;

    bool peerClosed() override {
        my_socket fd = mysql_get_socket(m_);
        if (fd < 0) return true;
        char c;
        for (;;) {
            ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return !(errno == EAGAIN || errno == EWOULDBLOCK);
            return true;  // end of stream, or bytes that nobody asked for
        }
    }

    bool healthy() const override { return !broken_; }
    const void* home() const override { return watch_.home(); }

    Outcome ping() override {
        releaseHeldBytes();
        if (mysql_ping(m_) == 0) return {};
        return failure(mysql_errno(m_), mysql_sqlstate(m_), mysql_error(m_), true);
    }

    Outcome exec(std::string_view query) override {
        releaseHeldBytes();
        if (mysql_real_query(m_, query.data(), query.size()) != 0)
            return failure(mysql_errno(m_), mysql_sqlstate(m_), mysql_error(m_), true);
        for (;;) {
            if (mysql_field_count(m_) > 0) {
                MYSQL_RES* res = mysql_use_result(m_);
                if (!res) return connectionFailure(false);
                while (mysql_fetch_row(res)) {
                }
                bool failed = mysql_errno(m_) != 0;
                mysql_free_result(res);
                if (failed) return connectionFailure(false);
            }
            int more = mysql_next_result(m_);
            if (more < 0) return {};
            if (more > 0) return connectionFailure(false);
        }
    }

    Outcome queryValue(std::string_view query, std::optional<std::string>& value) override {
        releaseHeldBytes();
        value.reset();
        if (mysql_real_query(m_, query.data(), query.size()) != 0)
            return failure(mysql_errno(m_), mysql_sqlstate(m_), mysql_error(m_), true);
        if (mysql_field_count(m_) == 0) return {};
        MYSQL_RES* res = mysql_store_result(m_);
        if (!res) return connectionFailure(false);
        if (MYSQL_ROW row = mysql_fetch_row(res); row && row[0]) {
            unsigned long* lengths = mysql_fetch_lengths(res);
            value.emplace(row[0], lengths[0]);
        }
        mysql_free_result(res);
        return {};
    }

    Outcome execPrepared(std::string_view query, std::span<const std::string> params) override {
        releaseHeldBytes();
        MYSQL_STMT* stmt = mysql_stmt_init(m_);
        if (!stmt) return Outcome{Fault::failed, common::makeError("out of memory")};
        Outcome out = runStatement(stmt, query, params);
        // Sends the close command, which has no reply. When even that cannot
        // be written the connection is gone, whatever the statement did.
        if (mysql_stmt_close(stmt) != 0) broken_ = true;
        return out;
    }

    bool startExecPrepared(const boost::asio::any_io_executor& ex, std::string_view query,
                           std::span<const std::string> params, Completion done) override;

private:
    class AsyncStatement;

    // The statement close has no reply, so nothing waits for it: its bytes
    // are held back (TCP_CORK) and leave together with the connection's next
    // command, in the same order, instead of costing the server a wake-up of
    // their own. A quiet connection's kernel sends them within 200 ms.
    void holdBackBytes() { setCork(true); }
    void releaseHeldBytes() {
        if (corked_) setCork(false);
    }
    void setCork(bool on) {
        my_socket fd = mysql_get_socket(m_);
        int value = on ? 1 : 0;
        // Fails on a unix socket, which then sends at once as before.
        if (fd >= 0 && ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &value, sizeof value) == 0) corked_ = on;
    }

    Outcome runStatement(MYSQL_STMT* stmt, std::string_view query, std::span<const std::string> params) {
        if (mysql_stmt_prepare(stmt, query.data(), query.size()) != 0) return statementFailure(stmt, true);
        Binding binding;
        if (auto refused = bind(stmt, params, binding)) return std::move(*refused);
        std::size_t threshold = longDataThreshold(params.size());
        for (std::size_t i = 0; i < params.size(); ++i) {
            if (params[i].size() < threshold) continue;
            for (std::size_t off = 0; off < params[i].size(); off += kLongDataChunk) {
                std::size_t n = std::min(kLongDataChunk, params[i].size() - off);
                if (mysql_stmt_send_long_data(stmt, static_cast<unsigned>(i), params[i].data() + off, n) != 0)
                    return statementFailure(stmt, false);
            }
        }
        if (mysql_stmt_execute(stmt) != 0) return statementFailure(stmt, false);
        if (mysql_stmt_field_count(stmt) > 0) {
            if (mysql_stmt_store_result(stmt) != 0) return statementFailure(stmt, false);
            mysql_stmt_free_result(stmt);
        }
        return {};
    }

    // Binds every value as a string once the statement is prepared; an
    // outcome when that is refused.
    std::optional<Outcome> bind(MYSQL_STMT* stmt, std::span<const std::string> params, Binding& b) {
        unsigned long expected = mysql_stmt_param_count(stmt);
        if (expected != params.size()) {
            return Outcome{Fault::failed, common::makeError("sql: expected " + std::to_string(expected) +
                                                            " arguments, got " + std::to_string(params.size()))};
        }
        b.binds.assign(params.size(), MYSQL_BIND{});
        b.lengths.assign(params.size(), 0);
        for (std::size_t i = 0; i < params.size(); ++i) {
            b.lengths[i] = params[i].size();
            b.binds[i].buffer_type = MYSQL_TYPE_STRING;
            b.binds[i].buffer = const_cast<char*>(params[i].data());
            b.binds[i].buffer_length = params[i].size();
            b.binds[i].length = &b.lengths[i];
        }
        if (!b.binds.empty() && mysql_stmt_bind_param(stmt, b.binds.data()) != 0) return statementFailure(stmt, false);
        return std::nullopt;
    }

    Outcome statementFailure(MYSQL_STMT* stmt, bool firstCommand) {
        return failure(mysql_stmt_errno(stmt), mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt), firstCommand);
    }

    Outcome connectionFailure(bool firstCommand) {
        return failure(mysql_errno(m_), mysql_sqlstate(m_), mysql_error(m_), firstCommand);
    }

    // `firstCommand`: the failing call was the operation's first command, so
    // a failed write means that nothing of the operation reached the server.
    Outcome failure(unsigned code, const char* sqlstate, const char* message, bool firstCommand) {
        if (isServerError(code)) {
            if (serverEndsSession(code)) broken_ = true;
            return Outcome{Fault::failed, common::Error{serverErrorText(code, sqlstate, message), sqlstate}};
        }
        broken_ = true;
        // The library reports "gone away" when the command could not be
        // written (or the connection was already closed); "lost" once it
        // was written and the reply did not come.
        if (firstCommand && code == CR_SERVER_GONE_ERROR)
            return Outcome{Fault::unusable, common::makeError("driver: bad connection")};
        return Outcome{isClientNetworkLoss(code) ? Fault::broken : Fault::failed,
                       common::makeError(clientErrorText(code, message))};
    }

    SocketWatch watch_;
    MYSQL* m_;
    bool nonBlocking_;
    bool corked_ = false;
    bool broken_ = false;
};

// One prepared statement through the library's non-blocking calls: prepare,
// long data, execute, (results,) close. Each call either finishes or asks to
// wait for the socket; the wait is an asio wait on the io_context, and the
// library's call is continued when it ends. The same steps and failure rules
// as the blocking form.
class MysqlConnection::AsyncStatement {
public:
    static bool start(MysqlConnection& conn, const boost::asio::any_io_executor& ex, std::string_view query,
                      std::span<const std::string> params, Completion done) {
        my_socket fd = mysql_get_socket(conn.m_);
        if (!conn.nonBlocking_ || fd < 0) return false;
        auto* ioc = ioContextOf(ex);
        if (!ioc) return false;
        auto* socket = conn.watch_.on(*ioc, fd);
        if (!socket) return false;
        MYSQL_STMT* stmt = mysql_stmt_init(conn.m_);
        if (!stmt) return false;
        auto self = std::unique_ptr<AsyncStatement>(new AsyncStatement(conn, *socket, ex, query, params));
        self->stmt_ = stmt;
        self->done_ = std::move(done);
        int status = mysql_stmt_prepare_start(&self->intResult_, stmt, query.data(), query.size());
        self->inStart_ = true;
        drive(std::move(self), status);
        return true;
    }

private:
    enum class Phase { prepare, longData, execute, store, close };
    static constexpr int kFinished = -1;

    AsyncStatement(MysqlConnection& conn, boost::asio::posix::stream_descriptor& socket,
                   const boost::asio::any_io_executor& ex, std::string_view query, std::span<const std::string> params)
        : conn_(conn), socket_(socket), ex_(ex), query_(query), params_(params) {}

    // Waits while the library asks to, and moves to the next step whenever
    // a call has finished.
    static void drive(std::unique_ptr<AsyncStatement> self, int status) {
        while (status != kFinished) {
            if (status != 0) {
                wait(std::move(self), status);
                return;
            }
            status = self->next();
        }
        finish(std::move(self));
    }

    static void wait(std::unique_ptr<AsyncStatement> self, int status) {
        // No timeouts are set, so the library only ever waits for the socket.
        bool read = (status & MYSQL_WAIT_READ) != 0;
        auto type = read ? boost::asio::posix::descriptor_base::wait_read
                         : boost::asio::posix::descriptor_base::wait_write;
        int events = read ? MYSQL_WAIT_READ : MYSQL_WAIT_WRITE;
        // A reply is awaited: whatever was held back must go now.
        self->conn_.releaseHeldBytes();
        auto& socket = self->socket_;
        auto ex = self->ex_;
        self->inStart_ = false;
        // A failed wait is continued all the same: the library's own read or
        // write then meets the socket's error and reports it.
        // The socket is registered with the io_context; the caller's own
        // executor (a strand, say) runs the continuation.
        socket.async_wait(type, boost::asio::bind_executor(
                                    ex, [self = std::move(self), events](const boost::system::error_code&) mutable {
                                        int next = self->resume(events);
                                        drive(std::move(self), next);
                                    }));
    }

    int resume(int events) {
        switch (phase_) {
        case Phase::prepare:
            return mysql_stmt_prepare_cont(&intResult_, stmt_, events);
        case Phase::longData:
            return mysql_stmt_send_long_data_cont(&boolResult_, stmt_, events);
        case Phase::execute:
            return mysql_stmt_execute_cont(&intResult_, stmt_, events);
        case Phase::store:
            return mysql_stmt_store_result_cont(&intResult_, stmt_, events);
        case Phase::close:
            return mysql_stmt_close_cont(&boolResult_, stmt_, events);
        }
        return kFinished;
    }

    // The current call has finished: check it and start the next one.
    int next() {
        switch (phase_) {
        case Phase::prepare:
            if (intResult_ != 0) return fail(conn_.statementFailure(stmt_, true));
            if (auto refused = conn_.bind(stmt_, params_, binding_)) return fail(std::move(*refused));
            threshold_ = longDataThreshold(params_.size());
            return sendLongData();
        case Phase::longData:
            if (boolResult_ != 0) return fail(conn_.statementFailure(stmt_, false));
            offset_ += chunk_;
            return sendLongData();
        case Phase::execute:
            if (intResult_ != 0) return fail(conn_.statementFailure(stmt_, false));
            if (mysql_stmt_field_count(stmt_) > 0) {
                phase_ = Phase::store;
                return mysql_stmt_store_result_start(&intResult_, stmt_);
            }
            return closeStatement();
        case Phase::store:
            if (intResult_ != 0) return fail(conn_.statementFailure(stmt_, false));
            return closeStatement();
        case Phase::close:
            // The close command has no reply. When even that cannot be
            // written the connection is gone, whatever the statement did.
            if (boolResult_ != 0) conn_.broken_ = true;
            stmt_ = nullptr;
            return kFinished;
        }
        return kFinished;
    }

    // The next chunk of a long value, or the execute once none is left.
    int sendLongData() {
        for (; param_ < params_.size(); ++param_, offset_ = 0) {
            const std::string& value = params_[param_];
            if (value.size() < threshold_ || offset_ >= value.size()) continue;
            phase_ = Phase::longData;
            chunk_ = std::min(kLongDataChunk, value.size() - offset_);
            return mysql_stmt_send_long_data_start(&boolResult_, stmt_, static_cast<unsigned>(param_),
                                                   value.data() + offset_, chunk_);
        }
        phase_ = Phase::execute;
        return mysql_stmt_execute_start(&intResult_, stmt_);
    }

    int fail(Outcome outcome) {
        outcome_ = std::move(outcome);
        return closeStatement();
    }

    int closeStatement() {
        phase_ = Phase::close;
        conn_.holdBackBytes();
        return mysql_stmt_close_start(&boolResult_, stmt_);
    }

    // Everything of this statement is let go before `done` runs: the caller
    // may start the next statement on this connection from inside it.
    static void finish(std::unique_ptr<AsyncStatement> self) {
        Completion done = std::move(self->done_);
        Outcome outcome = std::move(self->outcome_);
        bool inStart = self->inStart_;
        auto ex = self->ex_;
        self.reset();
        if (inStart) {
            boost::asio::post(ex, [done = std::move(done), outcome = std::move(outcome)]() mutable {
                done(std::move(outcome));
            });
            return;
        }
        done(std::move(outcome));
    }

    MysqlConnection& conn_;
    boost::asio::posix::stream_descriptor& socket_;
    boost::asio::any_io_executor ex_;
    MYSQL_STMT* stmt_ = nullptr;
    std::string_view query_;
    std::span<const std::string> params_;
    Binding binding_;
    Phase phase_ = Phase::prepare;
    std::size_t threshold_ = 0;
    std::size_t param_ = 0;
    std::size_t offset_ = 0;
    std::size_t chunk_ = 0;
    int intResult_ = 0;
    my_bool boolResult_ = 0;
    bool inStart_ = false;
    Outcome outcome_;
    Completion done_;
};

bool MysqlConnection::startExecPrepared(const boost::asio::any_io_executor& ex, std::string_view query,
                                        std::span<const std::string> params, Completion done) {
    return AsyncStatement::start(*this, ex, query, params, std::move(done));
}

struct Attempt {
    std::unique_ptr<Connection> conn;
    common::Error error;
    bool dialFailed = false;  // the TCP (or socket) connect itself failed
};

// The errno in the library's "Can't connect ... (111)" message, for the
// cases where the wait hook did not see it (a unix socket fails at once).
int errnoFromMessage(std::string_view message) {
    std::size_t close = message.rfind(')');
    std::size_t open = message.rfind('(');
    if (close == std::string_view::npos || open == std::string_view::npos || open > close) return 0;
    int value = 0;
    auto [ptr, ec] = std::from_chars(message.data() + open + 1, message.data() + close, value);
    if (ec != std::errc() || ptr != message.data() + close) return 0;
    return value;
}

void setKeepAlivePeriod(MYSQL* m) {
    my_socket fd = mysql_get_socket(m);
    if (fd < 0) return;
    int on = 1, secs = kKeepAliveSeconds;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

common::Result<void> setupSession(MYSQL* m, const DsnConfig& cfg) {
    // The first character set that the server accepts wins.
    common::Result<void> names;
    for (const auto& cs : cfg.charsets) {
        std::string q = "SET NAMES " + cs;
        if (mysql_real_query(m, q.data(), q.size()) == 0) {
            names = {};
            break;
        }
        unsigned code = mysql_errno(m);
        names = common::Error{isServerError(code) ? serverErrorText(code, mysql_sqlstate(m), mysql_error(m))
                                                  : clientErrorText(code, mysql_error(m)),
                              isServerError(code) ? mysql_sqlstate(m) : ""};
    }
    if (!names) return names;
    if (!cfg.sessionVars.empty()) {
        std::string q = "SET ";
        bool first = true;
        for (const auto& [key, value] : cfg.sessionVars) {
            if (!first) q += ", ";
            first = false;
            q.append(key).append(" = ").append(value);
        }
        if (mysql_real_query(m, q.data(), q.size()) != 0) {
            unsigned code = mysql_errno(m);
            if (isServerError(code))
                return common::Error{serverErrorText(code, mysql_sqlstate(m), mysql_error(m)), mysql_sqlstate(m)};
            return common::makeError(clientErrorText(code, mysql_error(m)));
        }
    }
    return {};
}

// One connection attempt to one address (a numeric host and port, or a unix
// socket path when `unixPath` is set).
Attempt connectOnce(const DsnConfig& cfg, const std::string& host, unsigned port, const std::string& display,
                    const std::string* unixPath) {
    Attempt out;
    MYSQL* m = mysql_init(nullptr);
    if (!m) {
        out.error = common::makeError("out of memory");
        return out;
    }
    unsigned protocol = unixPath ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
    my_bool off = 0;
    unsigned localInfile = 0;
    unsigned long maxPacket = kMaxAllowedPacket;
    mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
    // Character set number 45 (utf8mb4_general_ci) in the handshake.
    mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &off);
    mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &off);
    mysql_optionsv(m, MYSQL_PLUGIN_DIR, TR_MARIADB_PLUGIN_DIR);
    mysql_optionsv(m, MYSQL_OPT_MAX_ALLOWED_PACKET, &maxPacket);
    mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &localInfile);
    mysql_optionsv(m, MARIADB_OPT_RESTRICTED_AUTH, kAuthMethods);
    mysql_optionsv(m, MARIADB_OPT_IO_WAIT, reinterpret_cast<void*>(&waitForSocket));

    connectErrno = 0;
    const char* db = cfg.dbName.empty() ? nullptr : cfg.dbName.c_str();
    MYSQL* ok = mysql_real_connect(m, unixPath ? nullptr : host.c_str(), cfg.user.c_str(), cfg.password.c_str(), db,
                                   unixPath ? 0 : port, unixPath ? unixPath->c_str() : nullptr, 0);
    if (!ok) {
        unsigned code = mysql_errno(m);
        std::string message = mysql_error(m);
        std::string state = mysql_sqlstate(m);
        mysql_close(m);
        if (code == CR_CONNECTION_ERROR || code == CR_CONN_HOST_ERROR || code == CR_IPSOCK_ERROR ||
            code == CR_SOCKET_CREATE_ERROR) {
            int err = connectErrno != 0 ? connectErrno : errnoFromMessage(message);
            out.dialFailed = true;
            out.error = common::makeError("dial " + cfg.net + " " + display + ": " +
                                          (code == CR_SOCKET_CREATE_ERROR ? "socket: " : "connect: ") +
                                          (err != 0 ? errnoText(err) : message));
        } else if (isServerError(code)) {
            if (state == "HY000" && sentBeforeGreeting(code)) state.clear();
            out.error = common::Error{serverErrorText(code, state, message), state};
        } else {
            out.error = common::makeError(clientErrorText(code, message.c_str()));
        }
        return out;
    }
    // Waits after the handshake go back to the library's own polling.
    mysql_optionsv(m, MARIADB_OPT_IO_WAIT, nullptr);
    if (!unixPath) setKeepAlivePeriod(m);
    if (auto r = setupSession(m, cfg); !r) {
        mysql_close(m);
        out.error = r.error();
        return out;
    }
    // Statements may also run through the library's non-blocking calls.
    bool nonBlocking = mysql_optionsv(m, MYSQL_OPT_NONBLOCK, nullptr) == 0;
    out.conn = std::make_unique<MysqlConnection>(m, nonBlocking);
    return out;
}

// The port text as a number, a service name from the services database, or
// the network layer's refusal.
common::Result<unsigned> lookupPort(const std::string& net, const std::string& port) {
    std::string_view digits = port;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    bool numeric = port.empty() || std::all_of(digits.begin(), digits.end(), [](char c) {
                       return c >= '0' && c <= '9';
                   });
    if (numeric) {
        unsigned long long value = 0;
        for (char c : digits) {
            value = value * 10 + static_cast<unsigned>(c - '0');
            if (value > 0xFFFFFFFFull) break;
        }
        if ((negative && value != 0) || value > 65535)
            return common::makeError("dial " + net + ": address " + port + ": invalid port");
        return static_cast<unsigned>(value);
    }
    std::string lower = port;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    servent entry{};
    servent* found = nullptr;
    char buf[1024];
    if (::getservbyname_r(lower.c_str(), "tcp", &entry, buf, sizeof buf, &found) == 0 && found)
        return static_cast<unsigned>(ntohs(static_cast<uint16_t>(found->s_port)));
    return common::makeError("dial " + net + ": lookup tcp/" + port + ": unknown port");
}

struct Resolved {
    std::string numeric;  // for the client library
    std::string display;  // "ip:port" as error texts show it
};

common::Result<std::vector<Resolved>> lookupHost(const std::string& net, const std::string& host, unsigned port) {
    addrinfo hints{};
    hints.ai_family = net == "tcp4" ? AF_INET : net == "tcp6" ? AF_INET6 : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
        std::string reason = (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_FAMILY) ? "no such host"
                                                                                        : ::gai_strerror(rc);
        if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
        return common::makeError("dial " + net + ": lookup " + host + ": " + reason);
    }
    // IPv4 addresses first, as the hosts file lists them: "localhost" then
    // reaches a server bound to 127.0.0.1 (the usual MariaDB set-up) at the
    // first try, and a server that is down is reported at 127.0.0.1.
    std::vector<addrinfo*> ordered;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) ordered.push_back(ai);
    std::stable_partition(ordered.begin(), ordered.end(), [](addrinfo* ai) { return ai->ai_family == AF_INET; });
    std::vector<Resolved> out;
    for (addrinfo* ai : ordered) {
        char text[NI_MAXHOST];
        if (::getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
        Resolved r{text, joinHostPort(text, std::to_string(port))};
        bool seen = false;
        for (const auto& o : out) seen = seen || o.numeric == r.numeric;
        if (!seen) out.push_back(std::move(r));
    }
    ::freeaddrinfo(res);
    if (out.empty()) return common::makeError("dial " + net + ": lookup " + host + ": no such host");
    return out;
}

common::Result<std::unique_ptr<Connection>> openConnection(const DsnConfig& cfg) {
    if (cfg.net == "unix") {
        Attempt a = connectOnce(cfg, {}, 0, cfg.addr, &cfg.addr);
        if (a.conn) return std::move(a.conn);
        return a.error;
    }
    if (cfg.net != "tcp" && cfg.net != "tcp4" && cfg.net != "tcp6")
        return common::makeError("dial " + cfg.net + ": unknown network " + cfg.net);
    auto hp = splitHostPort(cfg.addr);
    if (!hp) return common::makeError("dial " + cfg.net + ": address " + cfg.addr + ": " + hp.error().message);
    auto port = lookupPort(cfg.net, hp->port);
    if (!port) return port.error();
    auto addrs = lookupHost(cfg.net, hp->host, *port);
    if (!addrs) return addrs.error();
    // Addresses are tried in order; when all refuse, the first refusal is
    // the one reported.
    std::optional<common::Error> first;
    for (const auto& addr : *addrs) {
        Attempt a = connectOnce(cfg, addr.numeric, *port, addr.display, nullptr);
        if (a.conn) return std::move(a.conn);
        if (!a.dialFailed) return a.error;
        if (!first) first = std::move(a.error);
    }
    return *first;
}

}  // namespace

void initClientLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

Connector mysqlConnector(DsnConfig cfg) {
    initClientLibrary();
    auto shared = std::make_shared<const DsnConfig>(std::move(cfg));
    return [shared] { return openConnection(*shared); };
}

std::unique_ptr<Pool> openMysqlPool(DsnConfig cfg, PoolLimits limits, std::function<PoolTime()> clock) {
    Pool::Options options;
    options.limits = limits;
    options.clock = std::move(clock);
    options.threadStart = [] { mysql_thread_init(); };
    options.threadEnd = [] { mysql_thread_end(); };
    return std::make_unique<Pool>(mysqlConnector(std::move(cfg)), std::move(options));
}

std::string serverErrorText(unsigned code, std::string_view sqlstate, std::string_view message) {
    std::string out = "Error " + std::to_string(code);
    if (!sqlstate.empty()) out.append(" (").append(sqlstate).append(")");
    out.append(": ").append(message);
    return out;
}

bool isServerError(unsigned code) {
    return !(code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) && !(code >= CER_MIN_ERROR && code <= CER_MAX_ERROR);
}

std::string errnoText(int err) {
    char buf[256];
    std::string text = ::strerror_r(err, buf, sizeof buf);
    // "Connection refused" -> "connection refused"; acronyms stay as they are.
    if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
        std::islower(static_cast<unsigned char>(text[1])))
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

std::size_t longDataThreshold(std::size_t paramCount) {
    std::size_t t = kMaxAllowedPacket / (paramCount + 1);
    return t < 64 ? 64 : t;
}

}  // namespace storage
