// The non-blocking insert: one prepared statement driven through the
// client library's non-blocking calls, its socket waits done by the caller's
// io_context.
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <algorithm>

#include "storage/mysql_session.hpp"

namespace storage {

// One prepared statement through the library's non-blocking calls: prepare,
// long data, execute, (results,) close; a kept statement skips the prepare
// and the close. Each call either finishes or asks to
// wait for the socket; the wait is an asio wait on the io_context, and the
// library's call is continued when it ends. The same steps and failure rules
// as the blocking form.
class MysqlConnection::AsyncStatement {
public:
    // `end` null: the statement alone, on a session that autocommits it.
    // `end` set: the statement and then its COMMIT (or ROLLBACK), on a
    // session whose next statement opens a transaction.
    static bool start(MysqlConnection& conn, const boost::asio::any_io_executor& ex, std::string_view query,
                      std::span<const std::string_view> params, std::shared_ptr<TransactionEnd> end, Completion done) {
        my_socket fd = mysql_get_socket(conn.m_);
        const unsigned session = conn.serverStatus();
        if ((session & SERVER_STATUS_IN_TRANS) != 0) return false;
        // A plain insert on a session the store left with autocommit off
        // would stay uncommitted: the blocking form turns it back on first.
        const bool autocommit = (session & SERVER_STATUS_AUTOCOMMIT) != 0;
        if (autocommit == (end != nullptr)) return false;
        if (!conn.nonBlocking_ || fd < 0 || conn.ownFd_ < 0) return false;
        auto* ioc = ioContextOf(ex);
        if (!ioc) return false;
        auto* socket = conn.watch_.on(*ioc, conn.ownFd_);
        if (!socket) return false;
        const bool reuse = conn.asyncStmt_ != nullptr && conn.asyncText_ == query;
        MYSQL_STMT* stmt = reuse ? conn.asyncStmt_ : mysql_stmt_init(conn.m_);
        if (!stmt) return false;
        auto self = std::unique_ptr<AsyncStatement>(new AsyncStatement(conn, *socket, ex, query, params));
        self->stmt_ = stmt;
        self->reused_ = reuse;
        // Another text (never seen in practice) is prepared and closed each time.
        self->keepIfPrepared_ = conn.asyncStmt_ == nullptr;
        self->done_ = std::move(done);
        self->end_ = std::move(end);
        int status =
            reuse ? self->prepared() : mysql_stmt_prepare_start(&self->intResult_, stmt, query.data(), query.size());
        self->inStart_ = true;
        drive(std::move(self), status);
        return true;
    }

private:
    enum class Phase { prepare, longData, execute, store, close, commit, rollback };
    static constexpr int finishedStatus = -1;

    AsyncStatement(MysqlConnection& conn, boost::asio::posix::stream_descriptor& socket,
                   const boost::asio::any_io_executor& ex, std::string_view query,
                   std::span<const std::string_view> params)
        : conn_(conn), socket_(socket), ex_(ex), query_(query), params_(params.begin(), params.end()) {}

    // Waits while the library asks to, and moves to the next step whenever
    // a call has finished.
    static void drive(std::unique_ptr<AsyncStatement> self, int status) {
        while (status != finishedStatus) {
            if (status != 0) {
                wait(std::move(self), status);
                return;
            }
            status = self->next();
        }
        finish(std::move(self));
    }

    static void wait(std::unique_ptr<AsyncStatement> self, int status) {
        // Only the socket is waited for, never the library's timeouts: a
        // statement that must not wait forever is cut off by its caller.
        bool read = (status & MYSQL_WAIT_READ) != 0;
        auto type =
            read ? boost::asio::posix::descriptor_base::wait_read : boost::asio::posix::descriptor_base::wait_write;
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
            case Phase::commit:
            case Phase::rollback:
                return mysql_real_query_cont(&intResult_, conn_.m_, events);
        }
        return finishedStatus;
    }

