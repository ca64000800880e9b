// RecordStore's transaction rules without a server: a connection that plays
// the server's part (a failed statement inserts nothing; a refused row makes
// its whole multi-row statement fail) and logs every command it is sent.
#include "storage/record_store.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

namespace storage {
namespace {

// What the stand-in server does, keyed by the idents a statement carries:
// "r22"/"r23" refused for their data; "sig" refused by a trigger's SIGNAL
// (45000, not the data); "dead" a deadlock (1213) the first
// `deadlocks` times; "lost" a connection lost mid-statement; "any-commit-lost"
// in the batch makes COMMIT's reply never come, "applied-commit-lost" the same
// after the server committed.
struct Script {
    // Counts down by one for each refused insert of "dead", so 1 fails the first attempt and lets
    // the second through, while 99 outlasts all the retries a case makes.
    int deadlocks = 0;
    int notReady = 0;      // BEGIN refused as by a cluster node not ready yet
    // Counts down per read. A failed read also breaks its connection, so the next look has to come
    // in on another one.
    int lookFailures = 0;  // reads that lose their connection
    std::size_t maxPacket = std::size_t{16} << 20;
};

// The server's state, shared by all connections the fixture's factory makes. A row committed over
// one connection can therefore be found over another, which is what the look after a lost COMMIT
// reply depends on.
struct Wire {
    std::mutex mutex;
    // Logged in the order sent, before the outcome is decided, so refused and lost commands appear
    // too. Statements other than START TRANSACTION, such as SET SESSION, are kept word for word,
    // and reads appear as "SELECT".
    std::vector<std::string> commands;                                   // "BEGIN", "INSERT n", "COMMIT", "ROLLBACK"
    std::vector<std::string> committed;                                  // idents, in order
    std::map<std::uint64_t, std::pair<std::string, std::string>> table;  // committed rows by id: ident, record
    // Not reset between cases, and neither is the table. Ids keep growing, so a look by id cannot
    // hit a row left by an earlier case.
    std::uint64_t nextId = 1;
    // Takes the mutex itself. A caller that already holds it would deadlock, because std::mutex is
    // not recursive.
    void log(std::string c) {
        std::lock_guard lock(mutex);
        commands.push_back(std::move(c));
    }
};

// One session with the server. Inserted rows wait in the pending vectors and reach the shared Wire
// at commit, so whatever a lost or rolled back transaction inserted stays invisible to the other
// connections.
class ScriptedConnection final : public Connection {
public:
    ScriptedConnection(Script& script, Wire& wire) : script_(script), wire_(wire) {}
    bool peerClosed() override { return false; }
    bool healthy() const override { return !broken_; }
    Outcome ping() override { return {}; }
    std::size_t maxPacket() const override { return script_.maxPacket; }
    void markBroken() override { broken_ = true; }

