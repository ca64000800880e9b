// One Connector/C connection as the pool uses it (internal to storage): the
// blocking statements, the non-blocking insert, and the prepared statements
// it keeps for the batch shapes that recur and for the single insert.
#pragma once

#include <mysql.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/connection.hpp"
#include "storage/mysql_connection.hpp"
#include "storage/socket_watch.hpp"

namespace storage {

// Parameters bound as strings (type 254), with the lengths they point to.
struct Binding {
    std::vector<MYSQL_BIND> binds;
    std::vector<unsigned long> lengths;
};

class MysqlConnection final : public Connection {
public:
    // `maxPacket`: the largest packet the server takes, and `session`, as
    // read at opening.
    MysqlConnection(MYSQL* m, bool nonBlocking, std::size_t maxPacket, ServerSession session = {});
    ~MysqlConnection() override;
    MysqlConnection(const MysqlConnection&) = delete;
    MysqlConnection& operator=(const MysqlConnection&) = delete;

    bool peerClosed() override;
    bool healthy() const override { return !broken_; }
    const void* home() const override { return watch_.home(); }

    Outcome ping() override;
    Outcome exec(std::string_view query) override;
    Outcome begin() override;
    Outcome commit() override { return run("COMMIT"); }
    Outcome rollback() override { return run("ROLLBACK"); }
    Outcome queryValue(std::string_view query, std::optional<std::string>& value) override;
    Outcome execPrepared(std::string_view query, std::span<const std::string> params) override;
    Outcome execValues(std::string_view query, std::span<const std::string_view> params, bool keep) override;
    std::optional<bool> inTransaction() const override;
    std::uint64_t lastInsertId() const override { return lastInsertId_; }
    std::size_t maxPacket() const override { return maxPacket_; }
    const ServerSession& serverSession() const override { return session_; }
    int socketFd() const override { return ownFd_; }
    void markBroken() override { broken_ = true; }

    bool startExecPrepared(const boost::asio::any_io_executor& ex, std::string_view query,
                           std::span<const std::string> params, Completion done) override;
    bool startInsertAndCommit(const boost::asio::any_io_executor& ex, std::string_view query,
                              std::span<const std::string_view> params, std::shared_ptr<TransactionEnd> end,
                              Completion done) override;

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
    void setCork(bool on);

    unsigned serverStatus() const;
    // One text query as it stands, its result rows read and dropped.
    Outcome run(std::string_view query);
    // The store leaves the session with autocommit off; any other statement
    // outside a transaction turns it back on first.
    Outcome autocommitOutsideTransaction();
    Outcome runStatement(MYSQL_STMT* stmt, std::string_view query, std::span<const std::string_view> params,
                         bool prepare);
    // Binds every value as a string once the statement is prepared; an
    // outcome when that is refused.
    std::optional<Outcome> bind(MYSQL_STMT* stmt, std::span<const std::string_view> params, Binding& b);
    Outcome statementFailure(MYSQL_STMT* stmt, bool firstCommand);
    Outcome connectionFailure(bool firstCommand);
    // `firstCommand`: the failing call was the operation's first command, so
    // a failed write means that nothing of the operation reached the server.
    Outcome failure(unsigned code, const char* sqlstate, const char* message, bool firstCommand);

    SocketWatch watch_;
    MYSQL* m_;
    // A duplicate of the library's socket, for the users that act on it from
    // elsewhere or later (the socket watch, a deadline's cut): the library
    // closes its own number when the connection fails, and the kernel may
    // give that number to the next socket opened, while this one names the
    // same socket until the connection goes. -1 if it could not be made.
    int ownFd_ = -1;
    bool nonBlocking_;
    bool corked_ = false;
    bool broken_ = false;
    std::size_t maxPacket_;
    ServerSession session_;
    std::uint64_t lastInsertId_ = 0;
    // Prepared statements kept by their text, most recently used last.
    std::vector<std::pair<std::string, MYSQL_STMT*>> kept_;
    // The non-blocking insert's statement, kept by its text. A service
    // inserts into one table, so the first text it prepares serves every
    // later single-record insert on this connection: one round trip each
    // instead of a prepare, an execute and a close.
    std::string asyncText_;
    MYSQL_STMT* asyncStmt_ = nullptr;
};

// Values at or over the long-data threshold travel in chunks of this size:
// each long-data packet carries the command byte, the statement id and the
// parameter number ahead of the data.
constexpr std::size_t longDataChunk = maxAllowedPacket - 1 - (1 + 4 + 2);

}  // namespace storage
