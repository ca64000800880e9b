// Stores a group of records as one transaction on a pooled connection (see
// record_transaction.hpp), waiting no longer than its deadline: on expiry
// the pool's operation is cancelled, which shuts its statement's socket down
// so that the connection, and the transaction on it, is thrown away. When
// the COMMIT went unanswered, or was on its way at the deadline, the table
// tells what happened (commit_check).
#include "storage/record_store.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <memory>
#include <optional>

#include "storage/commit_check.hpp"
#include "storage/record_transaction.hpp"
#include "storage/within_deadline.hpp"

// g++ 12 at -O2 may inline Asio's coroutine-frame allocation (aligned_alloc,
// freed with free) into a coroutine here and then take the frame's class
// operator delete for a mismatch with it: a false alarm, which ASan's own
// allocation checks would catch if it were not.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace storage {

std::vector<BatchResult> splitByMember(BatchResult whole, const std::vector<std::size_t>& memberSizes) {
    std::vector<BatchResult> out(memberSizes.size());
    std::size_t at = 0;
    const bool withRecords = whole.records.size() == whole.rows.size();
    for (std::size_t m = 0; m < memberSizes.size(); ++m) {
        BatchResult& r = out[m];
        r.commitUnknown = whole.commitUnknown;
        r.retries = whole.retries;
        r.deadlineExpired = whole.deadlineExpired;
        r.idsExhausted = whole.idsExhausted;
        const std::size_t end = std::min(at + memberSizes[m], whole.rows.size());
        for (std::size_t i = at; i < end; ++i) {
            r.rows.push_back(std::move(whole.rows[i]));
            if (withRecords) r.records.push_back(std::move(whole.records[i]));
        }
        // Rows the store never reported on were not stored.
        r.rows.resize(memberSizes[m], RowResult{RowStatus::notStored, {}});
        at += memberSizes[m];
    }
    return out;
}

boost::asio::awaitable<std::vector<BatchResult>> BatchStore::storeGroup(GroupMembers members, BatchOptions options) {
    std::vector<std::size_t> sizes;
    std::vector<BatchRecord> all;
    for (auto& m : members) {
        sizes.push_back(m.size());
        for (auto& r : m) all.push_back(std::move(r));
    }
    auto stored = storeBatch(std::move(all), options);
    BatchResult whole = co_await std::move(stored);
    co_return splitByMember(std::move(whole), sizes);
}

namespace {

// Whether a COMMIT sent had rows to commit: one that covered only refused
// rows certainly left nothing.
bool hadRowsToCommit(const RecordTransaction::PendingCommit& pending) {
    return std::any_of(pending.rows.begin(), pending.rows.end(),
                       [](const RowResult& row) { return row.status == RowStatus::notStored; });
}

// The rows' last word, per member: those of a COMMIT found carried out are
// stored (its refused rows stay refused); a failure (`cause`) gives its
// reason to every row left not stored without one of its own, with the
// note that it may be stored when the COMMIT that covered it is in doubt.
std::vector<BatchResult> settleMembers(BatchResult result,
                                       const std::optional<RecordTransaction::PendingCommit>& pending,
                                       CommitCheck check, const std::optional<common::Error>& cause,
                                       const std::vector<std::size_t>& sizes, const std::string& table) {
    if (pending && check == CommitCheck::committed) {
        for (std::size_t i = pending->from; i < pending->to; ++i) {
            RowResult row = pending->rows[i - pending->from];
            if (row.status == RowStatus::notStored) row = RowResult{RowStatus::stored, {}};
            result.rows[i] = std::move(row);
        }
    }
    const bool doubt = pending && check == CommitCheck::unknown;
    auto inDoubt = [&](std::size_t from, std::size_t to) { return doubt && from < pending->to && to > pending->from; };
    if (cause) {
        const common::Error reason = rowError(table, *cause);
        const common::Error mayBeStored = rowError(table, *cause, true);
        for (std::size_t i = 0; i < result.rows.size(); ++i) {
            RowResult& row = result.rows[i];
            // A member refused alone keeps its own error.
            if (row.status != RowStatus::notStored || !row.error.message.empty()) continue;
            row.error = inDoubt(i, i + 1) ? mayBeStored : reason;
        }
    }
    result.commitUnknown = doubt;
    std::vector<BatchResult> out = splitByMember(std::move(result), sizes);
    // Only the members the COMMIT in doubt covered may be stored.
    std::size_t from = 0;
    for (std::size_t m = 0; m < out.size(); ++m) {
        out[m].commitUnknown = inDoubt(from, from + sizes[m]);
        from += sizes[m];
    }
    return out;
}

}  // namespace

