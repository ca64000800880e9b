// One database connection as the pool sees it: it runs one operation at a
// time and reports, besides the error text, what the failure means for the
// connection (sound, broken, or unusable before anything was sent), because
// the pool's retry and discard rules depend on exactly that.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace storage {

enum class Fault {
    none,
    // The operation failed and is not tried again (a refusal by the server,
    // or a client-side failure); healthy() tells whether the connection can
    // still be used.
    failed,
    // The connection failed after bytes of the operation were sent: the
    // server may or may not have carried it out, so it is never retried.
    broken,
    // The connection proved unusable before anything of the operation
    // reached the server; the pool may run the operation again.
    unusable,
};

// The text of a connection found unusable (Go's driver.ErrBadConn).
inline constexpr const char* badConnectionText = "driver: bad connection";

// How an operation ended, as data: the pool, the record store and its
// retry rules decide on `fault`, `serverCode` and the SQLSTATE in
// `error.code`; the message text is only for people and the log.
struct Outcome {
    Fault fault = Fault::none;
    common::Error error;
    // The server's error number when the server refused the operation; 0 otherwise.
    unsigned serverCode = 0;

    bool ok() const { return fault == Fault::none; }
    const std::string& sqlstate() const { return error.code; }
    // Sent, and no reply came: the server may have carried it out.
    bool maybeApplied() const { return fault == Fault::broken; }
    static Outcome success() { return {}; }
    // For callers that only want the text.
    operator common::Result<void>() const& {
        if (ok()) return {};
        return error;
    }
    operator common::Result<void>() && {
        if (ok()) return {};
        return std::move(error);
    }
};

// The io_context whose threads run `ex`: a plain or work-tracking io_context
// executor, or a strand of one. Null for any other executor, which then has
// no reactor to wait on sockets with.
inline boost::asio::io_context* ioContextOf(const boost::asio::any_io_executor& ex) {
    using Plain = boost::asio::io_context::executor_type;
    using Tracked = std::decay_t<decltype(boost::asio::prefer(std::declval<Plain>(),
                                                              boost::asio::execution::outstanding_work.tracked))>;
    if (auto* e = ex.target<Plain>()) return &e->context();
    if (auto* e = ex.target<Tracked>()) return &e->context();
    if (auto* e = ex.target<boost::asio::strand<Plain>>()) return &e->get_inner_executor().context();
    if (auto* e = ex.target<boost::asio::strand<Tracked>>()) return &e->get_inner_executor().context();
    return nullptr;
}

class Connection {
public:
    virtual ~Connection() = default;

    // Checked before an idle connection is reused, without sending anything:
    // true when the peer has closed it (or sent bytes nobody asked for).
    virtual bool peerClosed() = 0;
    // False once the connection must not be handed out again.
    virtual bool healthy() const = 0;
    // The io_context this connection's socket is registered with, if any:
    // a statement started from another one has to register it anew.
    virtual const void* home() const { return nullptr; }

    virtual Outcome ping() = 0;
    // One text query; result rows, if any, are read and dropped. Outside a
    // transaction it autocommits, as on a fresh session.
    virtual Outcome exec(std::string_view query) = 0;
    // One text query whose first column of the first row is wanted (nullopt
    // for no row or NULL); the rest of the result is read and dropped.
    virtual Outcome queryValue(std::string_view query, std::optional<std::string>& value) {
        (void)query, (void)value;
        return Outcome{Fault::failed, common::makeError("query results are not supported by this connection")};
    }
    // A transaction's bounds, for the record store. begin() may send
    // nothing: a session that keeps autocommit off opens its transaction
    // with the next statement, which saves the store a round trip.
    virtual Outcome begin() { return exec("START TRANSACTION"); }
    virtual Outcome commit() { return exec("COMMIT"); }
    virtual Outcome rollback() { return exec("ROLLBACK"); }
    // Prepared on the server, executed with every value sent as a string,
    // then closed.
    virtual Outcome execPrepared(std::string_view query, std::span<const std::string> params) = 0;

    // A prepared statement whose values are all sent as strings. With
    // `keep`, the prepared statement stays on this connection for the next
    // call with the same text (few, recurring texts only).
    virtual Outcome execValues(std::string_view query, std::span<const std::string_view> params, bool keep) {
        (void)query, (void)params, (void)keep;
        return Outcome{Fault::failed, common::makeError("not supported")};
    }
    // The auto-increment value the server gave the first row of this
    // connection's last successful insert; 0 when none or unknown.
    virtual std::uint64_t lastInsertId() const { return 0; }
    // Whether the session has a transaction open, as the server said in its
    // last reply; nullopt when this connection cannot tell.
    virtual std::optional<bool> inTransaction() const { return std::nullopt; }
    // The largest packet the server takes on this connection, as read when it opened.
    virtual std::size_t maxPacket() const { return std::size_t{16} << 20; }
    // The session as the server knows it, read when the connection opened:
    // its id there (CONNECTION_ID()) and the server's own name for itself
    // ("host:port"); id 0 when unknown.
    struct ServerSession {
        std::uint64_t id = 0;
        std::string server;
    };
    virtual const ServerSession& serverSession() const {
        static const ServerSession unknown;
        return unknown;
    }
    // The socket, for cutting a statement short from another thread: a
    // number that names this socket for the connection's whole life; -1 if none.
    virtual int socketFd() const { return -1; }
    // Never hand this connection out again (an abandoned transaction lives on it).
    virtual void markBroken() {}

    using Completion = std::function<void(Outcome)>;

    // How a transaction of one statement ended, filled in as it runs.
    struct TransactionEnd {
        // Asked on the io thread just before the COMMIT would go out; false
        // withholds it, and the connection is then thrown away.
        std::function<bool()> mayCommit;
        bool commitSent = false;
        bool withheld = false;
    };
    // One prepared statement and then its COMMIT without blocking a thread,
    // on a session whose next statement opens a transaction (autocommit
    // off). A statement the server refuses is rolled back instead, so the
    // session is left with no transaction open. As startExecPrepared
    // otherwise; returns false, doing nothing, when this session cannot.
    virtual bool startInsertAndCommit(const boost::asio::any_io_executor& ex, std::string_view query,
                                      std::span<const std::string_view> params, std::shared_ptr<TransactionEnd> end,
                                      Completion done) {
        (void)ex, (void)query, (void)params, (void)end, (void)done;
        return false;
    }
    // execPrepared without blocking a thread: called on a thread that runs
    // `ex`'s io_context, it returns at once and calls `done` later on such a
    // thread. `query` and `params` must outlive the call of `done`. Returns
    // false, doing nothing, when this connection can only block.
    virtual bool startExecPrepared(const boost::asio::any_io_executor& ex, std::string_view query,
                                   std::span<const std::string> params, Completion done) {
        (void)ex, (void)query, (void)params, (void)done;
        return false;
    }
};

// Opens a new connection or says why it could not.
using Connector = std::function<common::Result<std::unique_ptr<Connection>>()>;

}  // namespace storage