    // The current call has finished: check it and start the next one.
    int next() {
        switch (phase_) {
            case Phase::prepare:
                if (intResult_ != 0) {
                    keepIfPrepared_ = false;
                    return fail(conn_.statementFailure(stmt_, true));
                }
                return prepared();
            case Phase::longData:
                if (boolResult_ != 0) return fail(conn_.statementFailure(stmt_, false));
                offset_ += chunk_;
                return sendLongData();
            case Phase::execute:
                // A kept statement's execute is the operation's first command
                // unless long data went ahead of it.
                if (intResult_ != 0) return fail(conn_.statementFailure(stmt_, reused_ && !sentLongData_));
                conn_.lastInsertId_ = mysql_stmt_insert_id(stmt_);
                if (mysql_stmt_field_count(stmt_) > 0) {
                    phase_ = Phase::store;
                    return mysql_stmt_store_result_start(&intResult_, stmt_);
                }
                return closeStatement();
            case Phase::store:
                if (intResult_ != 0) return fail(conn_.statementFailure(stmt_, false));
                mysql_stmt_free_result(stmt_);  // a kept statement runs again
                return closeStatement();
            case Phase::close:
                // The close command has no reply. When even that cannot be
                // written the connection is gone, whatever the statement did.
                if (boolResult_ != 0) conn_.broken_ = true;
                stmt_ = nullptr;
                return endTransaction();
            case Phase::commit:
                if (intResult_ == 0) return finishedStatus;
                outcome_ = conn_.connectionFailure(false);
                // Refused by the server (a cluster's conflict, say): the
                // session is left with no transaction open, as after any refusal.
                if (!conn_.healthy()) return finishedStatus;
                return endWith(Phase::rollback);
            case Phase::rollback:
                // The statement's own failure stays the outcome.
                if (intResult_ != 0) conn_.broken_ = true;
                return finishedStatus;
        }
        return finishedStatus;
    }

    // The statement is ready on the server: bind the values and send them.
    int prepared() {
        if (auto refused = conn_.bind(stmt_, params_, binding_)) return fail(std::move(*refused));
        threshold_ = longDataThreshold(params_.size());
        return sendLongData();
    }

    // The next chunk of a long value, or the execute once none is left.
    int sendLongData() {
        for (; param_ < params_.size(); ++param_, offset_ = 0) {
            std::string_view value = params_[param_];
            if (value.size() < threshold_ || offset_ >= value.size()) continue;
            phase_ = Phase::longData;
            sentLongData_ = true;
            chunk_ = std::min(longDataChunk, value.size() - offset_);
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
        // A kept statement stays prepared, whatever this execute gave; on a
        // broken connection it goes with the connection.
        if (reused_) return endTransaction();
        if (keepIfPrepared_ && conn_.healthy()) {
            conn_.asyncText_ = std::string(query_);
            conn_.asyncStmt_ = stmt_;
            return endTransaction();
        }
        phase_ = Phase::close;
        conn_.holdBackBytes();
        return mysql_stmt_close_start(&boolResult_, stmt_);
    }

    // The statement is done: its transaction, if it has one, ends here. On
    // a broken connection it ends with the connection, nothing committed.
    int endTransaction() {
        if (!end_ || phase_ == Phase::commit || phase_ == Phase::rollback || !conn_.healthy()) return finishedStatus;
        if (outcome_.ok()) {
            if (!end_->mayCommit()) {
                end_->withheld = true;
                conn_.broken_ = true;
                return finishedStatus;
            }
            end_->commitSent = true;
            return endWith(Phase::commit);
        }
        return endWith(Phase::rollback);
    }

    int endWith(Phase phase) {
        phase_ = phase;
        const std::string_view query = phase == Phase::commit ? "COMMIT" : "ROLLBACK";
        return mysql_real_query_start(&intResult_, conn_.m_, query.data(), query.size());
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
            boost::asio::post(
                ex, [done = std::move(done), outcome = std::move(outcome)]() mutable { done(std::move(outcome)); });
            return;
        }
        done(std::move(outcome));
    }

    MysqlConnection& conn_;
    boost::asio::posix::stream_descriptor& socket_;
    boost::asio::any_io_executor ex_;
    MYSQL_STMT* stmt_ = nullptr;
    std::string_view query_;
    std::vector<std::string_view> params_;
    Binding binding_;
    Phase phase_ = Phase::prepare;
    std::size_t threshold_ = 0;
    std::size_t param_ = 0;
    std::size_t offset_ = 0;
    std::size_t chunk_ = 0;
    int intResult_ = 0;
    my_bool boolResult_ = 0;
    bool inStart_ = false;
    bool reused_ = false;          // the connection's kept statement: no prepare, no close
    bool keepIfPrepared_ = false;  // becomes the kept statement once prepared
    bool sentLongData_ = false;
    std::shared_ptr<TransactionEnd> end_;
    Outcome outcome_;
    Completion done_;
};

bool MysqlConnection::startExecPrepared(const boost::asio::any_io_executor& ex, std::string_view query,
                                        std::span<const std::string> params, Completion done) {
    std::vector<std::string_view> views(params.begin(), params.end());
    return AsyncStatement::start(*this, ex, query, views, nullptr, std::move(done));
}

bool MysqlConnection::startInsertAndCommit(const boost::asio::any_io_executor& ex, std::string_view query,
                                           std::span<const std::string_view> params,
                                           std::shared_ptr<TransactionEnd> end, Completion done) {
    return AsyncStatement::start(*this, ex, query, params, std::move(end), std::move(done));
}

}  // namespace storage
