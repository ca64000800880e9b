// The real binary against a three-node Galera cluster behind HAProxy: start-up,
// the writer killed or hung under a platform-like load, its rejoin, and the
// errors a cluster gives for a transaction it could not apply. Every check of
// stored rows runs on each node, not only through HAProxy.
#include <gtest/gtest.h>

#include <csignal>
#include <iostream>

#include "cluster_support.hpp"
#include "support/raw_http.hpp"

using namespace testsupport;
using namespace clustertest;

namespace {

// Longest time without any 200 after the writer is killed: HAProxy's check
// marks the node down after two failed checks a second apart, and the other
// nodes commit nothing until Galera has dropped it from the group (its 5 s
// suspect timeout). Measured here at 3.4 to 10.3 s; the bound leaves room for
// a machine shared with other loads.
constexpr auto maxGapAfterKill = 20s;
// A request that meets a hung database is answered within the batch
// deadline, or, when its COMMIT was on its way then, once the table has
// told whether it committed: at most the commit check's limit (a second
// inside the service's 15 s write timeout) after the request arrived.
constexpr auto commitCheckLimit = 14s;
constexpr auto replySlack = 1500ms;
// HAProxy cuts the sessions of a node after two failed checks a second apart:
// a request that met the hung node waits at least this long.
constexpr auto hangNoticed = 1s;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class Cluster : public ::testing::Test {
protected:
    void SetUp() override {
        env_ = ClusterEnv::fromEnvironment();
        if (!env_.available()) GTEST_SKIP() << "TEST_CLUSTER_HOST not set: no cluster sandbox";
        // A test that fails halfway may leave a node down: every test starts whole.
        ASSERT_TRUE(env_.heal()) << "the cluster sandbox did not come back whole";
    }

    std::unique_ptr<ServiceProcess> startService() {
        port_ = freePort();
        auto svc = std::make_unique<ServiceProcess>(serviceEnv(env_.haproxy, std::to_string(port_)));
        EXPECT_TRUE(svc->waitServing(port_, 30s)) << svc->out() << svc->err();
        return svc;
    }
    std::string table() const { return "flespi_" + std::to_string(port_); }

    // Every acknowledged ident is stored exactly once on node `i`, and no
    // ident with `prefix` is stored twice. Gives the node's row count.
    size_t expectStoredOnce(size_t i, const std::string& prefix, const std::set<std::string>& acknowledged) {
        SCOPED_TRACE("node " + std::to_string(i + 1));
        auto db = causalClient(env_.node(i));
        Stored s = storedRows(*db, table(), prefix);
        EXPECT_TRUE(s.duplicated.empty())
            << s.duplicated.size() << " idents stored twice or more, e.g. " << s.duplicated.front();
        size_t missing = 0;
        for (auto& ident : acknowledged) missing += s.idents.count(ident) == 0;
        EXPECT_EQ(missing, 0u) << "records expected stored are missing";
        return s.rows;
    }

    static void print(const std::string& what, const LoadReport& r) {
        std::cout << what << ": 200=" << r.ok << " 503=" << r.unavailable << " no-reply=" << r.noReply
                  << " other=" << r.otherStatus << " abandoned=" << r.abandonedBatches
                  << " acknowledged records=" << r.acknowledged.size() << std::endl;
    }

    ClusterEnv env_;
    int port_ = 0;
};

TEST_F(Cluster, ServiceStartsAndItsTableAndRowsAreOnEveryNode) {
    auto svc = startService();
    auto r = httpExchange(port_, postRequest("/", R"([{"ident":"start-1"},{"ident":"start-2","v":2}])"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE("node " + std::to_string(i + 1));
        auto db = causalClient(env_.node(i));
        EXPECT_EQ(db->scalar("SHOW TABLES LIKE '" + table() + "'"), table());
        auto rows = db->query("SELECT ident, json_data FROM " + table() + " ORDER BY id");
        EXPECT_EQ(rows, (std::vector<Row>{{"start-1", R"({"ident":"start-1"})"},
                                          {"start-2", R"({"ident":"start-2","v":2})"}}));
    }
}

// The node taking writes dies under load; then it is started again while the
// load goes on and catches up with the others.
TEST_F(Cluster, WriterKilledUnderLoadThenRejoins) {
    auto svc = startService();
    std::set<std::string> acknowledged;
    size_t killed = 0;
    {
        Load load(port_, "kill", 8, 10);
        ASSERT_TRUE(load.waitForMoreBatches(30, 30s)) << "no load before the kill";
        killed = env_.writer();
        pid_t pid = env_.nodePid(killed);
        ASSERT_GT(pid, 0);
        auto killedAt = Clock::now();
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        EXPECT_TRUE(load.waitForMoreBatches(100, 60s)) << "no 200s after the kill";
        std::this_thread::sleep_for(2s);
        auto stoppedAt = Clock::now();
        LoadReport report = load.stop();
        print("writer killed", report);
        auto gap = report.longestGap(killedAt, stoppedAt);
        std::cout << "longest time without a 200 after the kill: " << seconds(gap) << " s" << std::endl;
        RecordProperty("gap_after_kill_ms", static_cast<int>(gap / 1ms));
        EXPECT_LE(gap, maxGapAfterKill);
        EXPECT_EQ(report.abandonedBatches, 0u);
        EXPECT_NE(env_.writer(), killed) << "HAProxy still leads to the killed node";
        std::vector<size_t> counts;
        for (size_t i = 0; i < 3; ++i)
            if (i != killed) counts.push_back(expectStoredOnce(i, "kill", report.acknowledged));
        EXPECT_EQ(counts[0], counts[1]) << "the surviving nodes differ";
        acknowledged = report.acknowledged;
    }
    EXPECT_FALSE(svc->waitExit(0ms)) << "the service ended: " << svc->err();

    Load load(port_, "rejoin", 8, 10);
    ASSERT_TRUE(load.waitForMoreBatches(20, 30s));
    ASSERT_TRUE(env_.heal()) << "the killed node did not rejoin";
    EXPECT_TRUE(load.waitForMoreBatches(50, 60s)) << "no 200s after the rejoin";
    LoadReport report = load.stop();
    print("rejoin", report);
    EXPECT_EQ(report.abandonedBatches, 0u);
    std::vector<size_t> counts;
    for (size_t i = 0; i < 3; ++i) {
        expectStoredOnce(i, "kill", acknowledged);
        expectStoredOnce(i, "rejoin", report.acknowledged);
        counts.push_back(std::stoul(causalClient(env_.node(i))->scalar("SELECT COUNT(*) FROM " + table())));
    }
    EXPECT_EQ(counts[killed], counts[(killed + 1) % 3]) << "the rejoined node has not converged";
    EXPECT_EQ(counts[0], counts[1]);
    EXPECT_EQ(counts[1], counts[2]);
    EXPECT_FALSE(svc->waitExit(0ms)) << "the service ended: " << svc->err();
}

// A node that hangs instead of dying: requests in flight are answered within
// the commit check's limit, HAProxy moves the writes, nothing acknowledged is lost.
// A request whose COMMIT the hung node had already replicated is rightly
// answered 200 once the unknown commit is checked on another node, so the
// answer to a request that met the hang may be 200 or 503: what shows the
// hang was met is a wait longer than HAProxy takes to notice it.
TEST_F(Cluster, HungWriterUnderLoad) {
    auto svc = startService();
    Load load(port_, "hang", 8, 10);
    ASSERT_TRUE(load.waitForMoreBatches(30, 30s)) << "no load before the stop";
    size_t hung = env_.writer();
    pid_t pid = env_.nodePid(hung);
    ASSERT_GT(pid, 0);
    LoadReport report;
    {
        ContinueGuard resume(pid);
        ASSERT_EQ(::kill(pid, SIGSTOP), 0);
        EXPECT_TRUE(load.waitForMoreBatches(100, 60s)) << "the writes did not move";
        // Only now, with writes going elsewhere, is HAProxy known not to lead to the hung node.
        EXPECT_NE(env_.writer(), hung);
        report = load.stop();
    }
    print("writer hung", report);
    EXPECT_EQ(report.noReply, 0u) << "requests left without a reply";
    Clock::duration longest{};
    for (auto w : report.replyWaits) longest = std::max(longest, w);
    std::cout << "longest wait for a reply: " << seconds(longest) << " s" << std::endl;
    EXPECT_GE(longest, hangNoticed) << "no request met the hung node";
    EXPECT_LE(longest, commitCheckLimit + replySlack);
    EXPECT_EQ(report.abandonedBatches, 0u);
    ASSERT_TRUE(env_.heal()) << "the resumed node did not come back";
    for (size_t i = 0; i < 3; ++i) expectStoredOnce(i, "hang", report.acknowledged);
    EXPECT_FALSE(svc->waitExit(0ms)) << "the service ended: " << svc->err();
}

// Errors a cluster gives for a transaction it could not apply, raised once by
// a trigger on one row in the middle of a batch: the batch is tried again as a
// whole and every record is stored once.
TEST_F(Cluster, TransientClusterErrorsAreRetried) {
    struct Case {
        int errorNumber;
        const char* sqlState;
        const char* message;
    };
    const Case cases[] = {
        {1213, "40001", "Deadlock: wsrep aborted transaction"},
        {1047, "08S01", "WSREP has not yet prepared node for application use"},
        {1205, "HY000", "Lock wait timeout exceeded; try restarting transaction"},
    };
    auto svc = startService();
    auto admin = std::make_unique<DbClient>(env_.haproxy);
    for (const auto& c : cases) {
        std::string code = std::to_string(c.errorNumber);
        SCOPED_TRACE(code);
        // The guard is MyISAM: the trigger's own insert into it survives the
        // failed statement, and it stays on the node that ran the trigger.
        std::string guard = table() + "_fired_" + code;
        admin->exec("CREATE TABLE " + guard + " (n INT) ENGINE=MyISAM");
        admin->exec("CREATE TRIGGER " + guard + " BEFORE INSERT ON " + table() +
                    " FOR EACH ROW BEGIN IF NEW.ident = 'retry-" + code + "-3' AND (SELECT COUNT(*) FROM " + guard +
                    ") = 0 THEN INSERT INTO " + guard + " VALUES (1); SIGNAL SQLSTATE '" + c.sqlState +
                    "' SET MYSQL_ERRNO = " + code + ", MESSAGE_TEXT = '" + c.message + "'; END IF; END");
        std::string body = "[";
        for (int r = 1; r <= 5; ++r)
            body += std::string(r > 1 ? "," : "") + R"({"ident":"retry-)" + code + "-" + std::to_string(r) + "\"}";
        body += "]";
        auto reply = httpExchange(port_, postRequest("/", body));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200) << reply->body;
        EXPECT_NE(reply->body.find(R"("records_processed":5,)"), std::string::npos) << reply->body;
        EXPECT_EQ(admin->scalar("SELECT COUNT(*) FROM " + guard), "1") << "the trigger never fired";
        std::set<std::string> all;
        for (int r = 1; r <= 5; ++r) all.insert("retry-" + code + "-" + std::to_string(r));
        for (size_t i = 0; i < 3; ++i) EXPECT_EQ(expectStoredOnce(i, "retry-" + code, all), 5u);
        admin->exec("DROP TRIGGER " + guard);
    }
}

}  // namespace
