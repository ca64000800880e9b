// The pool against the real server: a killed connection is replaced, the
// 25-connection limit holds under load, an expired connection is never
// handed out, and closing the pool ends its sessions.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "storage/record_table.hpp"
#include "storage_db_support.hpp"

namespace storagetest {
namespace {

using namespace std::chrono_literals;

// Each test logs in as a user of its own so that the server's process list
// shows exactly this pool's sessions.
class PoolDbTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_DB();
        user_ = unique("st_pool");
        createUser(user_, "IDENTIFIED BY 'pool-pw'");
        table_ = unique("st_pool_rows");
        root().exec("DROP TABLE IF EXISTS " + qualified());
        root().exec(storage::createTableStatement(qualified()));
    }
    void TearDown() override {
        if (user_.empty()) return;
        root().exec("DROP TABLE IF EXISTS " + qualified());
        dropUser(user_);
    }
    storage::DbSettings mySettings() {
        auto s = settings();
        s.user = user_;
        s.password = "pool-pw";
        return s;
    }
    std::string qualified() { return env().name + "." + table_; }
    int rows() { return std::stoi(root().scalar("SELECT COUNT(*) FROM " + qualified())); }
    std::vector<std::string> sessionIds() {
        std::vector<std::string> ids;
        for (auto& row : root().query("SELECT ID FROM information_schema.PROCESSLIST WHERE USER = '" + user_ + "'"))
            ids.push_back(row[0].value_or(""));
        return ids;
    }

    std::string user_, table_;
};

TEST_F(PoolDbTest, KilledConnectionIsReplacedAndTheNextInsertSucceeds) {
    for (Via via : bothWays) {
        SCOPED_TRACE(viaName(via));
        auto pool = poolFor(mySettings());
        ASSERT_TRUE(pool->ping());
        auto before = sessionIds();
        ASSERT_EQ(before.size(), 1u);
        root().exec("KILL " + before[0]);
        ASSERT_TRUE(eventually([&] { return sessionIds().empty(); }));

        auto r = insertVia(*pool, via, table_, "killed", "{}");
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(rows(), 1);
        auto after = sessionIds();
        ASSERT_EQ(after.size(), 1u);
        EXPECT_NE(after[0], before[0]);
        EXPECT_EQ(pool->stats().open, 1u);
        pool.reset();
        ASSERT_TRUE(eventually([&] { return sessionIds().empty(); }));
        root().exec("DELETE FROM " + qualified());
    }
}

TEST_F(PoolDbTest, ManyKilledConnectionsStillLeadToSuccess) {
    root().exec("CREATE TRIGGER " + table_ + "_slow BEFORE INSERT ON " + qualified() +
                " FOR EACH ROW SET @pause = IF(NEW.ident = 'w', SLEEP(0.5), 0)");
    for (Via via : bothWays) {
        SCOPED_TRACE(viaName(via));
        auto pool = poolFor(mySettings());
        // Five idle connections, all killed: two attempts meet dead ones, the
        // third opens a fresh connection. The half-second insert keeps all five
        // callers busy at once even when opening a connection is slow.
        std::vector<std::thread> callers;
        for (int i = 0; i < 5; ++i)
            callers.emplace_back([&] {
                EXPECT_TRUE(pool->execPrepared(storage::insertStatement(table_), {"w", "{}"}));
            });
        for (auto& t : callers) t.join();
        ASSERT_EQ(pool->stats().idle, 5u);
        for (auto& id : sessionIds()) root().exec("KILL " + id);
        ASSERT_TRUE(eventually([&] { return sessionIds().empty(); }));

        auto r = insertVia(*pool, via, table_, "after kill", "{}");
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(rows(), 6);
        EXPECT_EQ(pool->stats().open, 4u) << "two dead ones discarded, one new; three dead idle remain";
        pool.reset();
        root().exec("DELETE FROM " + qualified());
    }
    root().exec("DROP TRIGGER " + env().name + "." + table_ + "_slow");
}

boost::asio::awaitable<void> insertMany(storage::Pool& pool, std::string query, int n, std::atomic<int>& ok) {
    common::Result<void> r = co_await pool.asyncExecPrepared(
        query, "dev-" + std::to_string(n), "{\"n\":" + std::to_string(n) + "}", boost::asio::use_awaitable);
    if (r) ++ok;
}

