// One group of records as one transaction (internal to storage): multi-row
// prepared inserts in chunks cut to the server's packet limit, the rows the
// server refuses for their data found row by row and left out, the whole
// transaction run again after a transient refusal, and never a COMMIT once
// the caller has given up. The records may belong to several members (one
// per request): when the transaction is refused for a reason other than a
// row's data, each member runs again alone, so that only the member it came
// from fails. It blocks, on a pool thread, except for the lone record's
// start without blocking (startFast).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "storage/connection.hpp"
#include "storage/cutoff.hpp"
#include "storage/record_store.hpp"

namespace storage {

class RecordTransaction {
public:
    // `memberEnds`: where each member's records end, ascending, the last one
    // records.size(); empty for one member.
    RecordTransaction(std::vector<BatchRecord> records, std::vector<std::size_t> memberEnds, std::string table,
                      std::chrono::steady_clock::time_point deadline, std::shared_ptr<Cutoff> cutoff);

    // Blocks; `conn` is this attempt's connection.
    Outcome run(Connection& conn);

    // The transaction of a lone record without blocking a thread: its
    // INSERT and COMMIT on the caller's io thread, when `conn` can (false
    // otherwise, nothing sent). `done` gets the outcome run() would give,
    // or nullopt when the server refused the record: the session is then
    // rolled back and run() decides, on a pool thread (a row refused for its
    // data, a transient refusal tried again).
    using FastDone = std::function<void(std::optional<Outcome>)>;
    bool startFast(Connection& conn, const boost::asio::any_io_executor& ex, FastDone done);

    // Valid once the pool's handler ran. One per record from the start, all
    // notStored: the pool may give up (no connection could be opened) without
    // ever running the transaction.
    std::vector<RowResult>& rows() { return rows_; }
    // The connection was lost with COMMIT sent and unanswered.
    bool commitUnknown() const { return commitUnknown_; }
    // An insert failed for want of ids: nothing more can be stored.
    bool idsExhausted() const { return idsExhausted_; }
    unsigned retries() const { return retries_.load(std::memory_order_relaxed); }
    // Given up at its deadline between two statements (nothing more sent).
    bool abandoned() const { return abandoned_; }
    // The last run's first failure, as the server or the connection gave it.
    const Outcome& failure() const { return failure_; }
    const std::vector<BatchRecord>& records() const { return records_; }
    std::vector<BatchRecord> takeRecords() { return std::move(records_); }
    const std::vector<std::size_t>& memberEnds() const { return memberEnds_; }

    // A COMMIT sent whose outcome is not known for certain: unanswered, or
    // on its way when the caller stopped waiting. It covers the records
    // [from, to) (the whole group, or the member running alone) and, if it
    // committed, leaves them as `rows` says (refused rows stay refused).
    // The first row it added is looked for in the table: the id the server
    // gave it (0: none known), its ident and its record. `committer` is the session that
    // sent it: while it still runs on the server, the COMMIT may be too.
    struct PendingCommit {
        std::size_t from = 0;
        std::size_t to = 0;
        std::vector<RowResult> rows;
        std::uint64_t firstRowId = 0;
        std::string firstRowIdent;
        std::string firstRowJson;
        Connection::ServerSession committer;
    };
    // Safe from any thread.
    std::optional<PendingCommit> pendingCommit() const;

    // What is known for certain while the transaction may still run (after
    // a cut): the rows of what committed (the group, or members run alone),
    // the others notStored, and the COMMIT in doubt if one is. Both are
    // taken at one moment: read one after the other, a COMMIT settled in
    // between would be in neither, and rows that committed would be told
    // not stored. Safe from any thread.
    struct Settled {
        std::vector<RowResult> rows;
        std::optional<PendingCommit> pending;
    };
    Settled settledNow() const;

private:
    void reset();
    std::optional<Outcome> fastOutcome(Connection& conn, const Connection::TransactionEnd& end, Outcome o);
    bool expired(std::chrono::steady_clock::time_point at) const;
    Outcome abandon(Connection& conn);
    Outcome writeRows(Connection& conn, std::size_t from, std::size_t to);
    Outcome eachAlone(Connection& conn);
    // The rows [from, to) as they now stand are known for certain; any
    // COMMIT in doubt is so no longer.
    void settle(std::size_t from, std::size_t to);
    void forgetPendingCommit();
    Outcome rowByRow(Connection& conn, std::size_t from, std::size_t to);
    Outcome commit(Connection& conn, std::size_t from, std::size_t to);
    void markCommitSent(const Connection& conn, std::size_t from, std::size_t to);
    void noteFirstRow(Connection& conn, std::size_t row);
    const std::string& statementFor(std::size_t rows);

    std::vector<BatchRecord> records_;
    std::vector<std::size_t> memberEnds_;
    std::string table_;
    std::chrono::steady_clock::time_point deadline_;
    std::shared_ptr<Cutoff> cutoff_;
    std::string single_;
    std::string multi_;
    std::size_t multiRows_ = 0;
    std::vector<RowResult> rows_;
    Outcome failure_;
    bool commitUnknown_ = false;
    bool abandoned_ = false;
    bool idsExhausted_ = false;
    bool alone_ = false;
    // A row statement of this attempt reached the server (answered or not).
    bool sentRows_ = false;
    // Rows of the open transaction were written: it must still be open at its COMMIT.
    bool wroteRows_ = false;
    mutable std::mutex settledMutex_;
    std::vector<RowResult> settled_;              // guarded by settledMutex_
    std::optional<PendingCommit> pendingCommit_;  // guarded by settledMutex_
    // The first row the open transaction added.
    std::uint64_t firstRowId_ = 0;
    std::size_t firstRow_ = 0;
    std::atomic<unsigned> retries_{0};
    std::array<std::string_view, 2> fastValues_;
    std::optional<Outcome> fastFailure_;  // the refusal that handed the lone record over
};

// "error al insertar datos en <table>: <reason>", with the note that the
// rows may be stored when the COMMIT went unanswered.
common::Error rowError(const std::string& table, const common::Error& reason, bool commitUnknown = false);

// The text of a store given up at its deadline.
extern const char* const deadlineText;

}  // namespace storage