    // Commands without a rule of their own, such as SET SESSION, are logged and succeed.
    Outcome exec(std::string_view q) override {
        std::string command = q == "START TRANSACTION" ? "BEGIN" : std::string(q);
        wire_.log(command);
        // Refused before any transaction opens, and the connection stays healthy. In the log this
        // shows as BEGIN, ROLLBACK, BEGIN when the store tries again.
        if (command == "BEGIN" && script_.notReady > 0) {
            --script_.notReady;
            return refused("Error 1047 (08S01): WSREP has not yet prepared node for application use", "08S01", 1047);
        }
        if (command == "BEGIN") clearPending();
        if (command == "ROLLBACK") clearPending();
        if (command == "COMMIT") {
            // Checked before anything is committed: the reply is lost and the table has no trace
            // of the rows, so a later look finds them absent.
            for (const auto& i : pending_)
                if (i == "any-commit-lost") return lost();
            // Must be worked out before commitPending(), which empties pending_. The rows do reach
            // the table here, and only the reply is missing.
            bool replyLost = std::find(pending_.begin(), pending_.end(), "applied-commit-lost") != pending_.end();
            commitPending();
            if (replyLost) return lost();
        }
        return {};
    }
    // Answers "SELECT ident FROM t WHERE id = <n>" from the committed rows.
    Outcome queryValue(std::string_view q, std::optional<std::string>& value) override {
        // Logged ahead of the scripted failure, so failed looks can be counted in the log as well
        // as successful ones.
        wire_.log("SELECT");
        if (script_.lookFailures > 0) {
            --script_.lookFailures;
            return lost();
        }
        const std::string_view prefix = "SELECT CONCAT(OCTET_LENGTH(ident), ':', ident, json_data) FROM t WHERE id = ";
        // The query text is part of the contract: any other wording gets a syntax error instead of
        // a value, so a change to the store's SELECT has to be made here too.
        if (q.substr(0, prefix.size()) != prefix) return refused("Error 1064 (42000): syntax", "42000", 1064);
        std::lock_guard lock(wire_.mutex);
        auto it = wire_.table.find(std::stoull(std::string(q.substr(prefix.size()))));
        // An absent row is a successful read with an empty value, which keeps "not there" apart
        // from "could not be read". A found row comes back with its ident's length in front: ident
        // "a" with record "{}" gives "1:a{}".
        if (it == wire_.table.end()) value.reset();
        else
            value = std::to_string(it->second.first.size()) + ":" + it->second.first + it->second.second;
        return {};
    }
    // The first id of the latest successful insert, as MySQL reports it for a multi-row statement:
    // three rows taking ids 5, 6 and 7 give 5.
    std::uint64_t lastInsertId() const override { return lastInsertId_; }
    // Acts as a statement outside a transaction: a successful insert is committed at once, with no
    // COMMIT in the log. Rows already pending on this connection would be committed with it.
    Outcome execPrepared(std::string_view, std::span<const std::string> params) override {
        std::vector<std::string_view> views(params.begin(), params.end());
        Outcome o = insert(views);
        if (o.ok()) commitPending();
        return o;
    }
    // Leaves the rows pending until COMMIT, unlike execPrepared.
    Outcome execValues(std::string_view, std::span<const std::string_view> params, bool) override {
        return insert(params);
    }

private:
    // The parameters alternate ident and record, so their number must be even; eight of them log
    // as "INSERT 4". Rows are examined in order and the first special ident decides the outcome:
    // {"r22", "lost"} sent together is refused with 1406, and the connection breaks only when
    // "lost" is sent by itself. Nothing becomes pending until the whole list has passed, so a
    // failed statement adds no row.
    Outcome insert(std::span<const std::string_view> params) {
        wire_.log("INSERT " + std::to_string(params.size() / 2));
        std::vector<std::string> rows, records;
        for (std::size_t i = 0; i < params.size(); i += 2) {
            std::string ident(params[i]);
            if (ident == "r22") return refused("Error 1406 (22001): Data too long", "22001", 1406);
            if (ident == "r23") return refused("Error 4025 (23000): CONSTRAINT failed", "23000", 4025);
            // The connection breaks with the transaction still open, so rows pending from earlier
            // statements are never committed.
            if (ident == "lost") return lost();
            // A trigger's SIGNAL: the statement fails, the transaction stays open.
            if (ident == "sig") return refused("Error 1644 (45000): poisoned", "45000", 1644);
            if (ident == "dead" && script_.deadlocks > 0) {
                --script_.deadlocks;
                clearPending();  // the server rolls the whole transaction back
                return refused("Error 1213 (40001): Deadlock found", "40001", 1213);
            }
            rows.push_back(ident);
            records.emplace_back(params[i + 1]);
        }
        // Guards nextId, which all connections share. It is taken after the logging above, since
        // log() locks the same mutex.
        std::lock_guard lock(wire_.mutex);
        // Ids are taken at insert time and never given back, as auto-increment does.
        lastInsertId_ = wire_.nextId;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            pending_.push_back(rows[i]);
            pendingRecords_.push_back(records[i]);
            pendingIds_.push_back(wire_.nextId++);
        }
        return {};
    }
    // The three vectors are indexed together, so they have to be emptied together.
    void clearPending() {
        pending_.clear();
        pendingRecords_.clear();
        pendingIds_.clear();
    }
    // Publishes the pending rows under one lock, so a reader on another connection sees all of the
    // transaction or none of it. Clearing afterwards keeps a second COMMIT from storing the rows
    // again.
    void commitPending() {
        std::lock_guard lock(wire_.mutex);
        wire_.committed.insert(wire_.committed.end(), pending_.begin(), pending_.end());
        for (std::size_t i = 0; i < pending_.size(); ++i)
            wire_.table[pendingIds_[i]] = {pending_[i], pendingRecords_[i]};
        clearPending();
    }
    // The statement failed but the connection is still usable, so broken_ is left alone. The
    // SQLSTATE and the numeric code travel with the text, letting a data error (22001, 23000) be
    // told from a trigger's 45000 or a deadlock's 1213.
    static Outcome refused(std::string text, std::string state, unsigned code) {
        return Outcome{Fault::failed, common::Error{std::move(text), std::move(state)}, code};
    }
    // Marks the connection unusable and gives no server code, since no answer arrived from the
    // server.
    Outcome lost() {
        broken_ = true;
        return Outcome{Fault::broken, common::makeError("invalid connection")};
    }

