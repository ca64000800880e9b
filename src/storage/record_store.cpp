// Stores a batch: one record as one autocommitted insert on the caller's
// io_context; more as one transaction of multi-row prepared inserts on a
// pool thread. Either way the caller waits no longer than its deadline: the
// work is raced against a timer, and on expiry the statement's socket is shut
// down so that the connection (and the transaction on it) is thrown away.
#include "storage/record_store.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <charconv>
#include <cstdint>
#include <optional>
#include <random>
#include <thread>

#include "storage/mysql_errors.hpp"
#include "storage/record_table.hpp"

namespace storage {

namespace {

const char* const deadlineText = "context deadline exceeded";
const char* const commitUnknownNote = " (sin respuesta al COMMIT: los datos pueden haberse guardado)";
// A single record is its own autocommitted insert: the same doubt, no COMMIT.
const char* const insertUnknownNote = " (sin respuesta al INSERT: los datos pueden haberse guardado)";
// The server's own refusal of a packet over its max_allowed_packet.
const char* const tooLargeText = "Error 1153 (08S01): Got a packet bigger than 'max_allowed_packet' bytes";

// Rows per multi-row statement: large enough that a statement's round trip
// is spread over many rows, small enough for the server's parser and the
// 65,535 placeholder limit.
constexpr std::size_t chunkRows = 1000;
// Room in an execute packet beyond the values: header, null bitmap, types.
constexpr std::size_t packetHead = 64;
constexpr std::size_t perValue = 2 + 9;  // its type and its length prefix
constexpr int transactionAttempts = 3;
// A lone record up to this size is one autocommitted insert; a larger one
// goes the batch's way, where its size is checked against the connection's
// packet limit before anything is sent.
constexpr std::size_t singleInsertBytes = 1 << 20;

bool refusedForItsData(std::string_view sqlstate) {
    return sqlstate.size() == 5 && sqlstate[0] == '2' && (sqlstate[1] == '2' || sqlstate[1] == '3');
}

// The number in "Error 1213 (40001): ..."; 0 when the text is not a server's.
unsigned serverNumberOf(const common::Error& e) {
    std::string_view m = e.message;
    if (m.substr(0, 6) != "Error ") return 0;
    unsigned n = 0;
    auto [ptr, ec] = std::from_chars(m.data() + 6, m.data() + m.size(), n);
    return ec == std::errc() ? n : 0;
}

// Deadlock, serialization failure (also a cluster's certification
// conflict), lock wait timeout, and a cluster node not ready yet: the same
// transaction may well succeed when run again.
bool worthRetrying(unsigned serverCode, std::string_view sqlstate) {
    return serverCode == 1213 || serverCode == 1205 || serverCode == 1047 ||
           (sqlstate.size() == 5 && sqlstate.substr(0, 2) == "40");
}

bool tooLargeForServer(unsigned serverCode) { return serverCode == 1153; }

// The table has no ids left. Its id column out of range (167), the engine
// unable to give the next value (1467), or a full counter handing out its
// last value again (1062: the insert never names the id, and the table's
// only unique keys are on it). Not the rows' fault: they are kept, and the
// sender told to try again, until the column is widened.
bool outOfIds(unsigned serverCode) { return serverCode == 167 || serverCode == 1467 || serverCode == 1062; }

std::chrono::milliseconds backoff(int attempt) {
    thread_local std::minstd_rand random(std::random_device{}());
    int base = 20 * attempt;
    return std::chrono::milliseconds(base / 2 + static_cast<int>(random() % static_cast<unsigned>(base)));
}

common::Error rowError(const std::string& table, const common::Error& reason, bool commitUnknown = false,
                       const char* unknownNote = commitUnknownNote) {
    std::string message = "error al insertar datos en " + table + ": " + reason.message;
    if (commitUnknown) message += unknownNote;
    return common::Error{std::move(message), reason.code};
}

// One batch's transaction, run (and re-run) on a pool thread.
class Transaction {
public:
    Transaction(std::vector<BatchRecord> records, std::string table, std::chrono::steady_clock::time_point deadline,
                std::shared_ptr<Cutoff> cutoff)
        : records_(std::move(records)),
          table_(std::move(table)),
          deadline_(deadline),
          cutoff_(std::move(cutoff)),
          single_(insertStatement(table_)),
          rows_(records_.size()) {}

