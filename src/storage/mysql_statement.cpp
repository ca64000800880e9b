// The blocking side of a MySQL connection: ping, text queries, prepared
// statements (kept for the recurring shapes or closed at once), and
// how a failure is classified for the pool's rules.
#include <errmsg.h>
#include <mysqld_error.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>

#include "storage/mysql_errors.hpp"
#include "storage/mysql_session.hpp"

namespace storage {

namespace {

// Statement texts kept per connection: the full-chunk shape and the few
// others a sender's batches recur in.
constexpr std::size_t keptStatements = 4;

}  // namespace

MysqlConnection::MysqlConnection(MYSQL* m, bool nonBlocking, std::size_t maxPacket, ServerSession session)
    : m_(m), nonBlocking_(nonBlocking), maxPacket_(maxPacket), session_(std::move(session)) {
    const my_socket fd = mysql_get_socket(m_);
    if (fd >= 0) ownFd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

MysqlConnection::~MysqlConnection() {
    watch_.drop();  // before the socket closes
    if (ownFd_ >= 0) ::close(ownFd_);
    for (auto& [text, stmt] : kept_) mysql_stmt_close(stmt);
    if (asyncStmt_) mysql_stmt_close(asyncStmt_);
    mysql_close(m_);
}

bool MysqlConnection::peerClosed() {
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

unsigned MysqlConnection::serverStatus() const {
    unsigned status = 0;
    (void)mariadb_get_infov(m_, MARIADB_CONNECTION_SERVER_STATUS, &status);
    return status;
}

std::optional<bool> MysqlConnection::inTransaction() const {
    unsigned status = 0;
    if (mariadb_get_infov(m_, MARIADB_CONNECTION_SERVER_STATUS, &status) != 0) return std::nullopt;
    return (status & SERVER_STATUS_IN_TRANS) != 0;
}

// Autocommit is turned off once per session, and the session keeps it: every
// later transaction on it opens with its first INSERT instead of a START
// TRANSACTION of its own. Nothing commits without the store's COMMIT, and a
// connection cut before it leaves nothing behind, exactly as with an
// explicit START TRANSACTION.
Outcome MysqlConnection::begin() {
    const unsigned status = serverStatus();
    assert((status & SERVER_STATUS_IN_TRANS) == 0 && "a transaction was left open on a pooled connection");
    if ((status & SERVER_STATUS_AUTOCOMMIT) == 0) return {};
    return run("SET autocommit=0");
}

Outcome MysqlConnection::autocommitOutsideTransaction() {
    const unsigned status = serverStatus();
    if ((status & SERVER_STATUS_AUTOCOMMIT) != 0 || (status & SERVER_STATUS_IN_TRANS) != 0) return {};
    return run("SET autocommit=1");
}

void MysqlConnection::setCork(bool on) {
    my_socket fd = mysql_get_socket(m_);
    int value = on ? 1 : 0;
    // Fails on a unix socket, which then sends at once as before.
    if (fd >= 0 && ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &value, sizeof value) == 0) corked_ = on;
}

Outcome MysqlConnection::ping() {
    releaseHeldBytes();
    if (mysql_ping(m_) == 0) return {};
    return failure(mysql_errno(m_), mysql_sqlstate(m_), mysql_error(m_), true);
}

Outcome MysqlConnection::exec(std::string_view query) {
    if (Outcome o = autocommitOutsideTransaction(); !o.ok()) return o;
    return run(query);
}

Outcome MysqlConnection::run(std::string_view query) {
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

Outcome MysqlConnection::queryValue(std::string_view query, std::optional<std::string>& value) {
    value.reset();
    if (Outcome o = autocommitOutsideTransaction(); !o.ok()) return o;
    releaseHeldBytes();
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

Outcome MysqlConnection::execPrepared(std::string_view query, std::span<const std::string> params) {
    if (Outcome o = autocommitOutsideTransaction(); !o.ok()) return o;
    releaseHeldBytes();
    MYSQL_STMT* stmt = mysql_stmt_init(m_);
    if (!stmt) return Outcome{Fault::failed, common::makeError("out of memory")};
    std::vector<std::string_view> views(params.begin(), params.end());
    Outcome out = runStatement(stmt, query, views, true);
    // Sends the close command, which has no reply. When even that cannot be
    // written the connection is gone, whatever the statement did.
    if (mysql_stmt_close(stmt) != 0) broken_ = true;
    return out;
}

Outcome MysqlConnection::execValues(std::string_view query, std::span<const std::string_view> params, bool keep) {
    releaseHeldBytes();
    if (keep) {
        auto it = std::find_if(kept_.begin(), kept_.end(), [&](const auto& k) { return k.first == query; });
        if (it != kept_.end()) {
            std::rotate(it, it + 1, kept_.end());
            return runStatement(kept_.back().second, query, params, false);
        }
    }
    MYSQL_STMT* stmt = mysql_stmt_init(m_);
    if (!stmt) return Outcome{Fault::failed, common::makeError("out of memory")};
    Outcome out = runStatement(stmt, query, params, true);
    // A statement that failed to prepare is not worth keeping.
    if (keep && out.fault != Fault::failed && healthy()) {
        if (kept_.size() >= keptStatements) {
            if (mysql_stmt_close(kept_.front().second) != 0) broken_ = true;
            kept_.erase(kept_.begin());
        }
        kept_.emplace_back(std::string(query), stmt);
        return out;
    }
    if (mysql_stmt_close(stmt) != 0) broken_ = true;
    return out;
}

Outcome MysqlConnection::runStatement(MYSQL_STMT* stmt, std::string_view query,
                                      std::span<const std::string_view> params, bool prepare) {
    if (prepare && mysql_stmt_prepare(stmt, query.data(), query.size()) != 0) return statementFailure(stmt, true);
    Binding binding;
    if (auto refused = bind(stmt, params, binding)) return std::move(*refused);
    std::size_t threshold = longDataThreshold(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (params[i].size() < threshold) continue;
        for (std::size_t off = 0; off < params[i].size(); off += longDataChunk) {
            std::size_t n = std::min(longDataChunk, params[i].size() - off);
            if (mysql_stmt_send_long_data(stmt, static_cast<unsigned>(i), params[i].data() + off, n) != 0)
                return statementFailure(stmt, false);
        }
    }
    // A kept statement's execute is the operation's first command.
    if (mysql_stmt_execute(stmt) != 0) return statementFailure(stmt, !prepare);
    lastInsertId_ = mysql_stmt_insert_id(stmt);
    if (mysql_stmt_field_count(stmt) > 0) {
        if (mysql_stmt_store_result(stmt) != 0) return statementFailure(stmt, false);
        mysql_stmt_free_result(stmt);
    }
    return {};
}

std::optional<Outcome> MysqlConnection::bind(MYSQL_STMT* stmt, std::span<const std::string_view> params, Binding& b) {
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

Outcome MysqlConnection::statementFailure(MYSQL_STMT* stmt, bool firstCommand) {
    return failure(mysql_stmt_errno(stmt), mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt), firstCommand);
}

Outcome MysqlConnection::connectionFailure(bool firstCommand) {
    return failure(mysql_errno(m_), mysql_sqlstate(m_), mysql_error(m_), firstCommand);
}

Outcome MysqlConnection::failure(unsigned code, const char* sqlstate, const char* message, bool firstCommand) {
    if (isServerError(code)) {
        if (serverEndsSession(code)) broken_ = true;
        return Outcome{Fault::failed, common::Error{serverErrorText(code, sqlstate, message), sqlstate}, code};
    }
    broken_ = true;
    // The library reports "gone away" when the command could not be written
    // (or the connection was already closed); "lost" once it was written and
    // the reply did not come.
    if (firstCommand && code == CR_SERVER_GONE_ERROR)
        return Outcome{Fault::unusable, common::makeError(badConnectionText)};
    return Outcome{isClientNetworkLoss(code) ? Fault::broken : Fault::failed,
                   common::makeError(clientErrorText(code, message))};
}

}  // namespace storage