    Script& script_;
    Wire& wire_;
    std::vector<std::string> pending_;
    std::vector<std::string> pendingRecords_;
    std::vector<std::uint64_t> pendingIds_;
    std::uint64_t lastInsertId_ = 0;
    // Once set it stays set: a lost connection does not become healthy again.
    bool broken_ = false;
};

class RecordStoreRules : public ::testing::Test {
protected:
    // Also called in the middle of a test to start over with a new pool and store. The script and
    // the wire are left as they are.
    void SetUp() override {
        Pool::Options options;
        options.limits = PoolLimits{2, 2, std::chrono::minutes(5)};
        // The factory gives new connections references to the fixture's script and wire, so a
        // change to script_ during a test also reaches connections that are already open.
        pool_ = std::make_unique<Pool>(
            [this]() -> common::Result<std::unique_ptr<Connection>> {
                return std::unique_ptr<Connection>(std::make_unique<ScriptedConnection>(script_, wire_));
            },
            std::move(options));
        store_ = std::make_unique<RecordStore>(*pool_, "t");
    }

    // Records and options are taken by value and live in the coroutine's frame. The store and the
    // result are references, which hold because the caller stays in io.run() until the coroutine
    // has finished.
    static boost::asio::awaitable<void> run(RecordStore& store, std::vector<BatchRecord> records, BatchOptions options,
                                            BatchResult& result) {
        auto stored = store.storeBatch(std::move(records), options);
        result = co_await std::move(stored);
    }
    static boost::asio::awaitable<void> runGroup(RecordStore& store, GroupMembers members,
                                                 std::vector<BatchResult>& results) {
        auto stored = store.storeGroup(std::move(members));
        results = co_await std::move(stored);
    }
    std::vector<BatchResult> storeGroup(const std::vector<std::vector<std::string>>& idents) {
        GroupMembers members;
        for (const auto& m : idents) {
            // The reference is good only until the next emplace_back, which may move the members,
            // so each member is filled before another is added.
            auto& records = members.emplace_back();
            for (const auto& i : m) records.push_back({i, "{}"});
        }
        std::vector<BatchResult> results;
        boost::asio::io_context io;
        boost::asio::co_spawn(io, runGroup(*store_, std::move(members), results), boost::asio::detached);
        // Blocks until the coroutine has ended, so the results are complete on return. With
        // detached, an exception is dropped and the results stay empty, which then shows as a
        // mismatch in the expected statuses.
        io.run();
        return results;
    }
    BatchResult store(const std::vector<std::string>& idents, BatchOptions options = {}) {
        std::vector<BatchRecord> records;
        for (const auto& i : idents) records.push_back({i, "{}"});
        BatchResult result;
        boost::asio::io_context io;
        boost::asio::co_spawn(io, run(*store_, std::move(records), options, result), boost::asio::detached);
        io.run();
        return result;
    }