RecordStore::RecordStore(Pool& pool, std::string tableName, TableHeadroom* ids, SameJson sameJson)
    : pool_(pool), ids_(ids), tableName_(std::move(tableName)), sameJson_(sameJson) {}

boost::asio::awaitable<BatchResult> RecordStore::storeBatch(std::vector<BatchRecord> records, BatchOptions options) {
    GroupMembers one;
    one.push_back(std::move(records));
    auto stored = storeGroup(std::move(one), options);
    std::vector<BatchResult> results = co_await std::move(stored);
    co_return std::move(results.front());
}

boost::asio::awaitable<std::vector<BatchResult>> RecordStore::storeGroup(GroupMembers members, BatchOptions options) {
    auto storing = store(std::move(members), options);
    std::vector<BatchResult> results = co_await std::move(storing);
    if (ids_ != nullptr) {
        bool exhausted = false, stored = false;
        for (const auto& r : results) {
            exhausted = exhausted || r.idsExhausted;
            for (const auto& row : r.rows) stored = stored || row.status == RowStatus::stored;
        }
        if (exhausted) ids_->markExhausted();
        else if (stored)
            ids_->markStored();
    }
    co_return results;
}

boost::asio::awaitable<std::vector<BatchResult>> RecordStore::store(GroupMembers members, BatchOptions options) {
    std::vector<std::size_t> sizes, ends;
    std::size_t total = 0;
    for (const auto& m : members) {
        sizes.push_back(m.size());
        ends.push_back(total += m.size());
    }
    std::vector<BatchRecord> records;
    if (members.size() == 1) {
        records = std::move(members.front());
    } else {
        records.reserve(total);
        for (auto& m : members)
            for (auto& r : m) records.push_back(std::move(r));
    }
    BatchResult result;
    if (records.empty()) co_return splitByMember(std::move(result), sizes);

    const std::size_t count = records.size();
    auto cutoff = std::make_shared<Cutoff>();
    auto tx = std::make_shared<RecordTransaction>(std::move(records), ends, tableName_, options.deadline, cutoff);
    auto work = [tx](Connection& conn) { return tx->run(conn); };
    auto fast = [tx](Connection& conn, const boost::asio::any_io_executor& ex, RecordTransaction::FastDone done) {
        return tx->startFast(conn, ex, std::move(done));
    };
    auto run = pool_.asyncRunFast(work, fast, cutoff, boost::asio::use_awaitable);
    std::optional<Outcome> outcome = co_await withinDeadline(std::move(run), options.deadline);
    result.retries = tx->retries();
    const bool expired = !outcome;
    // A COMMIT unanswered, or on its way at the deadline, may have been
    // carried out. Told as not stored, rows that did commit would be sent
    // again and stored twice: the table says which it was.
    std::optional<RecordTransaction::PendingCommit> pending;
    if (expired) {
        // Cut at its deadline: the transaction may still be running on the
        // pool's thread, so only what it settled is read. Members already
        // committed alone stay stored.
        RecordTransaction::Settled settled = tx->settledNow();
        result.rows = std::move(settled.rows);
        result.rows.resize(count);
        pending = std::move(settled.pending);
    } else {
        // The pool's thread is done with the transaction.
        result.rows = std::move(tx->rows());
        result.idsExhausted = tx->idsExhausted();
        if (!outcome->ok() && tx->commitUnknown()) pending = tx->pendingCommit();
    }
    CommitCheck check = CommitCheck::absent;
    if (pending && hadRowsToCommit(*pending)) {
        check = CommitCheck::unknown;
        if (pending->firstRowId != 0) {
            auto checking =
                checkCommit(pool_, tableName_, pending->firstRowId, pending->firstRowIdent, pending->firstRowJson,
                            pending->committer, std::max(options.deadline, options.commitCheckDeadline), sameJson_);
            check = co_await std::move(checking);
        }
    }
    if (!expired) result.records = tx->takeRecords();
    std::optional<common::Error> cause;
    if (expired) cause = common::makeError(deadlineText);
    else if (!outcome->ok())
        cause = outcome->error;
    if (cause) result.deadlineExpired = expired || tx->abandoned();
    co_return settleMembers(std::move(result), pending, check, cause, sizes, tableName_);
}

}  // namespace storage
