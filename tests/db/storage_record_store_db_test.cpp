// Batches through RecordStore against the sandbox server: all or nothing,
// rows the server refuses skipped inside the transaction, transient failures
// retried as a whole, chunks cut to the packet limit, and a deadline that
// holds even when the server stops answering.
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "storage/commit_check.hpp"
#include "storage/mysql_connection.hpp"
#include "storage/record_store.hpp"
#include "storage/record_table.hpp"
#include "storage_db_support.hpp"

namespace storagetest {
namespace {

using storage::BatchRecord;
using storage::BatchResult;
using storage::RowStatus;
using namespace std::chrono_literals;

boost::asio::awaitable<void> awaitBatch(storage::RecordStore& store, std::vector<BatchRecord> records,
                                        storage::BatchOptions options, BatchResult& result) {
    auto stored = store.storeBatch(std::move(records), options);
    result = co_await std::move(stored);
}

BatchResult storeBatch(storage::RecordStore& store, std::vector<BatchRecord> records,
                       storage::BatchOptions options = {}) {
    BatchResult result;
    boost::asio::io_context& io = awaitedIo();
    io.restart();
    boost::asio::co_spawn(io, awaitBatch(store, std::move(records), options, result), boost::asio::detached);
    runOnTwoThreads(io);
    return result;
}

boost::asio::awaitable<void> awaitGroup(storage::RecordStore& store, storage::GroupMembers members,
                                        std::vector<BatchResult>& results) {
    auto stored = store.storeGroup(std::move(members));
    results = co_await std::move(stored);
}

std::vector<BatchResult> storeGroup(storage::RecordStore& store, storage::GroupMembers members) {
    std::vector<BatchResult> results;
    boost::asio::io_context& io = awaitedIo();
    io.restart();
    boost::asio::co_spawn(io, awaitGroup(store, std::move(members), results), boost::asio::detached);
    runOnTwoThreads(io);
    return results;
}

std::vector<BatchRecord> numbered(const std::string& prefix, std::size_t n, std::size_t jsonBytes = 0) {
    std::vector<BatchRecord> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::string ident = prefix + std::to_string(i);
        std::string json = "{\"n\":" + std::to_string(i);
        if (jsonBytes > json.size() + 8) json += ",\"p\":\"" + std::string(jsonBytes - json.size() - 8, 'x') + "\"";
        json += "}";
        out.push_back({std::move(ident), std::move(json)});
    }
    return out;
}

std::vector<RowStatus> statuses(const BatchResult& r) {
    std::vector<RowStatus> out;
    for (const auto& row : r.rows) out.push_back(row.status);
    return out;
}

class RecordStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_DB();
        table_ = unique("flespi_b");
        drop();
        pool_ = poolFor(settings());
        ASSERT_TRUE(pool_->exec(storage::createTableStatement(table_)));
        store_ = std::make_unique<storage::RecordStore>(*pool_, table_);
    }
    void TearDown() override {
        store_.reset();
        pool_.reset();
        if (!table_.empty()) drop();
    }
    void drop() {
        root().exec("DROP TABLE IF EXISTS " + qualified());
        root().exec("DROP TABLE IF EXISTS " + qualified() + "_ctl");
    }
    std::string qualified() const { return env().name + "." + table_; }
    // The idents in id order.
    std::vector<std::string> storedIdents() {
        std::vector<std::string> out;
        for (auto& row : root().query("SELECT ident FROM " + qualified() + " ORDER BY id")) out.push_back(*row[0]);
        return out;
    }
    static std::vector<std::string> identsOf(const std::vector<BatchRecord>& records) {
        std::vector<std::string> out;
        for (const auto& r : records) out.push_back(r.ident);
        return out;
    }
    // A control table the server does not roll back (Aria), read by triggers.
    void control(int value) {
        root().exec("CREATE TABLE IF NOT EXISTS " + qualified() + "_ctl (v INT, fired INT) ENGINE=Aria");
        root().exec("DELETE FROM " + qualified() + "_ctl");
        root().exec("INSERT INTO " + qualified() + "_ctl VALUES (" + std::to_string(value) + ", 0)");
    }
    int fired() { return std::stoi(root().scalar("SELECT fired FROM " + qualified() + "_ctl")); }
    // Kills the session whose insert sleeps in a trigger, once there is one;
    // false when none shows up in time. The trigger runs as its definer, so
    // the session is found by what it does.
    bool killSleepingInsert() {
        std::string id;
        if (!eventually([&] {
                id = root().scalar(
                    "SELECT ID FROM information_schema.PROCESSLIST WHERE COMMAND = 'Execute' AND "
                    "STATE = 'User sleep' AND ID <> CONNECTION_ID()");
                return !id.empty();
            }))
            return false;
        root().exec("KILL CONNECTION " + id);
        return true;
    }

    // The pool's idle session becomes one the store has used, and the
    // table is empty again.
    void warmUp() {
        ASSERT_EQ(statuses(storeBatch(*store_, {{"warm", "{}"}})), std::vector<RowStatus>{RowStatus::stored});
        root().exec("DELETE FROM " + qualified());
    }
    void singleRecordLostMidInsert(bool warm);
    void singleRecordGivenUpOnALockedTable(bool warm);

    std::string table_;
    std::unique_ptr<storage::Pool> pool_;
    std::unique_ptr<storage::RecordStore> store_;
};

