// The transaction of one group: see record_transaction.hpp. Measured on a
// two-core machine, the server spends about 13 µs of CPU per row inside
// 1000-row transactions against 90-160 µs for autocommitted single rows,
// so even a lone record is a transaction of its own: it costs one short
// round trip more (the session keeps autocommit off, so the transaction
// opens with its INSERT), and a connection cut while it runs (a deadline, a
// hung server) can never leave a row behind, since its COMMIT is never sent.
#include "storage/record_transaction.hpp"

#include <cassert>
#include <thread>

#include "storage/pool.hpp"
#include "storage/record_table.hpp"
#include "storage/retry_policy.hpp"

namespace storage {

const char* const deadlineText = "context deadline exceeded";

namespace {

const char* const commitUnknownNote = " (sin respuesta al COMMIT: los datos pueden haberse guardado)";
// The server's own refusal of a packet over its max_allowed_packet.
const char* const tooLargeText = "Error 1153 (08S01): Got a packet bigger than 'max_allowed_packet' bytes";

// Rows per multi-row statement: large enough that a statement's round trip
// is spread over many rows, small enough for the server's parser and the
// 65,535 placeholder limit.
constexpr std::size_t chunkRows = 1000;
// Room in an execute packet beyond the values: header, null bitmap, types.
constexpr std::size_t packetHead = 64;
constexpr std::size_t perValue = 2 + 9;  // its type and its length prefix

// What a row adds to an execute packet.
std::size_t recordCost(const BatchRecord& r) { return r.ident.size() + r.json.size() + 2 * perValue; }

// The largest execute packet: the server's limit less the packet header; a
// row that cannot fit even alone never will.
std::size_t packetBudget(const Connection& conn) {
    return conn.maxPacket() > packetHead ? conn.maxPacket() - packetHead : 0;
}

// A COMMIT sent and not answered (or answered so that the library could not
// read it): the server may or may not have committed.
bool commitInDoubt(const Outcome& o) { return o.maybeApplied() || (o.fault == Fault::failed && o.serverCode == 0); }

// A failure after the transaction began is never the pool's to retry on
// another connection: the work itself decides.
Outcome notFirst(Outcome o) {
    if (o.fault == Fault::unusable) o.fault = Fault::broken;
    return o;
}

}  // namespace

common::Error rowError(const std::string& table, const common::Error& reason, bool commitUnknown) {
    std::string message = "error al insertar datos en " + table + ": " + reason.message;
    if (commitUnknown) message += commitUnknownNote;
    return common::Error{std::move(message), reason.code};
}

RecordTransaction::RecordTransaction(std::vector<BatchRecord> records, std::vector<std::size_t> memberEnds,
                                     std::string table, std::chrono::steady_clock::time_point deadline,
                                     std::shared_ptr<Cutoff> cutoff)
    : records_(std::move(records)),
      memberEnds_(std::move(memberEnds)),
      table_(std::move(table)),
      deadline_(deadline),
      cutoff_(std::move(cutoff)),
      single_(insertStatement(table_)),
      rows_(records_.size()),
      settled_(records_.size()) {
    if (memberEnds_.empty()) memberEnds_.push_back(records_.size());
}

Outcome RecordTransaction::run(Connection& conn) {
    assert(Pool::onPoolThread());
    int first = 1;
    // Handed over by the start without blocking: a transient refusal there
    // was the first attempt. Any other is met again here and told apart
    // (a row refused for its data, say).
    if (fastFailure_ && retry::worthRetrying(*fastFailure_)) {
        first = 2;
        auto pause = retry::pause(1);
        if (expired(std::chrono::steady_clock::now() + pause)) return abandon(conn);
        std::this_thread::sleep_for(pause);
        retries_.fetch_add(1, std::memory_order_relaxed);
    }
    fastFailure_.reset();
    for (int attempt = first;; ++attempt) {
        reset();
        Outcome begun = conn.begin();
        // Nothing was sent: the pool may try another connection.
        if (begun.fault == Fault::unusable) return begun;
        // A refusal here (a cluster node not ready, say) is retried like any other.
        Outcome written = begun.ok() ? writeRows(conn, 0, records_.size()) : begun;
        if (written.ok()) written = commit(conn, 0, records_.size());
        if (written.ok()) {
            for (auto& row : rows_)
                if (row.status == RowStatus::notStored) row.status = RowStatus::stored;
            settle(0, records_.size());
            return written;
        }
        failure_ = written;
        if (commitUnknown_ || !conn.healthy()) return written;
        // A failed statement leaves the transaction open on the server.
        Outcome rolledBack = conn.rollback();
        if (!rolledBack.ok()) conn.markBroken();
        if (!rolledBack.ok()) return written;
        // Refused for a reason other than a row's data and not worth running
        // again as it is (a trigger's SIGNAL, say): it may come from one
        // member's rows only, and the others must not fail with it.
        if (!retry::worthRetrying(written) && memberEnds_.size() > 1 && written.fault == Fault::failed &&
            !idsExhausted_)
            return eachAlone(conn);
        if (attempt >= retry::attempts || !retry::worthRetrying(written)) return written;
        auto pause = retry::pause(attempt);
        if (expired(std::chrono::steady_clock::now() + pause)) return abandon(conn);
        std::this_thread::sleep_for(pause);
        retries_.fetch_add(1, std::memory_order_relaxed);
    }
}

bool RecordTransaction::startFast(Connection& conn, const boost::asio::any_io_executor& ex, FastDone done) {
    if (records_.size() != 1 || memberEnds_.size() != 1) return false;
    if (recordCost(records_[0]) > packetBudget(conn)) return false;
    if (expired(std::chrono::steady_clock::now())) return false;
    reset();
    fastValues_ = {records_[0].ident, records_[0].json};
    auto end = std::make_shared<Connection::TransactionEnd>();
    // Never committed once the caller has stopped waiting for it.
    end->mayCommit = [this, &conn] {
        if (expired(std::chrono::steady_clock::now())) return false;
        noteFirstRow(conn, 0);
        markCommitSent(conn, 0, 1);
        return true;
    };
    return conn.startInsertAndCommit(
        ex, single_, fastValues_, end,
        [this, &conn, end, done = std::move(done)](Outcome o) { done(fastOutcome(conn, *end, std::move(o))); });
}

// The lone record's outcome, told as run() tells it.
std::optional<Outcome> RecordTransaction::fastOutcome(Connection& conn, const Connection::TransactionEnd& end,
                                                      Outcome o) {
    if (end.withheld) {
        abandoned_ = true;
        return Outcome{Fault::broken, common::makeError(deadlineText)};
    }
    if (o.ok() && end.commitSent) {
        rows_[0].status = RowStatus::stored;
        settle(0, 1);
        return o;
    }
    // The session broke after the INSERT and before its COMMIT: nothing committed.
    if (o.ok()) o = Outcome{Fault::broken, common::makeError(badConnectionText)};
    if (end.commitSent) {
        if (commitInDoubt(o)) commitUnknown_ = true;
        else
            forgetPendingCommit();
    }
    // Refused, and rolled back on a session still sound.
    if (!commitUnknown_ && conn.healthy()) {
        fastFailure_ = std::move(o);
        return std::nullopt;
    }
    failure_ = o;
    // Nothing of the transaction reached the server: another connection may run it.
    if (o.fault == Fault::unusable && !end.commitSent) return o;
    return notFirst(std::move(o));
}

void RecordTransaction::reset() {
    rows_.assign(records_.size(), RowResult{});
    commitUnknown_ = false;
    abandoned_ = false;
    idsExhausted_ = false;
    sentRows_ = false;
    wroteRows_ = false;
    firstRowId_ = 0;
    failure_ = Outcome{};
}

bool RecordTransaction::expired(std::chrono::steady_clock::time_point at) const {
    return (cutoff_ && cutoff_->isCut()) || at >= deadline_;
}

// The transaction is left to the server to roll back when the connection
// closes: nothing more is sent on it.
Outcome RecordTransaction::abandon(Connection& conn) {
    conn.markBroken();
    abandoned_ = true;
    return Outcome{Fault::broken, common::makeError(deadlineText)};
}

// Each member as a transaction of its own, in member order. A member
// refused again fails alone (its rows notStored with its own error); a lost
// connection ends the run, the members not yet committed notStored.
Outcome RecordTransaction::eachAlone(Connection& conn) {
    alone_ = true;
    std::size_t from = 0;
    for (std::size_t m = 0; m < memberEnds_.size(); ++m) {
        const std::size_t to = memberEnds_[m];
        wroteRows_ = false;
        firstRowId_ = 0;  // each member's transaction is checked by its own first row
        Outcome o = conn.begin();
        if (o.ok()) o = writeRows(conn, from, to);
        if (o.ok()) o = commit(conn, from, to);
        if (o.ok()) {
            for (std::size_t i = from; i < to; ++i)
                if (rows_[i].status == RowStatus::notStored) rows_[i].status = RowStatus::stored;
            settle(from, to);
            from = to;
            continue;
        }
        if (commitUnknown_ || !conn.healthy() || o.fault != Fault::failed) return notFirst(o);
        if (!conn.rollback().ok()) {
            conn.markBroken();
            return notFirst(o);
        }
        for (std::size_t i = from; i < to; ++i)
            if (rows_[i].status == RowStatus::notStored) rows_[i].error = rowError(table_, o.error);
        from = to;
    }
    return {};
}

void RecordTransaction::settle(std::size_t from, std::size_t to) {
    std::lock_guard lock(settledMutex_);
    for (std::size_t i = from; i < to; ++i) settled_[i] = rows_[i];
    pendingCommit_.reset();
}

void RecordTransaction::markCommitSent(const Connection& conn, std::size_t from, std::size_t to) {
    PendingCommit p{from,
                    to,
                    std::vector<RowResult>(rows_.begin() + static_cast<std::ptrdiff_t>(from),
                                           rows_.begin() + static_cast<std::ptrdiff_t>(to)),
                    firstRowId_,
                    firstRowId_ != 0 ? records_[firstRow_].ident : std::string(),
                    firstRowId_ != 0 ? records_[firstRow_].json : std::string(),
                    conn.serverSession()};
    std::lock_guard lock(settledMutex_);
    pendingCommit_ = std::move(p);
}

void RecordTransaction::forgetPendingCommit() {
    std::lock_guard lock(settledMutex_);
    pendingCommit_.reset();
}

std::optional<RecordTransaction::PendingCommit> RecordTransaction::pendingCommit() const {
    std::lock_guard lock(settledMutex_);
    return pendingCommit_;
}

RecordTransaction::Settled RecordTransaction::settledNow() const {
    std::lock_guard lock(settledMutex_);
    return Settled{settled_, pendingCommit_};
}

Outcome RecordTransaction::writeRows(Connection& conn, std::size_t from, std::size_t to) {
    const std::size_t budget = packetBudget(conn);
    std::vector<std::string_view> values;
    std::size_t i = from;
    while (i < to) {
        if (expired(std::chrono::steady_clock::now())) return abandon(conn);
        if (recordCost(records_[i]) > budget) {
            rows_[i] = RowResult{RowStatus::refused, rowError(table_, common::Error{tooLargeText, "08S01"})};
            ++i;
            continue;
        }
        std::size_t end = i, bytes = 0;
        values.clear();
        while (end < to && end - i < chunkRows && recordCost(records_[end]) <= budget &&
               bytes + recordCost(records_[end]) <= budget) {
            bytes += recordCost(records_[end]);
            values.push_back(records_[end].ident);
            values.push_back(records_[end].json);
            ++end;
        }
        std::size_t count = end - i;
        Outcome o =
            count == 1 ? conn.execValues(single_, values, true) : conn.execValues(statementFor(count), values, true);
        // The transaction opens with its first row statement: when even that
        // could not be sent, the pool may run the whole work on another connection.
        if (o.fault == Fault::unusable && !sentRows_ && !alone_) return o;
        sentRows_ = true;
        if (o.ok()) wroteRows_ = true;
        if (o.ok()) noteFirstRow(conn, i);
        if (retry::outOfIds(o)) idsExhausted_ = true;
        if (!o.ok()) {
            if (!conn.healthy() || !retry::refused(o)) return notFirst(o);
            if (count == 1) {
                rows_[i] = RowResult{RowStatus::refused, rowError(table_, o.error)};
            } else if (Outcome each = rowByRow(conn, i, end); !each.ok()) {
                return each;
            }
        }
        i = end;
    }
    return {};
}

// The chunk [from, to) again, one row per statement, to find the rows the
// server refuses; the others stay in the transaction.
Outcome RecordTransaction::rowByRow(Connection& conn, std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) {
        if (expired(std::chrono::steady_clock::now())) return abandon(conn);
        std::string_view pair[] = {records_[k].ident, records_[k].json};
        Outcome o = conn.execValues(single_, pair, true);
        if (o.ok()) wroteRows_ = true;
        if (o.ok()) noteFirstRow(conn, k);
        if (retry::outOfIds(o)) idsExhausted_ = true;
        if (o.ok()) continue;
        if (!conn.healthy() || !retry::refused(o)) return notFirst(o);
        rows_[k] = RowResult{RowStatus::refused, rowError(table_, o.error)};
    }
    return {};
}

Outcome RecordTransaction::commit(Connection& conn, std::size_t from, std::size_t to) {
    // Never committed once the caller has stopped waiting for it.
    if (expired(std::chrono::steady_clock::now())) return abandon(conn);
    // The server ended the transaction on its own (it rolled it back): a
    // COMMIT now would succeed with nothing to commit.
    if (wroteRows_ && conn.inTransaction() == false)
        return Outcome{Fault::failed, common::makeError("the transaction ended before its COMMIT")};
    markCommitSent(conn, from, to);
    Outcome o = conn.commit();
    if (commitInDoubt(o)) commitUnknown_ = true;
    else if (!o.ok())
        forgetPendingCommit();  // refused: rolled back
    return notFirst(std::move(o));
}

// A multi-row insert reports the id of its first row.
void RecordTransaction::noteFirstRow(Connection& conn, std::size_t row) {
    if (firstRowId_ != 0) return;
    firstRowId_ = conn.lastInsertId();
    firstRow_ = row;
}

const std::string& RecordTransaction::statementFor(std::size_t rows) {
    if (multiRows_ != rows) {
        multi_ = insertRowsStatement(table_, rows);
        multiRows_ = rows;
    }
    return multi_;
}

}  // namespace storage
