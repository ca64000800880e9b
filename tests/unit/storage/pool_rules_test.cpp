// The pool's bookkeeping without threads or a network: limits, lifetime,
// idle list, and which connection an attempt gets.
#include "storage/pool_rules.hpp"

#include <gtest/gtest.h>

#include <map>

#include "fake_connection.hpp"

namespace storage {
namespace {

using namespace std::chrono_literals;
using Step = PoolRules::Step;
using Strategy = PoolRules::Strategy;

class PoolRulesTest : public ::testing::Test {
protected:
    PoolLimits limits(std::size_t open, std::size_t idle, std::chrono::nanoseconds life = 5min) {
        return PoolLimits{open, idle, life};
    }
    // A fresh connection as if just opened for a granted slot.
    Pooled make(PoolTime at) {
        auto conn = server_.connector()();
        return Pooled{std::move(*conn), at};
    }
    int idOf(const Pooled& p) { return ids_.at(p.conn.get()); }
    Pooled tracked(PoolTime at) {
        Pooled p = make(at);
        ids_[p.conn.get()] = static_cast<int>(ids_.size()) + 1;
        return p;
    }

    testing::FakeServer server_;
    std::map<Connection*, int> ids_;
    PoolTime t0 = PoolTime(1h);
};

TEST_F(PoolRulesTest, OpensUpToTheLimitThenWaits) {
    PoolRules rules(limits(3, 3));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rules.acquire(Strategy::cachedOrNew, t0).step, Step::open);
    EXPECT_EQ(rules.open(), 3u);
    EXPECT_EQ(rules.acquire(Strategy::cachedOrNew, t0).step, Step::wait);
    EXPECT_EQ(rules.acquire(Strategy::alwaysNew, t0).step, Step::wait);
    EXPECT_FALSE(rules.release(tracked(t0), t0));
    auto d = rules.acquire(Strategy::cachedOrNew, t0);
    EXPECT_EQ(d.step, Step::reuse);
    EXPECT_EQ(rules.open(), 3u);
}

TEST_F(PoolRulesTest, FailedOpenGivesTheSlotBack) {
    PoolRules rules(limits(1, 1));
    EXPECT_EQ(rules.acquire(Strategy::cachedOrNew, t0).step, Step::open);
    rules.openFailed();
    EXPECT_EQ(rules.open(), 0u);
    EXPECT_EQ(rules.acquire(Strategy::cachedOrNew, t0).step, Step::open);
}

TEST_F(PoolRulesTest, LifetimeCountsFromOpeningAndIsStrict) {
    PoolRules rules(limits(2, 2, 5min));
    rules.acquire(Strategy::cachedOrNew, t0);
    EXPECT_FALSE(rules.release(tracked(t0), t0 + 1min));
    // Exactly at the lifetime it is still handed out...
    auto d = rules.acquire(Strategy::cachedOrNew, t0 + 5min);
    EXPECT_EQ(d.step, Step::reuse);
    EXPECT_FALSE(rules.release(std::move(d.pooled), t0 + 5min));
    // ...one tick later it is closed instead, and the slot is free again.
    d = rules.acquire(Strategy::cachedOrNew, t0 + 5min + 1ns);
    EXPECT_EQ(d.step, Step::retire);
    ASSERT_TRUE(d.pooled.conn);
    EXPECT_EQ(rules.open(), 0u);
    EXPECT_EQ(rules.idle(), 0u);
}

TEST_F(PoolRulesTest, ReleaseClosesWhatMustNotBeReused) {
    PoolRules rules(limits(5, 2, 5min));
    for (int i = 0; i < 5; ++i) rules.acquire(Strategy::cachedOrNew, t0);

    EXPECT_FALSE(rules.release(tracked(t0), t0)) << "kept idle";
    EXPECT_TRUE(rules.release(tracked(t0 - 6min), t0)) << "past its lifetime";
    Pooled broken = tracked(t0);
    server_.script = [](testing::FakeState&, int) { return Outcome{Fault::broken, common::makeError("x")}; };
    EXPECT_EQ(broken.conn->exec("").fault, Fault::broken);
    EXPECT_TRUE(rules.release(std::move(broken), t0)) << "unhealthy";
    EXPECT_FALSE(rules.release(tracked(t0), t0)) << "kept idle";
    EXPECT_TRUE(rules.release(tracked(t0), t0)) << "idle list full";
    EXPECT_EQ(rules.open(), 2u);
    EXPECT_EQ(rules.idle(), 2u);
}

TEST_F(PoolRulesTest, ReusesTheMostRecentlyReleased) {
    PoolRules rules(limits(2, 2));
    rules.acquire(Strategy::cachedOrNew, t0);
    rules.acquire(Strategy::cachedOrNew, t0);
    Pooled a = tracked(t0), b = tracked(t0);
    rules.release(std::move(a), t0);
    rules.release(std::move(b), t0);
    auto d = rules.acquire(Strategy::cachedOrNew, t0);
    EXPECT_EQ(idOf(d.pooled), 2);
}

TEST_F(PoolRulesTest, PrefersAnIdleConnectionAtTheCallersHome) {
    int x = 0, y = 0, z = 0;  // three io_contexts, by address
    PoolRules rules(limits(4, 4, 5min));
    for (int i = 0; i < 4; ++i) rules.acquire(Strategy::cachedOrNew, t0);
    const void* homes[] = {&x, &y, &x, &y};
    for (int i = 0; i < 4; ++i) {
        Pooled p = tracked(i == 3 ? t0 - 6min : t0);  // the last one, at y, is past its lifetime
        server_.connection(i + 1)->home = homes[i];
        rules.release(std::move(p), t0 - 2min);
    }
    struct Case {
        const void* home;
        Step step;
        int id;
    } cases[] = {
        {&x, Step::reuse, 3},   // the most recent at x
        {&y, Step::retire, 4},  // the most recent at y, too old: it counts as a bad one
        {&z, Step::reuse, 2},   // nothing at z: the most recent of all
        {nullptr, Step::reuse, 1},
    };
    for (const auto& c : cases) {
        auto d = rules.acquire(Strategy::cachedOrNew, t0, c.home);
        EXPECT_EQ(d.step, c.step);
        ASSERT_TRUE(d.pooled.conn);
        EXPECT_EQ(idOf(d.pooled), c.id);
    }
    EXPECT_EQ(rules.idle(), 0u);
}

TEST_F(PoolRulesTest, AlwaysNewSkipsIdleConnections) {
    PoolRules rules(limits(2, 2));
    rules.acquire(Strategy::cachedOrNew, t0);
    rules.release(tracked(t0), t0);
    // Below the limit: a new one, the idle one stays.
    auto d = rules.acquire(Strategy::alwaysNew, t0);
    EXPECT_EQ(d.step, Step::open);
    EXPECT_FALSE(d.evicted.conn);
    EXPECT_EQ(rules.open(), 2u);
    EXPECT_EQ(rules.idle(), 1u);
    // At the limit: the oldest idle one makes room.
    rules.release(tracked(t0), t0);
    d = rules.acquire(Strategy::alwaysNew, t0);
    EXPECT_EQ(d.step, Step::open);
    ASSERT_TRUE(d.evicted.conn);
    EXPECT_EQ(idOf(d.evicted), 1);
    EXPECT_EQ(rules.open(), 2u);
    EXPECT_EQ(rules.idle(), 1u);
}

TEST_F(PoolRulesTest, SweepClosesOnlyExpiredIdle) {
    PoolRules rules(limits(3, 3, 5min));
    for (int i = 0; i < 3; ++i) rules.acquire(Strategy::cachedOrNew, t0);
    rules.release(tracked(t0 - 6min), t0 - 2min);  // sound when released, expired by now
    rules.release(tracked(t0 - 1min), t0);
    rules.release(tracked(t0 - 5min - 1s), t0 - 1min);  // likewise
    auto old = rules.sweep(t0);
    ASSERT_EQ(old.size(), 2u);
    EXPECT_EQ(idOf(old[0]), 1);
    EXPECT_EQ(idOf(old[1]), 3);
    EXPECT_EQ(rules.open(), 1u);
    EXPECT_EQ(rules.idle(), 1u);
    EXPECT_TRUE(rules.sweep(t0).empty());
}

TEST_F(PoolRulesTest, NoLifetimeMeansNoExpiry) {
    PoolRules rules(limits(1, 1, 0ns));
    rules.acquire(Strategy::cachedOrNew, t0);
    rules.release(tracked(t0), t0);
    EXPECT_TRUE(rules.sweep(t0 + 1000h).empty());
    EXPECT_EQ(rules.acquire(Strategy::cachedOrNew, t0 + 1000h).step, Step::reuse);
}

}  // namespace
}  // namespace storage