TEST_F(RecordStoreTest, BatchesAreStoredInRecordOrder) {
    struct Case {
        std::string name;
        std::vector<BatchRecord> records;
    };
    const Case cases[] = {
        {"one record", numbered("one", 1)},
        {"a few records", numbered("few", 3)},
        {"several chunks by row count", numbered("rows", 4321, 200)},
        // About 60 MiB: chunks cut to the server's 16 MiB packet limit.
        {"several chunks by packet size", numbered("bytes", 60, 1 << 20)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = storeBatch(*store_, c.records);
        ASSERT_EQ(result.rows.size(), c.records.size());
        EXPECT_EQ(statuses(result), std::vector<RowStatus>(c.records.size(), RowStatus::stored));
        EXPECT_FALSE(result.commitUnknown);
        EXPECT_EQ(storedIdents(), identsOf(c.records)) << "ids increase with record order";
        root().exec("DELETE FROM " + qualified());
    }
}

// The session a store used keeps autocommit off, so each later transaction
// on it opens with its first INSERT (no START TRANSACTION round trip); a
// lone record on such a session runs without the pool's thread, through
// the non-blocking calls and their own prepared statement. Any other
// statement on that session autocommits again: a plain insert after the
// store's transactions is stored without a COMMIT of its own.
TEST_F(RecordStoreTest, TransactionsOpenWithTheirInsertAndOtherStatementsStillAutocommit) {
    root().exec("TRUNCATE TABLE mysql.general_log");
    root().exec("SET GLOBAL log_output = 'TABLE'");
    root().exec("SET GLOBAL general_log = 1");
    {
        auto pool = poolFor(settings(), storage::PoolLimits{1, 1, {}});
        ASSERT_TRUE(pool);
        storage::RecordStore store(*pool, table_);
        EXPECT_EQ(statuses(storeBatch(store, numbered("lone", 1))), std::vector<RowStatus>{RowStatus::stored});
        EXPECT_EQ(statuses(storeBatch(store, numbered("few", 3))), std::vector<RowStatus>(3, RowStatus::stored));
        EXPECT_EQ(statuses(storeBatch(store, numbered("fast", 1))), std::vector<RowStatus>{RowStatus::stored});
        ASSERT_TRUE(pool->execPrepared(storage::insertStatement(table_), {"plain", "{}"}));
        // Read by another session while this one is still open: only a
        // committed row shows there.
        EXPECT_EQ(storedIdents(), (std::vector<std::string>{"lone0", "few0", "few1", "few2", "fast0", "plain"}));
    }
    root().exec("SET GLOBAL general_log = 0");
    const std::string thread =
        root().scalar("SELECT thread_id FROM mysql.general_log WHERE argument LIKE '%lone0%' LIMIT 1");
    ASSERT_FALSE(thread.empty());
    std::vector<std::string> seen;
    for (auto& row : root().query("SELECT command_type, argument FROM mysql.general_log WHERE thread_id = " + thread)) {
        const std::string command = row[0].value_or(""), argument = row[1].value_or("");
        if (command == "Query" && argument.rfind("SET NAMES", 0) != 0 && argument.rfind("SELECT @@", 0) != 0)
            seen.push_back(argument);
        else if (command == "Execute" || command == "Prepare")
            seen.push_back(command);
    }
    const std::vector<std::string> expected = {
        "SET autocommit=0", "Prepare", "Execute", "COMMIT",  // the first lone record
        "Prepare",          "Execute", "COMMIT",             // three records
        "Prepare",          "Execute", "COMMIT",             // a lone record, non-blocking
        "SET autocommit=1", "Prepare", "Execute",            // the plain insert
    };
    EXPECT_EQ(seen, expected);
}

TEST_F(RecordStoreTest, RowsRefusedForTheirDataAreSkippedInsideTheBatch) {
    const std::string deep = std::string(40, '[') + std::string(40, ']');
    const std::string tooLong = std::string(300, 'i');
    const std::string overPacket = "\"" + std::string(17 << 20, 'p') + "\"";
    struct Case {
        std::string name;
        std::vector<BatchRecord> records;
        std::vector<RowStatus> expected;
        std::vector<std::string> errors;  // the start of each refused row's error
    };
    const RowStatus S = RowStatus::stored, R = RowStatus::refused;
    const std::string prefix = "error al insertar datos en " + table_ + ": ";
    const Case cases[] = {
        {"ident over 255 characters and JSON nested too deep",
         {{"a", "{}"}, {tooLong, "{}"}, {"b", "{}"}, {"deep", deep}, {"c", "{}"}},
         {S, R, S, R, S},
         {prefix + "Error 1406 (22001): Data too long", prefix + "Error 4025 (23000): CONSTRAINT"}},
        // The session is the store's by now: a lone record starts without
        // the pool's thread, and a refusal there goes back to it.
        {"the only record's ident is over 255 characters", {{tooLong, "{}"}}, {R}, {prefix + "Error 1406 (22001)"}},
        {"the only record is nested too deep", {{"deep", deep}}, {R}, {prefix + "Error 4025 (23000)"}},
        {"record over the server's packet limit",
         {{"a", "{}"}, {"big", overPacket}, {"b", "{}"}},
         {S, R, S},
         {prefix + "Error 1153 (08S01): Got a packet bigger than 'max_allowed_packet' bytes"}},
        {"the only record is over the packet limit", {{"big", overPacket}}, {R}, {prefix + "Error 1153 (08S01)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = storeBatch(*store_, c.records);
        ASSERT_EQ(statuses(result), c.expected);
        std::vector<std::string> expectedIdents;
        std::size_t refused = 0;
        for (std::size_t i = 0; i < c.records.size(); ++i) {
            if (c.expected[i] == S) {
                expectedIdents.push_back(c.records[i].ident);
                continue;
            }
            ASSERT_LT(refused, c.errors.size());
            EXPECT_EQ(result.rows[i].error.message.rfind(c.errors[refused++], 0), 0u) << result.rows[i].error.message;
        }
        EXPECT_EQ(storedIdents(), expectedIdents);
        root().exec("DELETE FROM " + qualified());
    }
}

// A trigger raises a serialization failure (SQLSTATE 40001) while its
// counter is below the limit; the whole transaction is run again.
TEST_F(RecordStoreTest, SerializationFailuresAreRetriedAsAWhole) {
    root().exec("CREATE TABLE IF NOT EXISTS " + qualified() + "_ctl (v INT, fired INT) ENGINE=Aria");
    root().exec("CREATE TRIGGER " + qualified() + "_conflict BEFORE INSERT ON " + qualified() +
                " FOR EACH ROW BEGIN IF NEW.ident = 'conflict' AND (SELECT fired < v FROM " + qualified() +
                "_ctl) THEN UPDATE " + qualified() +
                "_ctl SET fired = fired + 1; SIGNAL SQLSTATE '40001' SET "
                "MESSAGE_TEXT = 'serialization failure'; END IF; END");
    struct Case {
        std::string name;
        int failures;
        std::size_t records;
        bool stored;
        int raised;  // how often the trigger refused
    };
    const Case cases[] = {
        {"batch, fails once", 1, 3, true, 1},
        {"batch, fails every time", 100, 3, false, 3},
        {"one record, fails once", 1, 1, true, 1},
        {"one record, fails every time", 100, 1, false, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        control(c.failures);
        auto records = numbered("r", c.records);
        records.back().ident = "conflict";
        auto result = storeBatch(*store_, records);
        EXPECT_EQ(statuses(result),
                  std::vector<RowStatus>(c.records, c.stored ? RowStatus::stored : RowStatus::notStored));
        EXPECT_EQ(fired(), c.raised);
        EXPECT_EQ(storedIdents(), c.stored ? identsOf(records) : std::vector<std::string>{});
        if (!c.stored) {
            EXPECT_NE(result.rows[0].error.message.find("(40001)"), std::string::npos);
        }
        root().exec("DELETE FROM " + qualified());
    }
    root().exec("DROP TRIGGER " + qualified() + "_conflict");
}

// A trigger sleeps on a marked row; the batch's connection is killed from
// another session meanwhile. Nothing stays; the same batch again is stored
// once.
TEST_F(RecordStoreTest, KilledConnectionLeavesNothingAndAResendStoresOnce) {
    control(1);
    root().exec("CREATE TRIGGER " + qualified() + "_slow BEFORE INSERT ON " + qualified() +
                " FOR EACH ROW BEGIN IF NEW.ident = 'slow' AND (SELECT v FROM " + qualified() +
                "_ctl) = 1 THEN DO SLEEP(5); END IF; END");
    auto records = numbered("k", 2500, 100);
    records[1700].ident = "slow";  // in the second chunk
    auto pending = std::async(std::launch::async, [&] { return storeBatch(*store_, records); });
    ASSERT_TRUE(killSleepingInsert());
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    auto result = pending.get();
    EXPECT_EQ(statuses(result), std::vector<RowStatus>(records.size(), RowStatus::notStored));
    EXPECT_EQ(root().scalar("SELECT COUNT(*) FROM " + qualified()), "0");

    control(0);
    result = storeBatch(*store_, records);
    EXPECT_EQ(statuses(result), std::vector<RowStatus>(records.size(), RowStatus::stored));
    EXPECT_EQ(storedIdents(), identsOf(records));
    root().exec("DROP TRIGGER " + qualified() + "_slow");
}

// A single record is a transaction of its own: when its connection is lost
// with the insert sent, no COMMIT went out, so the row is certainly not
// stored and the sender's resend stores it once.
TEST_F(RecordStoreTest, SingleRecordLostMidInsertIsCertainlyNotStored) {
    for (bool warm : {false, true}) {
        SCOPED_TRACE(warm ? "on a session the store used (no pool thread)" : "on a fresh session");
        singleRecordLostMidInsert(warm);
        root().exec("DELETE FROM " + qualified());
    }
}

void RecordStoreTest::singleRecordLostMidInsert(bool warm) {
    if (warm) warmUp();
    root().exec("CREATE TRIGGER " + qualified() + "_slow BEFORE INSERT ON " + qualified() +
                " FOR EACH ROW BEGIN IF NEW.ident = 'slow' THEN DO SLEEP(5); END IF; END");
    const std::vector<BatchRecord> records{{"slow", R"({"ident":"slow"})"}};
    auto pending = std::async(std::launch::async, [&] { return storeBatch(*store_, records); });
    ASSERT_TRUE(killSleepingInsert());
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    auto result = pending.get();
    ASSERT_EQ(result.rows.size(), 1u);
    EXPECT_EQ(result.rows[0].status, RowStatus::notStored);
    EXPECT_FALSE(result.commitUnknown);
    EXPECT_EQ(result.rows[0].error.message, "error al insertar datos en " + table_ + ": invalid connection");
    root().exec("DROP TRIGGER " + qualified() + "_slow");
    EXPECT_EQ(root().scalar("SELECT COUNT(*) FROM " + qualified()), "0");
    result = storeBatch(*store_, records);
    EXPECT_EQ(statuses(result), std::vector<RowStatus>{RowStatus::stored});
    EXPECT_EQ(storedIdents(), std::vector<std::string>{"slow"});
}

// The table is locked for longer than a lone record's deadline: the record
// is given up at its deadline and, once the lock is released, nothing of it
// is stored, so a resend cannot make a duplicate.
TEST_F(RecordStoreTest, SingleRecordGivenUpOnALockedTableLeavesNothing) {
    for (bool warm : {false, true}) {
        SCOPED_TRACE(warm ? "on a session the store used (no pool thread)" : "on a fresh session");
        singleRecordGivenUpOnALockedTable(warm);
    }
}

void RecordStoreTest::singleRecordGivenUpOnALockedTable(bool warm) {
    if (warm) warmUp();
    testsupport::DbClient locker(env(), true);
    locker.exec("LOCK TABLES " + qualified() + " WRITE");
    storage::BatchOptions options;
    const auto start = std::chrono::steady_clock::now();
    options.deadline = start + 1s;
    BatchResult result = storeBatch(*store_, {{"locked", "{}"}}, options);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 5s);
    EXPECT_EQ(statuses(result), std::vector<RowStatus>{RowStatus::notStored});
    EXPECT_TRUE(result.deadlineExpired);
    EXPECT_FALSE(result.commitUnknown);
    locker.exec("UNLOCK TABLES");
    // The abandoned session's insert may run once the lock is gone; wait
    // until no session of the table is left before counting.
    EXPECT_TRUE(eventually([&] {
        return root().scalar("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE '%" + table_ +
                             "%' AND ID <> CONNECTION_ID()") == "0";
    }));
    EXPECT_EQ(root().scalar("SELECT COUNT(*) FROM " + qualified()), "0");
}

// Several requests in one transaction against a real server: a trigger's
// SIGNAL on one member's row fails that member alone, and its neighbours'
// rows are stored exactly once; a connection killed mid-group fails every
// member with nothing stored, and the same group again stores each row once.
TEST_F(RecordStoreTest, GroupIsolatesAPoisonedMemberAndFailsWholeOnALostConnection) {
    control(1);
    root().exec("CREATE TRIGGER " + qualified() + "_guard BEFORE INSERT ON " + qualified() +
                " FOR EACH ROW BEGIN IF NEW.ident = 'poison' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = "
                "'poisoned'; END IF; IF NEW.ident = 'slow' AND (SELECT v FROM " +
                qualified() + "_ctl) = 1 THEN DO SLEEP(5); END IF; END");
    auto group = [](std::vector<std::vector<std::string>> idents) {
        storage::GroupMembers members;
        for (auto& m : idents) {
            auto& records = members.emplace_back();
            for (auto& i : m) records.push_back({i, "{\"ident\":\"" + i + "\"}"});
        }
        return members;
    };
    using Statuses = std::vector<std::vector<RowStatus>>;
    auto statusesOfAll = [](const std::vector<BatchResult>& results) {
        Statuses out;
        for (const auto& r : results) out.push_back(statuses(r));
        return out;
    };
    const RowStatus S = RowStatus::stored, N = RowStatus::notStored;

    auto results = storeGroup(*store_, group({{"a1", "a2"}, {"poison"}, {"b1"}}));
    EXPECT_EQ(statusesOfAll(results), (Statuses{{S, S}, {N}, {S}}));
    ASSERT_EQ(results.size(), 3u);
    EXPECT_NE(results[1].rows[0].error.message.find("(45000): poisoned"), std::string::npos)
        << results[1].rows[0].error.message;
    EXPECT_EQ(storedIdents(), (std::vector<std::string>{"a1", "a2", "b1"}));
    root().exec("DELETE FROM " + qualified());

    const auto killed = group({{"k1"}, {"slow"}, {"k2", "k3"}});
    auto pending = std::async(std::launch::async, [&] { return storeGroup(*store_, killed); });
    ASSERT_TRUE(killSleepingInsert());
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(statusesOfAll(pending.get()), (Statuses{{N}, {N}, {N, N}}));
    EXPECT_EQ(root().scalar("SELECT COUNT(*) FROM " + qualified()), "0");
    control(0);
    EXPECT_EQ(statusesOfAll(storeGroup(*store_, killed)), (Statuses{{S}, {S}, {S, S}}));
    EXPECT_EQ(storedIdents(), (std::vector<std::string>{"k1", "slow", "k2", "k3"}));
    root().exec("DROP TRIGGER " + qualified() + "_guard");
}

// What the server does with a COMMIT whose reply is lost.
enum class LostCommit {
    applied,
    rolledBack,
    // Carried out a moment later, as a server still busy with it when the
    // connection was cut would.
    appliedLate,
};

// A real connection with every call passed on: the wrappers below change a few.
class Forwarding : public storage::Connection {
public:
    explicit Forwarding(std::unique_ptr<storage::Connection> real) : real_(std::move(real)) {}
    bool peerClosed() override { return real_ && real_->peerClosed(); }
    bool healthy() const override { return real_ && real_->healthy(); }
    storage::Outcome ping() override { return real_->ping(); }
    storage::Outcome exec(std::string_view q) override { return real_->exec(q); }
    storage::Outcome queryValue(std::string_view q, std::optional<std::string>& value) override {
        return real_->queryValue(q, value);
    }
    // The session's own bounds: it keeps autocommit off.
    storage::Outcome begin() override { return real_->begin(); }
    storage::Outcome commit() override { return real_->commit(); }
    storage::Outcome rollback() override { return real_->rollback(); }
    storage::Outcome execPrepared(std::string_view q, std::span<const std::string> params) override {
        return real_->execPrepared(q, params);
    }
    storage::Outcome execValues(std::string_view q, std::span<const std::string_view> params, bool keep) override {
        return real_->execValues(q, params, keep);
    }
    std::uint64_t lastInsertId() const override { return real_->lastInsertId(); }
    std::optional<bool> inTransaction() const override { return real_->inTransaction(); }
    std::size_t maxPacket() const override { return real_->maxPacket(); }
    const ServerSession& serverSession() const override { return real_->serverSession(); }
    int socketFd() const override { return real_->socketFd(); }
    void markBroken() override {
        if (real_) real_->markBroken();
    }

protected:
    std::unique_ptr<storage::Connection> real_;
};

// A real connection whose COMMIT reply never arrives: the server applies,
// rolls back or later applies the transaction, and the connection then reads
// as lost, as when the server dies before it answers. Only the connection's
// `which`-th COMMIT is lost; with `held`, the server decides only after that
// long (and the reply is as long in coming), as a hung or busy one would.
class CommitReplyLost final : public Forwarding {
public:
    // A late COMMIT runs on `late`, which the test joins.
    CommitReplyLost(std::unique_ptr<storage::Connection> real, LostCommit what, std::shared_ptr<std::thread> late,
                    int which, std::chrono::milliseconds held)
        : Forwarding(std::move(real)), what_(what), late_(std::move(late)), which_(which), held_(held) {}
    bool healthy() const override { return !lost_ && Forwarding::healthy(); }
    // The COMMIT has reached the server: cutting the socket changes nothing.
    int socketFd() const override { return -1; }
    storage::Outcome commit() override {
        if (++commits_ != which_) return real_->commit();
        lost_ = true;
        std::this_thread::sleep_for(held_);
        if (what_ == LostCommit::appliedLate) {
            *late_ = std::thread([conn = std::shared_ptr<storage::Connection>(std::move(real_))] {
                std::this_thread::sleep_for(700ms);
                (void)conn->commit();
            });
        } else {
            (void)(what_ == LostCommit::applied ? real_->commit() : real_->rollback());
        }
        return storage::Outcome{storage::Fault::broken, common::makeError("invalid connection")};
    }

private:
    LostCommit what_;
    std::shared_ptr<std::thread> late_;
    int which_;
    std::chrono::milliseconds held_;
    int commits_ = 0;
    bool lost_ = false;
};

// A pool whose first connection, the store's own, is `wrap`ped; the
// commit check reads on the others.
using Wrap = std::function<std::unique_ptr<storage::Connection>(std::unique_ptr<storage::Connection>)>;
std::unique_ptr<storage::Pool> poolWrappingTheFirst(const storage::DbSettings& db, Wrap wrap) {
    auto cfg = storage::parseDsn(storage::buildDsn(db));
    EXPECT_TRUE(cfg);
    auto real = storage::mysqlConnector(std::move(*cfg));
    auto first = std::make_shared<std::atomic<bool>>(true);
    return std::make_unique<storage::Pool>(
        [real, first, wrap]() -> common::Result<std::unique_ptr<storage::Connection>> {
            auto conn = real();
            if (!conn || !first->exchange(false)) return conn;
            return wrap(std::move(*conn));
        },
        storage::Pool::Options{});
}

// A pool whose store connection loses the reply to its `which`-th COMMIT.
std::unique_ptr<storage::Pool> poolLosingACommit(const storage::DbSettings& db, LostCommit what,
                                                 std::shared_ptr<std::thread> late, int which = 1,
                                                 std::chrono::milliseconds held = 0ms) {
    return poolWrappingTheFirst(db, [=](std::unique_ptr<storage::Connection> real) {
        return std::make_unique<CommitReplyLost>(std::move(real), what, late, which, held);
    });
}

// The table is read on another connection to learn what an unanswered
// COMMIT did: a committed batch is reported stored (a resend would store it
// twice), also when the server carries the COMMIT out only after the first
// read; an uncommitted one not stored, and neither as unknown. The same
// holds for a COMMIT still on its way when the batch's deadline came.
TEST_F(RecordStoreTest, UnansweredCommitIsResolvedFromTheTable) {
    struct Case {
        std::string name;
        LostCommit what;
        std::chrono::milliseconds held;  // past the deadline when over it
        RowStatus expected;
    };
    constexpr auto deadline = 1s;
    const Case cases[] = {{"committed", LostCommit::applied, 0ms, RowStatus::stored},
                          {"committed after the first read", LostCommit::appliedLate, 0ms, RowStatus::stored},
                          {"rolled back", LostCommit::rolledBack, 0ms, RowStatus::notStored},
                          {"committed after the deadline", LostCommit::applied, 1500ms, RowStatus::stored},
                          {"rolled back after the deadline", LostCommit::rolledBack, 1500ms, RowStatus::notStored}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        root().exec("DELETE FROM " + qualified());
        auto late = std::make_shared<std::thread>();
        auto pool = poolLosingACommit(settings(), c.what, late, 1, c.held);
        storage::RecordStore store(*pool, table_);
        // Two chunks: the row looked for is the first one's.
        auto records = numbered("u", 1500);
        storage::BatchOptions within;
        within.deadline = std::chrono::steady_clock::now() + deadline;
        within.commitCheckDeadline = std::chrono::steady_clock::now() + 20s;
        BatchResult result = storeBatch(store, records, within);
        if (late->joinable()) late->join();
        EXPECT_EQ(statuses(result), std::vector<RowStatus>(records.size(), c.expected));
        EXPECT_FALSE(result.commitUnknown);
        EXPECT_EQ(result.deadlineExpired, c.held > deadline);
        EXPECT_EQ(storedIdents(), c.expected == RowStatus::stored ? identsOf(records) : std::vector<std::string>{});
    }
}

// A COMMIT cut off by the deadline while the server still carries it out
// (a slow disk, a cluster's replication) lands whenever the server is done.
// On the committing session's own server, the check believes absence only
// once that session has finished what it was doing: stood for here by a
// session of the same user busy for a while, then inserting the row looked
// for (or not). On another server it cannot see the session and falls back
// on absence held for two seconds.
TEST_F(RecordStoreTest, CommitCheckWaitsForTheCommittingSessionOnItsServer) {
    const std::string server = root().scalar("SELECT CONCAT(@@hostname, ':', @@port)");
    struct Case {
        std::string name;
        double busySeconds;
        bool lands;       // the row looked for is inserted when the session is done
        bool sameServer;  // the committer is on the server the check reads
        storage::CommitCheck expected;
        std::chrono::milliseconds least;  // the verdict comes no sooner
    };
    const Case cases[] = {
        {"lands after two seconds", 2.5, true, true, storage::CommitCheck::committed, 2400ms},
        {"ends without the row", 1.0, false, true, storage::CommitCheck::absent, 2900ms},
        {"seen from another server", 1.0, false, false, storage::CommitCheck::absent, 1900ms},
    };
    std::uint64_t id = 1000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++id;
        DbClient committer(env());
        const auto session = std::stoull(committer.scalar("SELECT CONNECTION_ID()"));
        const std::string busy = "DO SLEEP(" + std::to_string(c.busySeconds) + ")";
        const std::string statement = c.lands ? "BEGIN NOT ATOMIC " + busy + "; INSERT INTO " + qualified() +
                                                    " (id, ident, json_data) VALUES (" + std::to_string(id) +
                                                    ", 'late', '{}'); END"
                                              : busy;
        std::thread running([&] { committer.exec(statement); });
        ASSERT_TRUE(eventually([&] {
            return root().scalar("SELECT COMMAND FROM information_schema.PROCESSLIST WHERE ID = " +
                                 std::to_string(session)) == "Query";
        }));
        const auto started = std::chrono::steady_clock::now();
        std::optional<storage::CommitCheck> verdict;
        boost::asio::io_context io;
        boost::asio::co_spawn(io,
                              storage::checkCommit(*pool_, table_, id, "late", "{}",
                                                   {session, c.sameServer ? server : "elsewhere:3306"}, started + 10s),
                              [&](std::exception_ptr, storage::CommitCheck v) { verdict = v; });
        io.run();
        const auto took = std::chrono::steady_clock::now() - started;
        running.join();
        ASSERT_TRUE(verdict);
        EXPECT_EQ(*verdict, c.expected);
        EXPECT_GE(took, c.least);
    }
}

// The row under the id of a COMMIT in doubt is the transaction's only if it
// holds its record too: a server that crashed before the COMMIT took effect
// gives the ids out again, and the same device's next record may take one.
TEST_F(RecordStoreTest, CommitCheckTellsItsRowFromAnotherUnderTheSameId) {
    const std::string sent = R"({"ident":"dev","seq":1})";
    struct Case {
        std::string name, ident, json;
        storage::SameJson same;
        storage::CommitCheck expected;
    };
    const Case cases[] = {
        {"its own row", "dev", sent, nullptr, storage::CommitCheck::committed},
        {"the same device's later record", "dev", R"({"ident":"dev","seq":2})", nullptr, storage::CommitCheck::unknown},
        {"another device's record", "other", R"({"ident":"other","seq":1})", nullptr, storage::CommitCheck::unknown},
        {"its record in the server's own layout, told by the caller", "dev", R"({"seq": 1, "ident": "dev"})",
         [](std::string_view stored, std::string_view) { return stored == R"({"seq": 1, "ident": "dev"})"; },
         storage::CommitCheck::committed},
    };
    std::uint64_t id = 2000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++id;
        root().exec("INSERT INTO " + qualified() + " (id, ident, json_data) VALUES (" + std::to_string(id) + ", '" +
                    c.ident + "', '" + c.json + "')");
        std::optional<storage::CommitCheck> verdict;
        boost::asio::io_context io;
        boost::asio::co_spawn(
            io,
            storage::checkCommit(*pool_, table_, id, "dev", sent, {}, std::chrono::steady_clock::now() + 5s, c.same),
            [&](std::exception_ptr, storage::CommitCheck v) { verdict = v; });
        io.run();
        ASSERT_TRUE(verdict);
        EXPECT_EQ(*verdict, c.expected);
    }
}

// Members run alone after one of them was refused: when a later member's
// COMMIT goes unanswered, that member's own first row tells what it did,
// and no other member's outcome changes with it (one refused stays refused,
// and is not reported stored because an earlier member's row is there).
TEST_F(RecordStoreTest, UnansweredCommitOfAMemberRunAloneIsResolvedForThatMemberOnly) {
    root().exec("CREATE TRIGGER " + qualified() + "_poison BEFORE INSERT ON " + qualified() +
                " FOR EACH ROW BEGIN IF NEW.ident = 'poison' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = "
                "'poisoned'; END IF; END");
    const RowStatus S = RowStatus::stored, N = RowStatus::notStored;
    struct Case {
        std::string name;
        LostCommit what;
        RowStatus last;
    };
    const Case cases[] = {{"committed", LostCommit::applied, S}, {"rolled back", LostCommit::rolledBack, N}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        root().exec("DELETE FROM " + qualified());
        auto late = std::make_shared<std::thread>();
        // The first COMMIT is the first member's; the second, the last member's.
        auto pool = poolLosingACommit(settings(), c.what, late, 2);
        storage::RecordStore store(*pool, table_);
        storage::GroupMembers members;
        for (const auto* m : {"a", "poison", "b"}) members.push_back({{m, std::string("{\"ident\":\"") + m + "\"}"}});
        auto results = storeGroup(store, std::move(members));
        ASSERT_EQ(results.size(), 3u);
        std::vector<std::vector<RowStatus>> got;
        for (const auto& r : results) got.push_back(statuses(r));
        EXPECT_EQ(got, (std::vector<std::vector<RowStatus>>{{S}, {N}, {c.last}}));
        EXPECT_NE(results[1].rows[0].error.message.find("(45000): poisoned"), std::string::npos)
            << results[1].rows[0].error.message;
        for (const auto& r : results) EXPECT_FALSE(r.commitUnknown);
        EXPECT_EQ(storedIdents(), c.last == S ? (std::vector<std::string>{"a", "b"}) : std::vector<std::string>{"a"});
    }
    root().exec("DROP TRIGGER " + qualified() + "_poison");
}

// The pool gives up before the transaction ever runs, because no connection
// opens: every row of the batch is reported not stored, none as stored.
TEST_F(RecordStoreTest, BatchIsNotStoredWhenNoConnectionOpens) {
    struct Case {
        std::string name;
        storage::DbSettings settings;
    };
    storage::DbSettings wrongPassword = settings(), unknownDatabase = settings();
    wrongPassword.password += "-wrong";
    unknownDatabase.name += "_missing";
    const Case cases[] = {{"the server refuses the login", wrongPassword},
                          {"the database does not exist", unknownDatabase}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pool = poolFor(c.settings);
        ASSERT_TRUE(pool);
        storage::RecordStore store(*pool, table_);
        auto records = numbered("n", 10);
        BatchResult result = storeBatch(store, records);
        ASSERT_EQ(statuses(result), std::vector<RowStatus>(records.size(), RowStatus::notStored));
        EXPECT_NE(result.rows[0].error.message.find("error al insertar datos en " + table_ + ": "), std::string::npos)
            << result.rows[0].error.message;
        EXPECT_FALSE(result.commitUnknown);
    }
    EXPECT_EQ(root().scalar("SELECT COUNT(*) FROM " + qualified()), "0");
}

// The sandbox server's process, stopped for `stopFor` and then resumed by
// itself, so that a test never waits on it for longer. The resumer is a
// process of its own: a test ended by a failed assertion's abort or a
// sanitizer still leaves the server running for the tests after it.
class StoppedServer {
public:
    explicit StoppedServer(std::chrono::milliseconds stopFor) {
        std::string dir = env().rootSocket.substr(0, env().rootSocket.rfind('/'));
        std::ifstream in(dir + "/mysqld.pid");
        in >> pid_;
        if (pid_ <= 0) return;
        const std::string script =
            "sleep " + std::to_string(stopFor.count() / 1000.0) + "; kill -CONT " + std::to_string(pid_);
        const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
        if (::posix_spawnp(&resumer_, "sh", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
            pid_ = 0;
            return;
        }
        ::kill(pid_, SIGSTOP);
        // The signal takes each thread as it next meets the kernel: a
        // thread already running could answer a statement sent right now.
        waitUntilEveryThreadStopped();
    }
    ~StoppedServer() {
        if (resumer_ > 0) {
            ::kill(resumer_, SIGKILL);
            ::waitpid(resumer_, nullptr, 0);
        }
        if (pid_ > 0) ::kill(pid_, SIGCONT);
    }
    bool stopped() const { return pid_ > 0; }

private:
    void waitUntilEveryThreadStopped() const {
        const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
        (void)eventually([&] {
            DIR* dir = ::opendir(tasks.c_str());
            if (!dir) return true;
            bool all = true;
            while (dirent* e = ::readdir(dir)) {
                if (e->d_name[0] == '.') continue;
                std::ifstream stat(tasks + "/" + e->d_name + "/stat");
                std::string line;
                std::getline(stat, line);
                // The state follows the command name's closing parenthesis.
                const auto close = line.rfind(')');
                if (close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'T') all = false;
            }
            ::closedir(dir);
            return all;
        });
    }

    pid_t pid_ = 0;
    pid_t resumer_ = 0;
};

TEST_F(RecordStoreTest, DeadlineHoldsWhileTheServerIsStopped) {
    if (env().rootSocket.empty()) GTEST_SKIP() << "no sandbox directory to find the server's pid in";
    constexpr auto batchDeadline = 1s, stoppedFor = 3s;
    struct Case {
        std::string name;
        std::size_t records;
    };
    const Case cases[] = {{"one record", 1}, {"a batch", 50}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A connection at hand, so the statement itself meets the stopped server.
        ASSERT_TRUE(pool_->ping());
        auto records = numbered("s", c.records);
        BatchResult result;
        std::chrono::steady_clock::duration took{};
        {
            StoppedServer stop(stoppedFor);
            ASSERT_TRUE(stop.stopped());
            storage::BatchOptions options;
            auto start = std::chrono::steady_clock::now();
            options.deadline = start + batchDeadline;
            result = storeBatch(*store_, records, options);
            took = std::chrono::steady_clock::now() - start;
        }
        // Answered while the server was still stopped.
        EXPECT_LT(took, stoppedFor) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        EXPECT_EQ(statuses(result), std::vector<RowStatus>(records.size(), RowStatus::notStored));
        EXPECT_NE(result.rows[0].error.message.find("context deadline exceeded"), std::string::npos)
            << result.rows[0].error.message;
        // Whatever was on its way is dropped by the server once it resumes.
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(root().scalar("SELECT COUNT(*) FROM " + qualified()), "0");
        // And the store works again.
        result = storeBatch(*store_, numbered("after", 2));
        EXPECT_EQ(statuses(result), std::vector<RowStatus>(2, RowStatus::stored));
        root().exec("DELETE FROM " + qualified());
    }
}

// A real connection on which the server stops, for `stopFor`, just as its
// lone record's COMMIT is about to leave through the non-blocking INSERT
// and COMMIT: the COMMIT waits in the stopped server's socket, as behind a
// hung or overloaded server.
class ServerStopsAtCommit final : public Forwarding {
public:
    ServerStopsAtCommit(std::unique_ptr<storage::Connection> real, std::chrono::milliseconds stopFor,
                        std::shared_ptr<std::optional<StoppedServer>> stop)
        : Forwarding(std::move(real)), stopFor_(stopFor), stop_(std::move(stop)) {}
    bool startInsertAndCommit(const boost::asio::any_io_executor& ex, std::string_view query,
                              std::span<const std::string_view> params, std::shared_ptr<TransactionEnd> end,
                              Completion done) override {
        end->mayCommit = [decide = std::move(end->mayCommit), stopFor = stopFor_, stop = stop_] {
            const bool send = decide();
            if (send) stop->emplace(stopFor);
            return send;
        };
        return real_->startInsertAndCommit(ex, query, params, std::move(end), std::move(done));
    }

private:
    std::chrono::milliseconds stopFor_;
    std::shared_ptr<std::optional<StoppedServer>> stop_;
};

// A lone record whose COMMIT went out before its deadline and is carried
// out after it, once the server resumes: the table tells that it
// committed, so the record is reported stored and not sent again.
TEST_F(RecordStoreTest, LoneRecordsCommitCarriedOutAfterTheDeadlineIsReportedStored) {
    if (env().rootSocket.empty()) GTEST_SKIP() << "no sandbox directory to find the server's pid in";
    auto stop = std::make_shared<std::optional<StoppedServer>>();
    auto pool = poolWrappingTheFirst(settings(), [&](std::unique_ptr<storage::Connection> real) {
        return std::make_unique<ServerStopsAtCommit>(std::move(real), 2s, stop);
    });
    storage::RecordStore store(*pool, table_);
    // The first transaction turns the session's autocommit off, which the
    // non-blocking form needs; the record below meets that session.
    ASSERT_EQ(statuses(storeBatch(store, numbered("first", 1))), std::vector<RowStatus>{RowStatus::stored});
    ASSERT_TRUE(eventually([&] { return pool->stats().idle == 1 && pool->stats().open == 1; }));
    ASSERT_FALSE(stop->has_value()) << "the first record went through the blocking form";
    root().exec("DELETE FROM " + qualified());
    storage::BatchOptions options;
    options.deadline = std::chrono::steady_clock::now() + 1s;
    options.commitCheckDeadline = std::chrono::steady_clock::now() + 20s;
    auto records = numbered("lone", 1);
    BatchResult result = storeBatch(store, records, options);
    ASSERT_TRUE(stop->has_value()) << "the record did not take the non-blocking form";
    stop->reset();
    EXPECT_EQ(statuses(result), std::vector<RowStatus>{RowStatus::stored}) << result.rows[0].error.message;
    EXPECT_FALSE(result.commitUnknown);
    EXPECT_TRUE(result.deadlineExpired);
    EXPECT_EQ(storedIdents(), identsOf(records));
}

}  // namespace
}  // namespace storagetest