    // Blocks; `conn` is this attempt's connection.
    Outcome run(Connection& conn) {
        assert(Pool::onPoolThread());
        for (int attempt = 1;; ++attempt) {
            reset();
            Outcome begun = conn.exec("START TRANSACTION");
            // Nothing was sent: the pool may try another connection.
            if (begun.fault == Fault::unusable) return begun;
            // A refusal here (a cluster node not ready, say) is retried like any other.
            Outcome written = begun.ok() ? writeRows(conn) : begun;
            if (written.ok()) written = commit(conn);
            if (written.ok()) {
                for (auto& row : rows_)
                    if (row.status == RowStatus::notStored) row.status = RowStatus::stored;
                return written;
            }
            if (commitUnknown_ || !conn.healthy()) return written;
            // A failed statement leaves the transaction open on the server.
            Outcome rolledBack = conn.exec("ROLLBACK");
            if (!rolledBack.ok()) conn.markBroken();
            if (attempt >= transactionAttempts || !rolledBack.ok() ||
                !worthRetrying(written.serverCode, written.error.code))
                return written;
            auto pause = backoff(attempt);
            if (expired(std::chrono::steady_clock::now() + pause)) return abandon(conn);
            std::this_thread::sleep_for(pause);
            retries_.fetch_add(1, std::memory_order_relaxed);
        }
    }

    // Valid once the pool's handler ran. One per record from the start, all
    // notStored: the pool may give up (no connection could be opened) without
    // ever running the transaction.
    std::vector<RowResult>& rows() { return rows_; }
    bool commitUnknown() const { return commitUnknown_; }
    bool idsExhausted() const { return idsExhausted_; }
    bool commitSent() const { return commitSent_.load(std::memory_order_acquire); }
    unsigned retries() const { return retries_.load(std::memory_order_relaxed); }
    std::vector<BatchRecord> takeRecords() { return std::move(records_); }
    // A row of this attempt's transaction, to look for when its COMMIT went
    // unanswered: the id the server gave it and its ident. Id 0: none known.
    std::uint64_t witnessId() const { return witnessId_; }
    const std::string& witnessIdent() const { return records_[witnessRow_].ident; }

private:
    void reset() {
        rows_.assign(records_.size(), RowResult{});
        commitUnknown_ = false;
        idsExhausted_ = false;
        witnessId_ = 0;
    }

    bool expired(std::chrono::steady_clock::time_point at) const { return cutoff_->isCut() || at >= deadline_; }

    // The transaction is left to the server to roll back when the connection
    // closes: nothing more is sent on it.
    Outcome abandon(Connection& conn) {
        conn.markBroken();
        return Outcome{Fault::broken, common::makeError(deadlineText)};
    }