    // Declared before the pool and the store because members are destroyed in reverse order: the
    // connections hold references to both and must go first.
    Script script_;
    Wire wire_;
    std::unique_ptr<Pool> pool_;
    std::unique_ptr<RecordStore> store_;
};

std::vector<RowStatus> statusesOf(const BatchResult& r) {
    std::vector<RowStatus> out;
    for (const auto& row : r.rows) out.push_back(row.status);
    return out;
}

TEST_F(RecordStoreRules, OutcomesPerRowAndCommandsSent) {
    const RowStatus S = RowStatus::stored, R = RowStatus::refused, N = RowStatus::notStored;
    struct Case {
        std::string name;
        std::vector<std::string> idents;
        int deadlocks;
        // One status per ident, in the order the idents are sent.
        std::vector<RowStatus> expected;
        std::vector<std::string> committed, commands;
        bool commitUnknown;
        int notReady = 0;
        int lookFailures = 0;
        // The check finds the row absent: it reads again until the absence
        // has held (`commands` ends with that read once).
        bool readUntilAbsenceHolds = false;
    };
    // On a Galera cluster this makes a read wait until the node has applied what the cluster
    // committed before it. Without it, a look through another node could miss a row that was in
    // fact committed.
    const std::string syncWait = "SET SESSION wsrep_sync_wait = 1";
    const std::string syncDefault = "SET SESSION wsrep_sync_wait = DEFAULT";
    // A data refusal does not end the transaction. For {"a", "r22", "b", "r23"} the INSERT 4
    // fails, four INSERT 1 follow under the same BEGIN, and one COMMIT stores "a" and "b". A
    // deadlock does end it, so the retry starts again from BEGIN.
    const Case cases[] = {
        {"one record: its own transaction", {"solo"}, 0, {S}, {"solo"}, {"BEGIN", "INSERT 1", "COMMIT"}, false},
        {"one record lost mid-insert: not stored, and sending again is safe",
         {"lost"},
         0,
         {N},
         {},
         {"BEGIN", "INSERT 1"},
         false},
        {"all rows in one statement",
         {"a", "b", "c"},
         0,
         {S, S, S},
         {"a", "b", "c"},
         {"BEGIN", "INSERT 3", "COMMIT"},
         false},
        {"refused rows found row by row inside the transaction",
         {"a", "r22", "b", "r23"},
         0,
         {S, R, S, R},
         {"a", "b"},
         {"BEGIN", "INSERT 4", "INSERT 1", "INSERT 1", "INSERT 1", "INSERT 1", "COMMIT"},
         false},
        {"deadlock once: the whole transaction again",
         {"a", "dead"},
         1,
         {S, S},
         {"a", "dead"},
         {"BEGIN", "INSERT 2", "ROLLBACK", "BEGIN", "INSERT 2", "COMMIT"},
         false},
        {"deadlock every time: three attempts, nothing stored",
         {"a", "dead"},
         99,
         {N, N},
         {},
         {"BEGIN", "INSERT 2", "ROLLBACK", "BEGIN", "INSERT 2", "ROLLBACK", "BEGIN", "INSERT 2", "ROLLBACK"},
         false},
        {"connection lost mid-batch: nothing stored, no retry",
         {"a", "lost", "b"},
         0,
         {N, N, N},
         {},
         {"BEGIN", "INSERT 3"},
         false},
        {"refused row kept refused when the batch is lost",
         {"r22", "lost"},
         0,
         {R, N},
         {},
         {"BEGIN", "INSERT 2", "INSERT 1", "INSERT 1"},
         false},
        {"commit with no reply, committed: the table says stored",
         {"a", "applied-commit-lost"},
         0,
         {S, S},
         {"a", "applied-commit-lost"},
         {"BEGIN", "INSERT 2", "COMMIT", syncWait, "SELECT", syncDefault},
         false},
        {"commit with no reply, not committed: not stored, and sending again is safe",
         {"a", "any-commit-lost"},
         0,
         {N, N},
         {},
         {"BEGIN", "INSERT 2", "COMMIT", syncWait, "SELECT", syncDefault},
         false,
         0,
         0,
         true},
        {"commit with no reply, refused rows stay refused when it committed",
         {"r22", "a", "applied-commit-lost"},
         0,
         {R, S, S},
         {"a", "applied-commit-lost"},
         {"BEGIN", "INSERT 3", "INSERT 1", "INSERT 1", "INSERT 1", "COMMIT", syncWait, "SELECT", syncDefault},
         false},
        {"cluster node not ready at BEGIN: retried",
         {"a", "b"},
         0,
         {S, S},
         {"a", "b"},
         {"BEGIN", "ROLLBACK", "BEGIN", "INSERT 2", "COMMIT"},
         false,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wire_.commands.clear();
        wire_.committed.clear();
        // Set afresh per case because counters can be left over: 99 deadlocks less three attempts
        // leaves 96, which would spoil a later case that uses "dead".
        script_.deadlocks = c.deadlocks;
        script_.notReady = c.notReady;
        script_.lookFailures = c.lookFailures;
        BatchResult result = store(c.idents);
        EXPECT_EQ(statusesOf(result), c.expected);
        EXPECT_EQ(wire_.committed, c.committed);
        std::vector<std::string> sent = wire_.commands;
        if (c.readUntilAbsenceHolds) {
            const std::vector<std::string> read = {syncWait, "SELECT", syncDefault};
            int again = 0;
            const auto n = static_cast<std::ptrdiff_t>(read.size());
            // Drops the last read while the one before it is identical, leaving a single read to
            // compare. Three reads make nine entries, cut twice down to three, so `again` is 2.
            // The size check keeps both ranges inside the log.
            while (sent.size() >= 2 * read.size() && std::equal(read.begin(), read.end(), sent.end() - n) &&
                   std::equal(read.begin(), read.end(), sent.end() - 2 * n)) {
                sent.resize(sent.size() - read.size());
                ++again;
            }
            EXPECT_GE(again, 2) << "an absent row was believed at the first read";
        }
        EXPECT_EQ(sent, c.commands);
        EXPECT_EQ(result.commitUnknown, c.commitUnknown);
        for (const auto& row : result.rows) {
            if (row.status == RowStatus::stored) continue;
            // rfind with position 0 tests for a prefix. Refused and not stored rows alike must
            // carry it.
            EXPECT_EQ(row.error.message.rfind("error al insertar datos en t: ", 0), 0u) << row.error.message;
            if (c.commitUnknown) {
                EXPECT_NE(row.error.message.find("COMMIT"), std::string::npos) << row.error.message;
            }
        }
    }
}

// A COMMIT left unanswered during a failover: the table cannot be read
// until the cluster has dropped the lost node, which may take longer than a
// few quick tries and longer than the batch's own deadline. The look goes on
// until its own deadline; only then is the outcome unknown.
TEST_F(RecordStoreRules, LookIntoAnUnansweredCommitLastsUntilItsDeadline) {
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    const RowStatus S = RowStatus::stored, N = RowStatus::notStored;
    const BatchOptions defaults;
    struct Case {
        const char* name;
        int lookFailures;
        Clock::duration batchDeadline, checkDeadline;  // from the start; zero: unset
        std::vector<RowStatus> expected;
        bool commitUnknown;
        // Bounds on the time taken. The lower one shows that the look kept waiting, as with 250ms
        // against a batch deadline of 150ms; the upper one shows that it stopped.
        Clock::duration atLeast, below;
    };
    const Case cases[] = {
        {"five failed looks, then found", 5, 0s, 0s, {S, S}, false, 1400ms, 5s},
        {"found after the batch's deadline, within the look's", 2, 150ms, 5s, {S, S}, false, 250ms, 3s},
        {"never readable: unknown at the look's deadline", 99, 100ms, 1200ms, {N, N}, true, 700ms, 3s},
        {"no look deadline: the batch's own", 2, 150ms, 0s, {N, N}, true, 0ms, 1s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script_.lookFailures = c.lookFailures;
        wire_.commands.clear();
        wire_.committed.clear();
        const auto start = Clock::now();
        BatchOptions options;
        // Deadlines are points in time, so they are counted from `start`, taken just before the
        // call. Zero keeps the default of BatchOptions.
        options.deadline = c.batchDeadline == 0s ? defaults.deadline : start + c.batchDeadline;
        options.commitCheckDeadline = c.checkDeadline == 0s ? defaults.commitCheckDeadline : start + c.checkDeadline;
        BatchResult result = store({"a", "applied-commit-lost"}, options);
        const auto took = Clock::now() - start;
        EXPECT_EQ(statusesOf(result), c.expected);
        EXPECT_EQ(result.commitUnknown, c.commitUnknown);
        // The server did commit: only the answer differs.
        EXPECT_EQ(wire_.committed, (std::vector<std::string>{"a", "applied-commit-lost"}));
        // One transaction, then nothing but looks: each a causal read and
        // its SELECT, the found one also resetting the setting.
        const std::string syncWait = "SET SESSION wsrep_sync_wait = 1";
        // Three commands for the transaction and two for the first look. It has to be an ASSERT,
        // since the iterators and indexes below rely on that length.
        ASSERT_GE(wire_.commands.size(), 5u);
        EXPECT_EQ(std::vector<std::string>(wire_.commands.begin(), wire_.commands.begin() + 3),
                  (std::vector<std::string>{"BEGIN", "INSERT 2", "COMMIT"}));
        std::size_t end = wire_.commands.size();
        // The reset is sent after a read that got its answer. A lost connection takes its session
        // setting with it, so failed looks have nothing to reset.
        if (!c.commitUnknown) {
            EXPECT_EQ(wire_.commands.back(), "SET SESSION wsrep_sync_wait = DEFAULT");
            --end;
        }
        ASSERT_EQ((end - 3) % 2, 0u);
        for (std::size_t i = 3; i < end; i += 2) {
            EXPECT_EQ(wire_.commands[i], syncWait);
            EXPECT_EQ(wire_.commands[i + 1], "SELECT");
        }
        if (!c.commitUnknown) {
            // Five failures and one success make six looks: 3 + 6 * 2 + 1 = 16 commands, `end` is
            // 15, and (15 - 3) / 2 = 6. When the outcome is unknown the number depends on timing,
            // so it is not checked.
            EXPECT_EQ((end - 3) / 2, static_cast<std::size_t>(c.lookFailures + 1));
        }
        if (c.commitUnknown) {
            EXPECT_NE(result.rows[0].error.message.find("sin respuesta al COMMIT"), std::string::npos);
        }
        EXPECT_GE(took, c.atLeast);
        EXPECT_LT(took, c.below);
    }
}

// Several requests in one transaction: a member refused for a reason other
// than its rows' data fails alone, its neighbours are stored once; a failure
// of the whole transaction fails every member; an unanswered COMMIT is
// resolved for the whole group from its first row.
TEST_F(RecordStoreRules, GroupMembersKeepTheirOwnOutcome) {
    const RowStatus S = RowStatus::stored, R = RowStatus::refused, N = RowStatus::notStored;
    using Statuses = std::vector<std::vector<RowStatus>>;
    struct Case {
        std::string name;
        // Idents grouped by member; the expected statuses have the same shape.
        std::vector<std::vector<std::string>> members;
        int deadlocks;
        Statuses expected;
        std::vector<std::string> committed, commands;
    };
    const std::string syncWait = "SET SESSION wsrep_sync_wait = 1";
    const std::string syncDefault = "SET SESSION wsrep_sync_wait = DEFAULT";
    // In the poisoned case "sig" fails the shared INSERT 4 with 45000, which is not about a row's
    // data, so the group is rolled back and each member gets its own transaction. With "r22" the
    // rows are tried one by one inside the shared transaction instead. A lost connection or a
    // lasting deadlock does not lead to separate runs.
    const Case cases[] = {
        {"one transaction, one multi-row insert for all",
         {{"a"}, {"b", "c"}, {"d"}},
         0,
         {{S}, {S, S}, {S}},
         {"a", "b", "c", "d"},
         {"BEGIN", "INSERT 4", "COMMIT"}},
        {"a poisoned member fails alone; the others run alone and are stored",
         {{"a"}, {"sig"}, {"b", "c"}},
         0,
         {{S}, {N}, {S, S}},
         {"a", "b", "c"},
         {"BEGIN", "INSERT 4", "ROLLBACK", "BEGIN", "INSERT 1", "COMMIT", "BEGIN", "INSERT 1", "ROLLBACK", "BEGIN",
          "INSERT 2", "COMMIT"}},
        {"refused rows stay a member's own",
         {{"a", "r22"}, {"b"}},
         0,
         {{S, R}, {S}},
         {"a", "b"},
         {"BEGIN", "INSERT 3", "INSERT 1", "INSERT 1", "INSERT 1", "COMMIT"}},
        {"connection lost: every member not stored", {{"a"}, {"lost"}}, 0, {{N}, {N}}, {}, {"BEGIN", "INSERT 2"}},
        {"deadlock after its retries: every member not stored",
         {{"a"}, {"dead"}},
         99,
         {{N}, {N}},
         {},
         {"BEGIN", "INSERT 2", "ROLLBACK", "BEGIN", "INSERT 2", "ROLLBACK", "BEGIN", "INSERT 2", "ROLLBACK"}},
        {"unanswered COMMIT that committed: every member stored",
         {{"a"}, {"applied-commit-lost"}},
         0,
         {{S}, {S}},
         {"a", "applied-commit-lost"},
         {"BEGIN", "INSERT 2", "COMMIT", syncWait, "SELECT", syncDefault}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wire_.commands.clear();
        wire_.committed.clear();
        script_.deadlocks = c.deadlocks;
        auto results = storeGroup(c.members);
        Statuses got;
        for (const auto& r : results) got.push_back(statusesOf(r));
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(wire_.committed, c.committed);
        EXPECT_EQ(wire_.commands, c.commands);
        for (std::size_t m = 0; m < results.size(); ++m) {
            EXPECT_FALSE(results[m].commitUnknown);
            for (const auto& row : results[m].rows) {
                if (row.status != RowStatus::notStored) continue;
                EXPECT_EQ(row.error.message.rfind("error al insertar datos en t: ", 0), 0u) << row.error.message;
            }
        }
    }
    // Run again to check the whole message: the store's prefix followed by the server's own text,
    // so the sender of the poisoned member learns the real cause.
    auto poisoned = storeGroup({{"a"}, {"sig"}});
    ASSERT_EQ(poisoned.size(), 2u);
    EXPECT_EQ(poisoned[1].rows[0].error.message, "error al insertar datos en t: Error 1644 (45000): poisoned");
}

TEST_F(RecordStoreRules, ChunksFollowThePacketLimitAndRowCount) {
    struct Case {
        std::string name;
        std::size_t records, maxPacket;
        std::vector<std::string> inserts;
    };
    // Each record costs its ident, "{}" and 22 bytes of packet overhead.
    const Case cases[] = {
        {"row count", 2500, std::size_t{16} << 20, {"INSERT 1000", "INSERT 1000", "INSERT 500"}},
        {"packet size", 10, 64 + 3 * 27, {"INSERT 3", "INSERT 3", "INSERT 3", "INSERT 1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wire_.commands.clear();
        script_.maxPacket = c.maxPacket;
        SetUp();  // connections read the packet limit when they open
        std::vector<std::string> idents;
        // Stays between 100 and 999 so that all idents have the same length, which the packet
        // arithmetic needs. They repeat after 900 records, which does no harm because rows are
        // keyed by id.
        for (std::size_t i = 0; i < c.records; ++i) idents.push_back(std::to_string(100 + i % 900));
        BatchResult result = store(idents);
        EXPECT_EQ(statusesOf(result), std::vector<RowStatus>(c.records, RowStatus::stored));
        std::vector<std::string> inserts;
        // Keeps the inserts alone: the sizes of the chunks are under test here, not how they are
        // spread over transactions.
        for (const auto& cmd : wire_.commands)
            if (cmd.rfind("INSERT", 0) == 0) inserts.push_back(cmd);
        EXPECT_EQ(inserts, c.inserts);
    }
}

}  // namespace
}  // namespace storage
