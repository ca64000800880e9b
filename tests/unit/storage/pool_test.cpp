// The pool over fake connections: the retry rule, what happens to a
// connection after each kind of failure, the limit under load,
// first-come-first-served waiting, and where operations run and complete.
// The rules are checked both for blocking calls (run on the pool's threads)
// and for awaited inserts (run without blocking on the caller's io_context).
#include "storage/pool.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <condition_variable>
#include <future>
#include <thread>

#include "fake_connection.hpp"

namespace storage {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;
using testing::FakeState;
using testing::ManualClock;

// Holds operations until opened.
class Gate {
public:
    // The flag changes under the mutex, so a thread that has just found it false cannot miss the
    // notification. The gate never closes again, and a later wait() returns at once.
    void open() {
        std::lock_guard lock(m_);
        open_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(m_);
        // The condition covers wake-ups without a cause and a gate that was opened before anyone
        // waited.
        cv_.wait(lock, [&] { return open_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Counts down to zero, then lets everyone through.
class Barrier {
public:
    // n is the number of arrivals needed. With fewer, those who came wait for good.
    explicit Barrier(int n) : n_(n) {}
    void arriveAndWait() {
        std::unique_lock lock(m_);
        if (--n_ == 0) cv_.notify_all();
        // Arrivals beyond the n-th push the count below zero and pass straight through, hence the
        // test for zero or less.
        cv_.wait(lock, [&] { return n_ <= 0; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int n_;
};

// Selects execPrepared or asyncExecPrepared in insert().
enum class Via { blocking, awaited };

// The ident is taken by value because the body may start after co_spawn has returned, when a
// caller's temporary is gone. The pool and the result are references and must outlive the run.
boost::asio::awaitable<void> awaitInsert(Pool& pool, std::string ident, common::Result<void>& result) {
    auto insert = pool.asyncExecPrepared("INSERT", std::move(ident), "{}", boost::asio::use_awaitable);
    result = co_await std::move(insert);
}

// One insert: blocking, or awaited by a coroutine on an io_context of its own.
common::Result<void> insert(Pool& pool, Via via) {
    if (via == Via::blocking) return pool.execPrepared("INSERT", {"a", "{}"});
    // Kept for the whole run: a pool thread may still be on its way out of
    // a post to it when run() returns, so it must outlive every pool.
    static boost::asio::io_context io;
    // A run() that finished its work leaves the io_context stopped. Without the restart the next
    // run() would return at once and the result would stay "not run". As the io_context is shared
    // between calls, two awaited inserts must not be made from different threads at the same time.
    io.restart();
    // Starts as an error so that a coroutine that never got to its end cannot pass for a success.
    common::Result<void> result = common::makeError("not run");
    boost::asio::co_spawn(io, awaitInsert(pool, "a", result), boost::asio::detached);
    // Returns once the coroutine has ended, so its references to the locals here are no longer in
    // use when the function returns.
    io.run();
    return result;
}

class PoolTest : public ::testing::Test {
protected:
    // The idle limit equals the open limit, so a sound connection is never closed on release for
    // lack of room. Tests that need a certain number of connections pass their own maxOpen.
    std::unique_ptr<Pool> makePool(std::size_t maxOpen = 25, std::chrono::nanoseconds lifetime = 5min) {
        Pool::Options options;
        options.limits = PoolLimits{maxOpen, maxOpen, lifetime};
        // Lifetimes follow the manual clock, so a connection ages only when a test advances it,
        // however slow the machine is.
        options.clock = clock_.fn();
        return std::make_unique<Pool>(server_.connector(), std::move(options));
    }
    // Runs `n` operations at once so that `n` connections get opened and
    // then left idle.
    void warm(Pool& pool, int n) {
        // Each ping holds its connection until n of them are running, so none can be reused and
        // the pool has to open n. The pool's limit must be at least n, or the barrier never fills.
        Barrier barrier(n);
        server_.script = [&](FakeState&, int) {
            barrier.arriveAndWait();
            return Outcome{};
        };
        std::vector<std::future<common::Result<void>>> running;
        for (int i = 0; i < n; ++i) running.push_back(std::async(std::launch::async, [&] { return pool.ping(); }));
        for (auto& f : running) ASSERT_TRUE(f.get());
        // The script refers to the barrier on this stack frame and must be gone before the
        // function returns. Any script a test set before warm() is lost too.
        server_.script = nullptr;
    }
    FakeServer server_;
    ManualClock clock_;
};

// The same rules whichever way the statement runs; awaited inserts meet
// connections that offer the non-blocking form.
class PoolRuleTest : public PoolTest, public ::testing::WithParamInterface<Via> {
protected:
    // With the offer off, the fake's startExecPrepared declines. Awaited inserts are given it so
    // that they take the route without a pool thread.
    void SetUp() override { server_.offerNonBlocking(GetParam() == Via::awaited); }
    common::Result<void> statement(Pool& pool) { return insert(pool, GetParam()); }
};

// The generator gives the two variants readable names, so a failure shows at once which way the
// statement was run.
INSTANTIATE_TEST_SUITE_P(Via, PoolRuleTest, ::testing::Values(Via::blocking, Via::awaited),
                         [](const auto& info) { return info.param == Via::blocking ? "Blocking" : "Awaited"; });

TEST_F(PoolTest, VerificationConnectionServesTheNextStatement) {
    auto pool = makePool();
    ASSERT_TRUE(pool->ping());
    ASSERT_TRUE(pool->exec("CREATE"));
    ASSERT_TRUE(pool->execPrepared("INSERT", {"a", "b"}));
    EXPECT_EQ(server_.connectCalls(), 1);
    // The ping, the plain statement and the prepared one each count as one operation, and the same
    // connection served them.
    EXPECT_EQ(server_.connection(1)->operations, 3);
    EXPECT_EQ(pool->stats().open, 1u);
    // Read without waiting: the connection must already be back on the idle list when the call
    // returns.
    EXPECT_EQ(pool->stats().idle, 1u);
}

TEST_P(PoolRuleTest, IdleConnectionClosedByThePeerIsReplaced) {
    auto pool = makePool();
    ASSERT_TRUE(pool->ping());
    // The fake reports this the next time it is asked, as if the server had hung up while the
    // connection lay idle.
    server_.connection(1)->peerClosed = true;
    ASSERT_TRUE(statement(*pool));
    EXPECT_EQ(server_.connectCalls(), 2);
    EXPECT_TRUE(testing::closedSoon(server_.connection(1)->closed));
    EXPECT_EQ(server_.connection(1)->operations, 1) << "nothing was sent on the dead connection";
    EXPECT_EQ(server_.connection(2)->operations, 1);
}

TEST_P(PoolRuleTest, ThirdAttemptInsistsOnANewConnection) {
    auto pool = makePool(3);
    warm(*pool, 3);
    ASSERT_EQ(pool->stats().idle, 3u);
    // Set after the warm-up, so that three connections are idle, sound by the pool's own count,
    // and dead.
    for (auto& s : server_.opened()) s->peerClosed = true;
    ASSERT_TRUE(statement(*pool));
    // Two idle connections were tried and found dead; the third attempt did
    // not take the remaining idle one but opened a fourth.
    EXPECT_EQ(server_.connectCalls(), 4);
    EXPECT_EQ(server_.connection(4)->operations, 1);
    for (int id = 1; id <= 3; ++id)
        EXPECT_EQ(server_.connection(id)->operations, 1) << "only the warm-up ran on connection " << id;
    auto closed = [&] {
        int n = 0;
        for (int id = 1; id <= 3; ++id) n += server_.connection(id)->closed ? 1 : 0;
        return n;
    };
    // Asks for exactly two, since the remaining idle connection is as dead as the others but must
    // not have been touched.
    EXPECT_TRUE(testing::soon([&] { return closed() == 2; })) << closed() << " of the three were closed";
    // Three were open, two were closed and one was added. What is left is the untouched idle
    // connection and the new one.
    EXPECT_EQ(pool->stats().open, 2u);
}

TEST_P(PoolRuleTest, ThreeUnusableConnectionsGiveBadConnection) {
    auto pool = makePool();
    // Unusable means that nothing was sent, so the statement may be tried on another connection.
    // The script answers this for any operation, which uses up the attempts.
    server_.script = [](FakeState&, int) { return Outcome{Fault::unusable, common::makeError("ignored")}; };
    auto r = statement(*pool);
    ASSERT_FALSE(r);
    // The text of the last attempt is replaced by this fixed one.
    EXPECT_EQ(r.error().message, "driver: bad connection");
    EXPECT_EQ(server_.connectCalls(), 3);
    for (auto& s : server_.opened()) EXPECT_TRUE(testing::closedSoon(s->closed));
    // Each discarded connection must give its slot back, or the pool would slowly run out of room
    // under its limit.
    EXPECT_EQ(pool->stats().open, 0u);
}

// The same fault that makes a statement try three connections ends a ping after the first, so the
// caller learns of it directly.
TEST_F(PoolTest, VerificationPingIsOneAttempt) {
    auto pool = makePool();
    server_.script = [](FakeState&, int) { return Outcome{Fault::unusable, common::makeError("ignored")}; };
    auto r = pool->ping();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "driver: bad connection");
    EXPECT_EQ(server_.connectCalls(), 1);
}

TEST_P(PoolRuleTest, UnusableThenSoundSucceedsOnTheSecondAttempt) {
    auto pool = makePool();
    // n counts operations across the whole fake server, so the first one fails whichever
    // connection it lands on, and the second attempt succeeds.
    server_.script = [](FakeState&, int n) {
        return n == 0 ? Outcome{Fault::unusable, common::makeError("ignored")} : Outcome{};
    };
    ASSERT_TRUE(statement(*pool));
    EXPECT_EQ(server_.connectCalls(), 2);
}

// A broken connection may have delivered the statement before it failed, and sending it again
// could apply it twice. The caller therefore gets the error as it is, after one attempt.
TEST_P(PoolRuleTest, FailureAfterSendingIsNotRetried) {
    auto pool = makePool();
    server_.script = [](FakeState&, int n) {
        return n == 0 ? Outcome{Fault::broken, common::makeError("invalid connection")} : Outcome{};
    };
    auto r = statement(*pool);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "invalid connection");
    EXPECT_EQ(server_.connectCalls(), 1);
    EXPECT_TRUE(testing::closedSoon(server_.connection(1)->closed)) << "a broken connection is discarded";
    // The script answers this second operation with success, and it has to run on a new
    // connection, as the broken one may not return to the idle list.
    ASSERT_TRUE(statement(*pool));
    EXPECT_EQ(server_.connectCalls(), 2);
}

// A refusal is an orderly answer, so the connection stays healthy and is used again. The SQL state
// must reach the caller in the error's code beside the text.
TEST_P(PoolRuleTest, ServerRefusalKeepsTheConnection) {
    auto pool = makePool();
    server_.script = [](FakeState&, int n) {
        return n == 0 ? Outcome{Fault::failed, common::Error{"Error 1146 (42S02): Table 'x' doesn't exist", "42S02"}}
                      : Outcome{};
    };
    auto r = statement(*pool);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Error 1146 (42S02): Table 'x' doesn't exist");
    EXPECT_EQ(r.error().code, "42S02");
    ASSERT_TRUE(statement(*pool));
    EXPECT_EQ(server_.connectCalls(), 1);
    EXPECT_EQ(server_.connection(1)->operations, 2);
}

TEST_F(PoolTest, ConnectFailureIsReturnedOnce) {
    auto pool = makePool();
    // The fake refuses before it creates a connection, but still counts the call. That count shows
    // below that a failed connect is not tried again.
    server_.refuseWith = common::makeError("dial tcp 127.0.0.1:1: connect: connection refused");
    auto r = pool->ping();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "dial tcp 127.0.0.1:1: connect: connection refused");
    EXPECT_EQ(server_.connectCalls(), 1);
    EXPECT_EQ(pool->stats().open, 0u) << "the reserved slot is given back";
    server_.refuseWith.reset();
    EXPECT_TRUE(pool->ping());
}

TEST_P(PoolRuleTest, ExpiredConnectionIsNeverHandedOut) {
    auto pool = makePool(25, 5min);
    ASSERT_TRUE(pool->ping());
    // At an age of exactly 5 minutes the connection is still used, and one nanosecond more retires
    // it. Its use in between does not renew the age, which runs from the opening.
    clock_.advance(5min);
    ASSERT_TRUE(statement(*pool));
    EXPECT_EQ(server_.connectCalls(), 1);
    clock_.advance(1ns);
    ASSERT_TRUE(statement(*pool));
    EXPECT_EQ(server_.connectCalls(), 2);
    EXPECT_TRUE(testing::closedSoon(server_.connection(1)->closed));
    // The ping and the statement at the exact limit ran here. The third call went to the new
    // connection.
    EXPECT_EQ(server_.connection(1)->operations, 2);
    EXPECT_EQ(server_.connection(2)->operations, 1);
}

TEST_F(PoolTest, ConnectionPastItsLifetimeIsClosedOnRelease) {
    auto pool = makePool(25, 5min);
    server_.script = [&](FakeState&, int) {
        clock_.advance(6min);  // the statement outlives the connection's lifetime
        return Outcome{};
    };
    ASSERT_TRUE(pool->ping());
    EXPECT_TRUE(testing::closedSoon(server_.connection(1)->closed));
    // The slot is free as soon as the ping returns, while the closing itself may come later on a
    // pool thread, which is why the line above waits.
    EXPECT_EQ(pool->stats().open, 0u);
}

TEST_F(PoolTest, LimitHoldsUnderLoad) {
    constexpr std::size_t limit = 4;
    auto pool = makePool(limit);
    std::atomic<int> inUse{0}, peak{0};
    server_.script = [&](FakeState&, int) {
        int now = ++inUse;
        int seen = peak.load();
        // Raises the peak to now unless another thread has recorded more. With now at 3 and seen
        // at 2, a thread that stores 4 in between makes the exchange fail, seen is reloaded as 4,
        // and the loop ends.
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        // Held until the limit was reached once (200 ms at most), so that a
        // slow machine, where each caller's thread starts late, still shows
        // whether the pool lets `limit` statements run at once.
        for (auto until = std::chrono::steady_clock::now() + 200ms;
             peak.load() < static_cast<int>(limit) && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(1ms);
        // Counted down while the connection is still held, so the count can never exceed the
        // number of connections in use.
        --inUse;
        return Outcome{};
    };
    std::vector<std::future<common::Result<void>>> calls;
    for (int i = 0; i < 60; ++i) calls.push_back(std::async(std::launch::async, [&] { return pool->exec("x"); }));
    for (auto& c : calls) ASSERT_TRUE(c.get());
    // Equality checks both sides: a higher peak breaks the limit, a lower one means the pool let
    // fewer statements run together than it may.
    EXPECT_EQ(peak.load(), static_cast<int>(limit));
    EXPECT_LE(server_.connectCalls(), static_cast<int>(limit));
    EXPECT_LE(pool->stats().open, limit);
}

TEST_F(PoolTest, WaitingCallersAreServedInArrivalOrder) {
    auto pool = makePool(1);
    Gate gate;
    std::mutex m;
    std::vector<int> order;
    // Takes the single connection and keeps it until the gate opens, so whatever comes next has to
    // queue. The loop below waits until the pool has really opened it.
    auto first = std::async(std::launch::async, [&] {
        return pool->run([&](Connection&) {
            gate.wait();
            return Outcome{};
        });
    });
    while (pool->stats().open == 0) std::this_thread::sleep_for(1ms);

    std::atomic<int> completed{0};
    // The operations are queued from one thread, one after the other, which fixes their arrival
    // order as 0 to 19.
    for (int i = 0; i < 20; ++i) {
        pool->asyncRun(
            [&, i](Connection&) {
                std::lock_guard lock(m);
                order.push_back(i);
                return Outcome{};
            },
            [&](common::Result<void> r) { completed += r ? 1 : 0; });
    }
    // asyncRun has queued its operation by the time it returns, so the count can be read without
    // waiting.
    EXPECT_EQ(pool->stats().queued, 20u);
    gate.open();
    ASSERT_TRUE(first.get());
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (completed < 20 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    // Stops the test if some are missing, since the order may only be read without the lock once
    // no operation can still add to it.
    ASSERT_EQ(completed.load(), 20);
    std::vector<int> expected(20);
    for (int i = 0; i < 20; ++i) expected[static_cast<std::size_t>(i)] = i;
    EXPECT_EQ(order, expected);
}

// The work notes the thread it runs on, and the line after the await notes where the coroutine
// goes on. The references must stay valid until the caller's run() has returned.
boost::asio::awaitable<void> awaitOne(Pool& pool, std::thread::id& workThread, std::thread::id& resumedOn,
                                      common::Result<void>& result) {
    result = co_await pool.asyncRun(
        [&](Connection& c) {
            workThread = std::this_thread::get_id();
            return c.exec("");
        },
        boost::asio::use_awaitable);
    resumedOn = std::this_thread::get_id();
}

TEST_F(PoolTest, AwaitingCoroutineResumesOnItsOwnExecutor) {
    auto pool = makePool();
    boost::asio::io_context io;
    std::thread::id workThread, resumedOn;
    common::Result<void> result = common::makeError("not run");
    boost::asio::co_spawn(io, awaitOne(*pool, workThread, resumedOn, result), boost::asio::detached);
    // run() must not return while the operation is pending on a worker.
    io.run();
    ASSERT_TRUE(result) << result.error().message;
    // This thread is the one that calls run(), so a coroutine resumed directly on the pool's
    // worker would show a different id.
    EXPECT_EQ(resumedOn, std::this_thread::get_id());
    EXPECT_NE(workThread, std::this_thread::get_id());
    // An empty id would mean that the work never ran, and it would also satisfy the check above.
    EXPECT_NE(workThread, std::thread::id());
}

TEST_F(PoolTest, CloseFailsQueuedOperations) {
    auto pool = makePool(1);
    Gate gate;
    auto running = std::async(std::launch::async, [&] {
        return pool->run([&](Connection&) {
            gate.wait();
            return Outcome{};
        });
    });
    while (pool->stats().open == 0) std::this_thread::sleep_for(1ms);
    auto queued = std::async(std::launch::async, [&] { return pool->exec("later"); });
    while (pool->stats().queued == 0) std::this_thread::sleep_for(1ms);
    // close() gets its own thread: if it waits for the operation under way, calling it here would
    // never return, because this thread still has to open the gate.
    auto closing = std::async(std::launch::async, [&] { pool->close(); });
    // Read before the gate opens, so the queued operation must fail without waiting for the
    // running one.
    auto r = queued.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "sql: database is closed");
    gate.open();
    EXPECT_TRUE(running.get()) << "the operation under way finishes";
    closing.get();
    EXPECT_TRUE(testing::closedSoon(server_.connection(1)->closed));
    // A closed pool refuses new operations with the same text that the queued one got.
    EXPECT_EQ(pool->exec("after").error().message, "sql: database is closed");
}

TEST_F(PoolTest, SweepClosesExpiredIdleConnections) {
    Pool::Options options;
    // No clock is set here, so the 20 ms pass in real time. After the ping no further call runs an
    // operation, so the pool has to close the connection by itself.
    options.limits = PoolLimits{5, 5, 20ms};
    auto pool = std::make_unique<Pool>(server_.connector(), std::move(options));
    ASSERT_TRUE(pool->ping());
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (pool->stats().open != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(pool->stats().open, 0u);
    EXPECT_TRUE(testing::closedSoon(server_.connection(1)->closed));
}

// Unlike awaitInsert it also notes where the coroutine goes on. That line is reached after the
// insert has completed, whether or not it succeeded.
boost::asio::awaitable<void> awaitInsertNotingThread(Pool& pool, common::Result<void>& result,
                                                     std::thread::id& resumedOn) {
    auto op = pool.asyncExecPrepared("INSERT", "a", "{}", boost::asio::use_awaitable);
    result = co_await std::move(op);
    resumedOn = std::this_thread::get_id();
}

// Whether the coroutine runs on the io_context itself or on a strand of it
// (as each HTTP connection does), the insert takes no pool thread.
TEST_F(PoolTest, AwaitedInsertRunsAndResumesOnTheCallersThread) {
    auto pool = makePool();
    server_.offerNonBlocking(true);
    ASSERT_TRUE(pool->ping());  // leaves an idle connection
    for (bool onStrand : {false, true}) {
        SCOPED_TRACE(onStrand ? "strand" : "io_context");
        // Each round has its own io_context, so no restart is needed after run() has used up its
        // work.
        boost::asio::io_context io;
        common::Result<void> result = common::makeError("not run");
        std::thread::id resumedOn;
        if (onStrand)
            boost::asio::co_spawn(boost::asio::make_strand(io), awaitInsertNotingThread(*pool, result, resumedOn),
                                  boost::asio::detached);
        else
            boost::asio::co_spawn(io, awaitInsertNotingThread(*pool, result, resumedOn), boost::asio::detached);
        io.run();
        ASSERT_TRUE(result) << result.error().message;
        // The fake notes the thread inside the handler posted for the insert, so this shows that
        // the handler came back to the caller's executor.
        EXPECT_EQ(server_.connection(1)->ranOn, std::this_thread::get_id()) << "no pool thread took part";
        EXPECT_EQ(resumedOn, std::this_thread::get_id());
        // Cleared so that the second round cannot pass on the id left by the first.
        server_.connection(1)->ranOn = {};
    }
    // Both rounds reused the connection opened by the ping.
    EXPECT_EQ(server_.connectCalls(), 1);
}

// Closing a connection blocks (the quit command): a connection discarded
// after an awaited insert is closed by a pool thread, never by the
// event-loop thread that ran the insert.
TEST_F(PoolTest, DiscardedConnectionIsClosedOffTheEventLoop) {
    auto pool = makePool();
    server_.offerNonBlocking(true);
    ASSERT_TRUE(pool->ping());  // leaves an idle connection
    // Set after the ping, which must succeed to leave the idle connection that the insert then
    // breaks.
    server_.script = [](FakeState&, int) { return Outcome{Fault::broken, common::makeError("invalid connection")}; };
    boost::asio::io_context io;
    common::Result<void> result = common::makeError("not run");
    std::thread::id resumedOn;
    boost::asio::co_spawn(io, awaitInsertNotingThread(*pool, result, resumedOn), boost::asio::detached);
    io.run();
    ASSERT_FALSE(result);
    // Confirms first that the insert ran on this thread. Without that, the last check would say
    // nothing about the event loop.
    ASSERT_EQ(server_.connection(1)->ranOn, std::this_thread::get_id());
    // closedOn may be read only after closed is seen as true, because the fake writes it just
    // before setting that flag.
    ASSERT_TRUE(testing::closedSoon(server_.connection(1)->closed));
    EXPECT_NE(server_.connection(1)->closedOn, std::this_thread::get_id());
}

TEST_F(PoolTest, AwaitedInsertsWaitingForAConnectionAreServedInArrivalOrder) {
    auto pool = makePool(1);
    server_.offerNonBlocking(true);
    Gate gate;
    auto first = std::async(std::launch::async, [&] {
        return pool->run([&](Connection&) {
            gate.wait();
            return Outcome{};
        });
    });
    while (pool->stats().open == 0) std::this_thread::sleep_for(1ms);

    boost::asio::io_context io;
    // Sized before the first coroutine starts, since each keeps a reference to its own element and
    // a growing vector would move them.
    std::vector<common::Result<void>> results(20, common::makeError("not run"));
    std::vector<std::string> expected;
    for (int i = 0; i < 20; ++i) {
        expected.push_back("n" + std::to_string(i));
        // The coroutines start in the order they were spawned, as one thread drives this
        // io_context. They reach the pool's queue as n0, n1 and so on up to n19.
        boost::asio::co_spawn(io, awaitInsert(*pool, expected.back(), results[static_cast<std::size_t>(i)]),
                              boost::asio::detached);
    }
    // The loop uses poll(), which runs what is ready and returns. run() would block here, because
    // the inserts wait for a connection that this same thread has yet to free.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (pool->stats().queued < 20 && std::chrono::steady_clock::now() < deadline) io.poll();
    ASSERT_EQ(pool->stats().queued, 20u);
    gate.open();
    ASSERT_TRUE(first.get());
    io.run();
    for (auto& r : results) EXPECT_TRUE(r);
    // The log holds the first parameter of each prepared statement. The operation that held the
    // connection ran none, so it leaves no entry.
    EXPECT_EQ(server_.statementLog(), expected);
    EXPECT_EQ(server_.connectCalls(), 1);
}

// A connection whose statement waits on a real socket for a reply that
// never comes (the other end of a socket pair stays silent), as a statement
// does on a hung server.
class SilentServerConnection final : public Connection {
public:
    // The first descriptor is the connection's own end, the second stands in for the server. Both
    // stay open until destruction, since closing the far end would end the read.
    SilentServerConnection() { ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_); }
    ~SilentServerConnection() override {
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    bool peerClosed() override { return false; }
    bool healthy() const override { return !broken_; }
    // Gives the pool the descriptor that it cuts when a running operation is cancelled.
    int socketFd() const override { return fds_[0]; }
    Outcome ping() override { return {}; }
    Outcome execPrepared(std::string_view, std::span<const std::string>) override { return {}; }
    Outcome exec(std::string_view) override {
        char c;
        // Blocks until a byte arrives or the socket is cut. End of stream and an error both mark
        // the connection broken, so the pool discards it and does not reuse it.
        if (::recv(fds_[0], &c, 1, 0) > 0) return {};
        broken_ = true;
        return Outcome{Fault::broken, common::makeError("invalid connection")};
    }

private:
    int fds_[2] = {-1, -1};
    bool broken_ = false;
};

// Awaits `work` against a 50 ms timer: the loser is cancelled.
boost::asio::awaitable<void> raceAgainstTimer(Pool& pool, std::atomic<int>& ran, std::optional<Outcome>& outcome,
                                              std::chrono::steady_clock::duration& took) {
    using namespace boost::asio::experimental::awaitable_operators;
    const auto start = std::chrono::steady_clock::now();
    auto work = [&ran](Connection& conn) {
        ++ran;
        return conn.exec("SELECT SLEEP(100)");
    };
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 50ms);
    auto op = pool.asyncRun(work, boost::asio::use_awaitable);
    auto expiry = timer.async_wait(boost::asio::use_awaitable);
    // The || operator cancels the loser and then waits for it to finish. The time taken below thus
    // includes how long the pool needs to end the cancelled operation.
    auto first = co_await (std::move(op) || std::move(expiry));
    took = std::chrono::steady_clock::now() - start;
    // Index 0 is the pool's operation. If the timer wins, the outcome stays empty.
    if (first.index() == 0) outcome = std::get<0>(first);
}

// A cancelled operation ends at once, whether it was running (its socket is
// cut, so the statement returns and its connection is thrown away) or still
// waiting for a connection (it never runs); it says which, since only the
// first may have reached the server.
TEST(PoolCancellation, CutsARunningStatementAndDropsAWaitingOne) {
    struct Case {
        const char* name;
        bool connectionBusy;  // the only connection is held by another operation
        int runs;
    };
    const Case cases[] = {{"running: its socket is cut", false, 1}, {"waiting: it never runs", true, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> opened{0};
        Pool::Options options;
        // One connection is enough for both cases: either the statement itself holds it, or the
        // holder does and the statement has to queue.
        options.limits = PoolLimits{1, 1, 5min};
        Pool pool(
            [&]() -> common::Result<std::unique_ptr<Connection>> {
                ++opened;
                return std::unique_ptr<Connection>(std::make_unique<SilentServerConnection>());
            },
            std::move(options));
        Gate gate;
        std::future<common::Result<void>> holder;
        if (c.connectionBusy) {
            holder = std::async(std::launch::async, [&] {
                return pool.run([&](Connection&) {
                    gate.wait();
                    return Outcome{};
                });
            });
            while (pool.stats().open == 0) std::this_thread::sleep_for(1ms);
        }
        std::atomic<int> ran{0};
        std::optional<Outcome> outcome;
        std::chrono::steady_clock::duration took{};
        boost::asio::io_context io;
        boost::asio::co_spawn(io, raceAgainstTimer(pool, ran, outcome, took), boost::asio::detached);
        io.run();
        EXPECT_FALSE(outcome) << "the timer came first";
        // The timer fires after 50 ms, and the silent socket would never answer. Two seconds leave
        // room for a slow machine and still show that the statement was cut.
        EXPECT_LT(took, 2s);
        gate.open();
        if (holder.valid()) {
            EXPECT_TRUE(holder.get());
        }
        // The cancelled operation or the holder may still be handing back its connection. The
        // count of runs is taken after that, so it would also catch a dropped operation that
        // started late.
        ASSERT_TRUE(testing::soon([&] { return pool.stats().active == 0; }));
        EXPECT_EQ(ran.load(), c.runs);
        // The pool goes on: a cut connection is replaced by a new one.
        EXPECT_TRUE(pool.ping());
        // A cut connection cannot be reused, so the ping opens a second one. In the waiting case
        // the holder's connection is still sound and serves the ping.
        EXPECT_EQ(opened.load(), c.connectionBusy ? 1 : 2);
    }
}

// What the caller of a cancelled operation learns, as data.
TEST(PoolCancellation, OutcomeSaysWhetherTheStatementWasUnderWay) {
    const struct {
        const char* name;
        bool underWay;
        Fault fault;
    } cases[] = {{"under way: may have reached the server", true, Fault::broken},
                 {"not started: nothing was sent", false, Fault::unusable}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        Cutoff cutoff;
        // Attaching the socket is what marks the statement as under way. Without it the
        // cancellation finds nothing to cut.
        if (c.underWay) {
            ASSERT_TRUE(cutoff.attach(fds[0]));
        }
        Outcome o = detail::cancelledOutcome(cutoff);
        EXPECT_EQ(o.fault, c.fault);
        // Tells the caller whether a repeat could apply the statement twice: true for broken,
        // false for unusable.
        EXPECT_EQ(o.maybeApplied(), c.underWay);
        EXPECT_FALSE(cutoff.attach(fds[0])) << "nothing more is sent once cut";
        char ch;
        // The other end is still open, so 0 can only come from the cut. An untouched socket has
        // nothing to read and gives -1, and MSG_DONTWAIT keeps that read from blocking.
        EXPECT_EQ(::recv(fds[0], &ch, 1, MSG_DONTWAIT), c.underWay ? 0 : -1) << "a cut socket reads end of stream";
        ::close(fds[0]);
        ::close(fds[1]);
    }
}

}  // namespace
}  // namespace storage
