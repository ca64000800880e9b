// The commit-outcome check: see commit_check.hpp.
#include "storage/commit_check.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>

#include "storage/within_deadline.hpp"

namespace storage {

namespace {

// Bounds the check when the caller set no deadline.
constexpr auto checkWindow = std::chrono::seconds(10);
// Pauses between reads grow by this much up to a second: a failover refuses
// the first ones for a few seconds.
constexpr auto pauseStep = std::chrono::milliseconds(100);
constexpr auto pauseMax = std::chrono::seconds(1);
// Absence is believed only once it has held this long. A COMMIT whose
// connection was cut may still be carried out by the server that received
// it, and reach the node read here a moment later: a cluster node marked
// down by its proxy while committing, say. Read too early, that batch
// would be reported not stored, and the sender's resend would store it
// twice.
constexpr auto absenceSettles = std::chrono::seconds(2);
constexpr auto absentPause = std::chrono::milliseconds(250);

// `value` is "<ident's length>:<ident><record>" as the check's query reads it.
bool isFirstRow(std::string_view value, std::string_view ident, std::string_view json, SameJson sameJson) {
    const std::size_t colon = value.find(':');
    std::size_t length = 0;
    if (colon == std::string_view::npos ||
        std::from_chars(value.data(), value.data() + colon, length).ptr != value.data() + colon ||
        length > value.size() - colon - 1)
        return false;
    const std::string_view storedIdent = value.substr(colon + 1, length);
    const std::string_view storedJson = value.substr(colon + 1 + length);
    return storedIdent == ident && (storedJson == json || (sameJson != nullptr && sameJson(storedJson, json)));
}

}  // namespace

boost::asio::awaitable<CommitCheck> checkCommit(Pool& pool, std::string table, std::uint64_t firstRowId,
                                                std::string firstRowIdent, std::string firstRowJson,
                                                Connection::ServerSession committer,
                                                std::chrono::steady_clock::time_point deadline, SameJson sameJson) {
    if (deadline == std::chrono::steady_clock::time_point::max())
        deadline = std::chrono::steady_clock::now() + checkWindow;
    auto ex = co_await boost::asio::this_coro::executor;
    // The id is a number of ours; the ident and the record never enter the
    // text, they are compared here. Both in one value: the ident's length in
    // bytes, a colon, the ident, the record.
    const std::string query = "SELECT CONCAT(OCTET_LENGTH(ident), ':', ident, json_data) FROM " + table +
                              " WHERE id = " + std::to_string(firstRowId);
    // Its own sessions are listed to any user. "Sleep": between commands.
    const std::string committerQuery =
        "SELECT COMMAND FROM information_schema.PROCESSLIST WHERE ID = " + std::to_string(committer.id);
    std::optional<std::chrono::steady_clock::time_point> absentSince;
    for (int attempt = 1;; ++attempt) {
        auto found = std::make_shared<std::optional<CommitCheck>>();
        auto committing = std::make_shared<bool>(false);
        auto work = [found, committing, query, committerQuery, committer, firstRowIdent, firstRowJson,
                     sameJson](Connection& conn) -> Outcome {
            // Before the row: a session found idle or gone has finished its
            // COMMIT, so the row read after tells its outcome.
            if (committer.id != 0 && !committer.server.empty() && conn.serverSession().server == committer.server) {
                std::optional<std::string> command;
                Outcome listed = conn.queryValue(committerQuery, command);
                if (!listed.ok()) return listed;
                *committing = command && *command != "Sleep";
            }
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
            // Another row under the id: not ours, yet nothing says ours was
            // never written.
            *found = !value                                                      ? CommitCheck::absent
                     : isFirstRow(*value, firstRowIdent, firstRowJson, sameJson) ? CommitCheck::committed
                                                                                 : CommitCheck::unknown;
            return o;
        };
        auto read = pool.asyncRun(work, boost::asio::use_awaitable);
        std::optional<Outcome> outcome = co_await withinDeadline(std::move(read), deadline);
        if (!outcome) co_return CommitCheck::unknown;
        std::chrono::steady_clock::duration pause =
            std::min<std::chrono::steady_clock::duration>(pauseStep * attempt, pauseMax);
        if (outcome->ok() && found->has_value()) {
            if (**found != CommitCheck::absent) co_return **found;
            const auto now = std::chrono::steady_clock::now();
            // Nothing settles while the COMMIT may still be running.
            if (*committing) absentSince.reset();
            else if (!absentSince)
                absentSince = now;
            if (absentSince && now - *absentSince >= absenceSettles) co_return CommitCheck::absent;
            pause = absentPause;
        }
        if (std::chrono::steady_clock::now() + pause >= deadline) co_return CommitCheck::unknown;
        boost::asio::steady_timer timer(ex, pause);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

}  // namespace storage