TEST_F(PoolDbTest, TwentyFiveConnectionLimitHoldsUnderOneHundredInserts) {
    // Each insert takes a while on the server, so that the callers pile up.
    // The trigger runs as the pool's own user: the process list shows a
    // session under its trigger's definer, and the sampler counts by user.
    root().exec("CREATE DEFINER = '" + user_ + "'@'127.0.0.1' TRIGGER " + table_ + "_slow BEFORE INSERT ON " +
                qualified() + " FOR EACH ROW SET @pause = SLEEP(0.03)");
    // Declared before the pool, so that it outlives the pool's threads.
    boost::asio::io_context io;
    auto pool = poolFor(mySettings(), storage::PoolLimits{});
    std::atomic<bool> sampling{true};
    std::atomic<int> peak{0};
    std::thread sampler([&] {
        DbClient admin(env(), true);
        while (sampling) {
            int n = std::stoi(
                admin.scalar("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = '" + user_ + "'"));
            peak = std::max(peak.load(), n);
            std::this_thread::sleep_for(2ms);
        }
    });
    std::atomic<int> ok{0};
    for (int i = 0; i < 100; ++i)
        boost::asio::co_spawn(io, insertMany(*pool, storage::insertStatement(table_), i, ok), boost::asio::detached);
    std::thread second([&] { io.run(); });
    io.run();
    second.join();
    sampling = false;
    sampler.join();
    EXPECT_EQ(ok.load(), 100);
    EXPECT_EQ(rows(), 100);
    EXPECT_LE(peak.load(), 25);
    EXPECT_GE(peak.load(), 20) << "the load should have used most of the pool";
    EXPECT_LE(pool->stats().open, 25u);
    EXPECT_EQ(pool->stats().idle, pool->stats().open);
}

// Awaited statements leave a connection's socket registered with the
// io_context they ran on. Connections must survive those io_contexts being
// destroyed, and moving between io_contexts (plain, strands, run by one or
// two threads, and the pool's own threads) without being dropped.
TEST_F(PoolDbTest, ConnectionsOutliveAndMoveBetweenTheIoContextsTheyRanOn) {
    auto pool = poolFor(mySettings(), storage::PoolLimits{4, 4, std::chrono::minutes(5)});
    const std::string query = storage::insertStatement(table_);
    std::atomic<int> ok{0};
    // An io_context may go only once the pool is done handing it results:
    // its threads can return from run() while a pool thread still posts there.
    auto settle = [&] {
        while (pool->stats().active != 0 || !pool->workersIdle())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    auto burst = [&](boost::asio::io_context& io, int count, bool strands, int base) {
        for (int i = 0; i < count; ++i) {
            if (strands)
                boost::asio::co_spawn(boost::asio::make_strand(io), insertMany(*pool, query, base + i, ok),
                                      boost::asio::detached);
            else
                boost::asio::co_spawn(io, insertMany(*pool, query, base + i, ok), boost::asio::detached);
        }
    };
    {
        boost::asio::io_context first;
        burst(first, 8, false, 0);
        runOnTwoThreads(first);
        settle();
    }
    auto sessions = sessionIds();
    EXPECT_EQ(sessions.size(), 4u);
    {
        boost::asio::io_context second(1);
        burst(second, 8, true, 100);
        second.run();
        settle();
    }
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool->execPrepared(query, {"blocking", "{}"})) << i;
    {
        // Two living io_contexts taking turns with the same connections.
        boost::asio::io_context a(1), b(1);
        for (int round = 0; round < 4; ++round) {
            burst(a, 4, round % 2 == 0, 200 + round * 10);
            burst(b, 4, round % 2 == 1, 300 + round * 10);
        }
        std::thread other([&] { b.run(); });
        a.run();
        other.join();
        settle();
    }
    EXPECT_EQ(ok.load(), 8 + 8 + 32);
    EXPECT_EQ(rows(), 8 + 8 + 4 + 32);
    auto after = sessionIds();
    std::sort(sessions.begin(), sessions.end());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, sessions) << "the same four connections served every statement";
    pool->close();
}