namespace storagetest {
namespace {

// An id column of an earlier version's INT type at its last ids: the rows
// that fit are stored, then nothing (not one row of a batch, and no row
// reported refused) until the column is widened, after which the same
// records are stored once. The headroom follows at once both ways.
TEST_F(RecordStoreTest, ATableOutOfIdsStoresNothingUntilTheColumnIsWidened) {
    root().exec("ALTER TABLE " + qualified() + " MODIFY id INT NOT NULL AUTO_INCREMENT");
    root().exec("ALTER TABLE " + qualified() + " AUTO_INCREMENT = 2147483646");
    storage::TableHeadroom headroom(*pool_, table_, 0ms);
    storage::RecordStore store(*pool_, table_, &headroom);

    auto fits = storeBatch(store, numbered("fits", 2));
    EXPECT_EQ(statuses(fits), std::vector<RowStatus>(2, RowStatus::stored));
    auto read = headroom.refreshBlocking();
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->left, 0u) << "the last id is taken";
    EXPECT_TRUE(headroom.exhausted()) << "a read that finds no ids left says so before any insert fails";

    struct Case {
        std::string name;
        std::vector<BatchRecord> records;
    };
    const Case cases[] = {{"a batch", numbered("batch", 3)}, {"a single record", numbered("single", 1)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = storeBatch(store, c.records);
        EXPECT_TRUE(result.idsExhausted);
        EXPECT_EQ(statuses(result), std::vector<RowStatus>(c.records.size(), RowStatus::notStored));
        EXPECT_EQ(headroom.value(), 0.0);
    }
    EXPECT_EQ(storedIdents(), (std::vector<std::string>{"fits0", "fits1"}));

    root().exec(storage::widenIdStatement(qualified()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = storeBatch(store, c.records);
        EXPECT_FALSE(result.idsExhausted);
        EXPECT_EQ(statuses(result), std::vector<RowStatus>(c.records.size(), RowStatus::stored));
        EXPECT_FALSE(headroom.exhausted());
    }
    EXPECT_EQ(storedIdents(), (std::vector<std::string>{"fits0", "fits1", "batch0", "batch1", "batch2", "single0"}));
    EXPECT_TRUE(eventually([&] { return headroom.value() > 9e18; })) << headroom.value();
}

}  // namespace
}  // namespace storagetest