    Outcome writeRows(Connection& conn) {
        // The largest execute packet: the server's limit less the packet
        // header; a row that cannot fit even alone never will.
        const std::size_t budget = conn.maxPacket() > packetHead ? conn.maxPacket() - packetHead : 0;
        auto cost = [](const BatchRecord& r) { return r.ident.size() + r.json.size() + 2 * perValue; };
        std::vector<std::string_view> values;
        std::size_t i = 0;
        while (i < records_.size()) {
            if (expired(std::chrono::steady_clock::now())) return abandon(conn);
            if (cost(records_[i]) > budget) {
                rows_[i] = RowResult{RowStatus::refused, rowError(table_, common::Error{tooLargeText, "08S01"})};
                ++i;
                continue;
            }
            std::size_t end = i, bytes = 0;
            values.clear();
            while (end < records_.size() && end - i < chunkRows && cost(records_[end]) <= budget &&
                   bytes + cost(records_[end]) <= budget) {
                bytes += cost(records_[end]);
                values.push_back(records_[end].ident);
                values.push_back(records_[end].json);
                ++end;
            }
            std::size_t count = end - i;
            Outcome o = count == 1 ? conn.execValues(single_, values, true)
                                   : conn.execValues(statementFor(count), values, true);
            if (o.ok()) noteWitness(conn, i);
            if (!o.ok()) {
                if (!conn.healthy() || !refusedForRow(o)) return notFirst(o);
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

    // The chunk [from, to) again, one row per statement, to find the rows
    // the server refuses; the others stay in the transaction.
    Outcome rowByRow(Connection& conn, std::size_t from, std::size_t to) {
        for (std::size_t k = from; k < to; ++k) {
            if (expired(std::chrono::steady_clock::now())) return abandon(conn);
            std::string_view pair[] = {records_[k].ident, records_[k].json};
            Outcome o = conn.execValues(single_, pair, true);
            if (o.ok()) noteWitness(conn, k);
            if (o.ok()) continue;
            if (!conn.healthy() || !refusedForRow(o)) return notFirst(o);
            rows_[k] = RowResult{RowStatus::refused, rowError(table_, o.error)};
        }
        return {};
    }

    Outcome commit(Connection& conn) {
        // Never committed once the caller has stopped waiting for it.
        if (expired(std::chrono::steady_clock::now())) return abandon(conn);
        // The server ended the transaction on its own (it rolled it back):
        // a COMMIT now would succeed with nothing to commit.
        if (conn.inTransaction() == false)
            return Outcome{Fault::failed, common::makeError("the transaction ended before its COMMIT")};
        commitSent_.store(true, std::memory_order_release);
        Outcome o = conn.exec("COMMIT");
        // Sent and no reply: the server may or may not have committed.
        if (!o.ok() && o.fault != Fault::unusable && o.serverCode == 0) commitUnknown_ = true;
        if (!o.ok() && o.fault == Fault::unusable) o.fault = Fault::broken;
        return o;
    }

    // The first row an insert of this transaction added: a multi-row
    // insert reports the id of its first row.
    void noteWitness(Connection& conn, std::size_t row) {
        if (witnessId_ != 0) return;
        witnessId_ = conn.lastInsertId();
        witnessRow_ = row;
    }

    // The server refused this row for its data; anything else fails the
    // whole transaction.
    bool refusedForRow(const Outcome& o) {
        if (outOfIds(o.serverCode)) {
            idsExhausted_ = true;
            return false;
        }
        return refusedForItsData(o.error.code);
    }

    // A failure after the transaction began is never the pool's to retry
    // on another connection: the work itself decides.
    static Outcome notFirst(Outcome o) {
        if (o.fault == Fault::unusable) o.fault = Fault::broken;
        return o;
    }

    const std::string& statementFor(std::size_t rows) {
        if (multiRows_ != rows) {
            multi_ = insertRowsStatement(table_, rows);
            multiRows_ = rows;
        }
        return multi_;
    }

    std::vector<BatchRecord> records_;
    std::string table_;
    std::chrono::steady_clock::time_point deadline_;
    std::shared_ptr<Cutoff> cutoff_;
    std::string single_;
    std::string multi_;
    std::size_t multiRows_ = 0;
    std::vector<RowResult> rows_;
    bool commitUnknown_ = false;
    bool idsExhausted_ = false;
    std::uint64_t witnessId_ = 0;
    std::size_t witnessRow_ = 0;
    std::atomic<bool> commitSent_{false};
    std::atomic<unsigned> retries_{0};
};

// The outcome of racing the pool's work against the deadline.
struct Race {
    explicit Race(const boost::asio::any_io_executor& ex)
        : home(homeOf(ex)), strand(boost::asio::make_strand(home)), timer(strand) {}
    // The io_context itself where there is one: the insert then finds it to
    // run its non-blocking statement on, and the pool's operation, which may
    // outlive the io_context, keeps no strand of it.
    static boost::asio::any_io_executor homeOf(const boost::asio::any_io_executor& ex) {
        if (auto* ioc = ioContextOf(ex)) return ioc->get_executor();
        return ex;
    }
    boost::asio::any_io_executor home;
    boost::asio::any_io_executor strand;
    boost::asio::steady_timer timer;
    bool done = false;       // guarded by the strand
    bool abandoned = false;  // guarded by the strand
    common::Result<void> result;
};

// Completes the race from the pool's side.
auto finisher(std::shared_ptr<Race> race) {
    return boost::asio::bind_executor(race->home, [race](common::Result<void> r) {
        boost::asio::dispatch(race->strand, [race, r = std::move(r)]() mutable {
            if (race->abandoned) return;
            race->result = std::move(r);
            race->done = true;
            race->timer.cancel();
        });
    });
}

// Waits for the work or the deadline, whichever comes first. True when the
// work finished; false when it was given up (its cutoff is cut).
boost::asio::awaitable<bool> awaitRace(std::shared_ptr<Race> race, Cutoff& cutoff, bool& inFlight) {
    co_await boost::asio::dispatch(boost::asio::bind_executor(race->strand, boost::asio::use_awaitable));
    if (race->done) co_return true;
    auto [ec] = co_await race->timer.async_wait(
        boost::asio::bind_executor(race->strand, boost::asio::as_tuple(boost::asio::use_awaitable)));
    // Cancelled: only the finisher does that, after recording the result.
    if (ec == boost::asio::error::operation_aborted) co_return true;
    co_await boost::asio::dispatch(boost::asio::bind_executor(race->strand, boost::asio::use_awaitable));
    if (race->done) co_return true;
    race->abandoned = true;
    inFlight = cutoff.cut();
    co_return false;
}

std::shared_ptr<Race> makeRace(boost::asio::any_io_executor ex, std::chrono::steady_clock::time_point deadline) {
    auto race = std::make_shared<Race>(std::move(ex));
    race->timer.expires_at(deadline);
    return race;
}

// What a look at the table tells of a transaction whose COMMIT went
// unanswered. The transaction is all or nothing, so one of its rows tells.
enum class Verdict { committed, absent, unknown };

// Bounds the look when the caller set no deadline.
constexpr auto lookWindow = std::chrono::seconds(10);
// Pauses between looks grow by this much up to a second: a failover refuses
// the first ones for a few seconds.
constexpr auto lookPauseStep = std::chrono::milliseconds(100);
constexpr auto lookPauseMax = std::chrono::seconds(1);

// Looks, on another connection of the pool, for the row with `id`: present
// with `ident`, the transaction committed; absent, it did not. Tries again,
// with growing pauses, until `deadline` (a failover refuses connections and
// reads until the cluster has dropped the lost node).
boost::asio::awaitable<Verdict> lookForCommit(Pool& pool, boost::asio::any_io_executor ex, std::string table,
                                              std::uint64_t id, std::string ident,
                                              std::chrono::steady_clock::time_point deadline) {
    if (deadline == std::chrono::steady_clock::time_point::max())
        deadline = std::chrono::steady_clock::now() + lookWindow;
    // The id is a number of ours; the ident never enters the text, it is
    // compared here.
    const std::string query = "SELECT ident FROM " + table + " WHERE id = " + std::to_string(id);
    for (int attempt = 1;; ++attempt) {
        auto verdict = std::make_shared<std::optional<Verdict>>();
        auto work = [verdict, query, ident](Connection& conn) -> Outcome {
            // A causal read on a cluster node: the write-sets it has received
            // are applied before the read. Plain servers lack the variable.
            Outcome synced = conn.exec("SET SESSION wsrep_sync_wait = 1");
            if (!synced.ok() && (!conn.healthy() || synced.fault == Fault::unusable)) return synced;
            std::optional<std::string> value;
            Outcome o = conn.queryValue(query, value);
            if (!o.ok()) return o;
            // Back to the server's setting: on a cluster node it would also
            // make this connection's later transactions wait at their start.
            if (synced.ok()) (void)conn.exec("SET SESSION wsrep_sync_wait = DEFAULT");
            // Another ident under the id: the row is not ours, yet nothing says ours was never written.
            *verdict = !value ? Verdict::absent : *value == ident ? Verdict::committed : Verdict::unknown;
            return o;
        };
        auto cutoff = std::make_shared<Cutoff>();
        auto race = makeRace(ex, deadline);
        pool.asyncRun(work, cutoff, finisher(race));
        bool inFlight = false;
        bool finished = co_await awaitRace(race, *cutoff, inFlight);
        if (!finished) co_return Verdict::unknown;
        if (race->result && verdict->has_value()) co_return **verdict;
        const auto pause = std::min<std::chrono::steady_clock::duration>(lookPauseStep * attempt, lookPauseMax);
        if (std::chrono::steady_clock::now() + pause >= deadline) co_return Verdict::unknown;
        boost::asio::steady_timer timer(ex, pause);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

}  // namespace

RecordStore::RecordStore(Pool& pool, std::string tableName, TableHeadroom* ids)
    : pool_(pool), ids_(ids), tableName_(std::move(tableName)), insertQuery_(insertStatement(tableName_)) {}

boost::asio::awaitable<BatchResult> RecordStore::storeBatch(std::vector<BatchRecord> records, BatchOptions options) {
    auto storing = store(std::move(records), options);
    BatchResult result = co_await std::move(storing);
    if (ids_ != nullptr) {
        if (result.idsExhausted) {
            ids_->markExhausted();
        } else {
            for (const auto& row : result.rows) {
                if (row.status != RowStatus::stored) continue;
                ids_->markStored();
                break;
            }
        }
    }
    co_return result;
}

boost::asio::awaitable<BatchResult> RecordStore::store(std::vector<BatchRecord> records, BatchOptions options) {
    BatchResult result;
    if (records.empty()) co_return result;
    auto ex = co_await boost::asio::this_coro::executor;
    if (records.size() == 1 && records[0].ident.size() + records[0].json.size() <= singleInsertBytes) {
        result.rows.resize(1);
        result.rows[0] = co_await storeOne(ex, records[0], options, result);
        result.records = std::move(records);
        co_return result;
    }

    const std::size_t count = records.size();
    auto cutoff = std::make_shared<Cutoff>();
    auto tx = std::make_shared<Transaction>(std::move(records), tableName_, options.deadline, cutoff);
    auto race = makeRace(ex, options.deadline);
    auto work = [tx](Connection& conn) { return tx->run(conn); };
    pool_.asyncRun(work, cutoff, finisher(race));
    bool inFlight = false;
    bool finished = co_await awaitRace(race, *cutoff, inFlight);
    result.retries = tx->retries();

    if (!finished) {
        result.commitUnknown = tx->commitSent();
        common::Error reason = rowError(tableName_, common::makeError(deadlineText), result.commitUnknown);
        result.rows.assign(count, RowResult{RowStatus::notStored, reason});
        co_return result;
    }
    // The pool's thread is done with the transaction.
    result.rows = std::move(tx->rows());
    result.commitUnknown = tx->commitUnknown();
    result.idsExhausted = tx->idsExhausted();
    // Told as not stored, a batch that did commit would be sent again and
    // stored twice: the table says which it was.
    Verdict verdict = Verdict::unknown;
    if (!race->result && result.commitUnknown && tx->witnessId() != 0) {
        auto looking = lookForCommit(pool_, ex, tableName_, tx->witnessId(), tx->witnessIdent(),
                                     std::max(options.deadline, options.commitCheckDeadline));
        verdict = co_await std::move(looking);
    }
    result.records = tx->takeRecords();
    if (race->result) co_return result;
    if (verdict == Verdict::committed) {
        for (auto& row : result.rows)
            if (row.status == RowStatus::notStored) row = RowResult{RowStatus::stored, {}};
        result.commitUnknown = false;
        co_return result;
    }
    if (verdict == Verdict::absent) result.commitUnknown = false;
    common::Error reason = rowError(tableName_, race->result.error(), result.commitUnknown);
    for (auto& row : result.rows) {
        if (row.status == RowStatus::refused) continue;
        row = RowResult{RowStatus::notStored, reason};
    }
    co_return result;
}

boost::asio::awaitable<RowResult> RecordStore::storeOne(boost::asio::any_io_executor ex, const BatchRecord& record,
                                                        const BatchOptions& options, BatchResult& result) {
    for (int attempt = 1;; ++attempt) {
        auto cutoff = std::make_shared<Cutoff>();
        auto race = makeRace(ex, options.deadline);
        // Copies: a retry sends the same values again.
        pool_.asyncExecPrepared(insertQuery_, record.ident, record.json, cutoff, finisher(race));
        bool inFlight = false;
        bool finished = co_await awaitRace(race, *cutoff, inFlight);
        if (!finished) {
            // Cut while the insert was on its way: it may have been stored.
            result.commitUnknown = inFlight;
            co_return RowResult{RowStatus::notStored,
                                rowError(tableName_, common::makeError(deadlineText), inFlight, insertUnknownNote)};
        }
        if (race->result) co_return RowResult{RowStatus::stored, {}};
        const common::Error& e = race->result.error();
        if (e.message == invalidConnection) {
            // The connection was lost with the insert sent: the server may
            // have committed it. No id came back to look it up by, so the
            // doubt is reported (and the sender's resend may store it twice).
            result.commitUnknown = true;
            co_return RowResult{RowStatus::notStored, rowError(tableName_, e, true, insertUnknownNote)};
        }
        unsigned number = serverNumberOf(e);
        if (outOfIds(number)) {
            result.idsExhausted = true;
            co_return RowResult{RowStatus::notStored, rowError(tableName_, e)};
        }
        if (refusedForItsData(e.code) || tooLargeForServer(number))
            co_return RowResult{RowStatus::refused, rowError(tableName_, e)};
        if (attempt >= transactionAttempts || !worthRetrying(number, e.code))
            co_return RowResult{RowStatus::notStored, rowError(tableName_, e)};
        auto pause = backoff(attempt);
        if (std::chrono::steady_clock::now() + pause >= options.deadline)
            co_return RowResult{RowStatus::notStored, rowError(tableName_, e)};
        boost::asio::steady_timer timer(ex, pause);
        co_await timer.async_wait(boost::asio::use_awaitable);
        ++result.retries;
    }
}

}  // namespace storage