TEST_F(PoolDbTest, ExpiredConnectionIsNeverHandedOut) {
    std::atomic<long long> nowNs{0};
    auto clock = [&] { return storage::PoolTime(std::chrono::nanoseconds(nowNs.load())); };
    auto pool = poolFor(mySettings(), storage::PoolLimits{25, 25, 5min}, clock);
    ASSERT_TRUE(pool->ping());
    auto first = sessionIds();
    ASSERT_EQ(first.size(), 1u);

    nowNs += std::chrono::nanoseconds(5min + 1ns).count();
    ASSERT_TRUE(pool->execPrepared(storage::insertStatement(table_), {"fresh", "{}"}));
    // The old session was closed with the quit command, not left behind.
    ASSERT_TRUE(eventually([&] {
        auto ids = sessionIds();
        return ids.size() == 1 && ids[0] != first[0];
    }));
    EXPECT_EQ(pool->stats().open, 1u);
}

// Every insert's statement is closed on the server. Its close may travel with
// the connection's next command, so one per connection may still be open
// meanwhile; none once the pool is closed. A leak would leave hundreds.
TEST_F(PoolDbTest, StatementsAreClosedOnTheServer) {
    auto prepared = [] {
        auto rows = root().query("SHOW GLOBAL STATUS LIKE 'Prepared_stmt_count'");
        return rows.empty() ? -1 : std::stoi(rows[0][1].value_or("-1"));
    };
    // Other test processes may hold a few statements of their own meanwhile.
    constexpr int slackCount = 10;
    const int before = prepared();
    ASSERT_GE(before, 0);
    auto pool = poolFor(mySettings(), storage::PoolLimits{2, 2, std::chrono::minutes(5)});
    for (Via via : bothWays) {
        for (int i = 0; i < 100; ++i) ASSERT_TRUE(insertVia(*pool, via, table_, "dev", "{}")) << viaName(via) << i;
        EXPECT_LE(prepared() - before, 2 + slackCount) << viaName(via);
    }
    EXPECT_EQ(rows(), 200);
    pool->close();
    EXPECT_TRUE(eventually([&] { return prepared() - before <= slackCount; }));
}

// An awaited insert keeps its prepared statement on the connection, so the
// next one is a single execute. The kept statement must go on working after
// a row the server refused and after its table was dropped and made again.
TEST_F(PoolDbTest, AwaitedInsertsReuseTheConnectionsPreparedStatement) {
    auto prepares = [] {
        return std::stoll(root().query("SHOW GLOBAL STATUS LIKE 'Com_stmt_prepare'")[0][1].value_or("-1"));
    };
    auto pool = poolFor(mySettings(), storage::PoolLimits{1, 1, std::chrono::minutes(5)});
    const long long before = prepares();
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(insertVia(*pool, Via::awaited, table_, "kept-" + std::to_string(i), "{}")) << i;
    // Before, every insert prepared its own: 20. Slack for anyone else's.
    EXPECT_LE(prepares() - before, 3);

    auto refused = insertVia(*pool, Via::awaited, table_, std::string(300, 'i'), "{}");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("Error 1406 (22001)"), std::string::npos) << refused.error().message;
    ASSERT_TRUE(insertVia(*pool, Via::awaited, table_, "after-refused", "{}"));
    EXPECT_EQ(rows(), 21);

    root().exec("DROP TABLE " + qualified());
    root().exec(storage::createTableStatement(qualified()));
    auto again = insertVia(*pool, Via::awaited, table_, "new-table", "{}");
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(root().scalar("SELECT GROUP_CONCAT(ident) FROM " + qualified()), "new-table");
    EXPECT_EQ(sessionIds().size(), 1u) << "one connection served every insert";
    EXPECT_LE(prepares() - before, 5);
}

TEST_F(PoolDbTest, ClosingThePoolEndsItsSessions) {
    auto pool = poolFor(mySettings());
    std::vector<std::thread> callers;
    for (int i = 0; i < 3; ++i) callers.emplace_back([&] { EXPECT_TRUE(pool->ping()); });
    for (auto& t : callers) t.join();
    ASSERT_GE(sessionIds().size(), 1u);
    pool->close();
    EXPECT_TRUE(eventually([&] { return sessionIds().empty(); }));
}

}  // namespace
}  // namespace storagetest
