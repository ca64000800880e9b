// Helpers for the cluster tests: the Galera sandbox the test script started
// (TEST_CLUSTER_* variables), its nodes as processes and as databases, and a
// load of concurrent senders that behave like the platform (one batch at a
// time, the same batch again until it gets a 200).
#pragma once

#include <atomic>
#include <memory>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/db_client.hpp"
#include "support/service.hpp"

namespace clustertest {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct ClusterEnv {
    testsupport::DbEnv haproxy;  // what the service is given
    std::string sandboxDir;
    std::vector<std::string> nodePorts, nodePidFiles;  // index 0 is node 1
    bool available() const { return haproxy.available(); }
    static ClusterEnv fromEnvironment();

    testsupport::DbEnv node(size_t i) const;
    pid_t nodePid(size_t i) const;  // -1 when its pid file is gone
    // The node HAProxy sends a new connection to now (by its SQL port);
    // throws when no answer comes within seconds.
    size_t writer() const;
    // Starts every node that is not running and waits until all are Synced
    // (the sandbox script); true on success.
    bool heal() const;
};

// A client on one node whose reads wait until the node has applied every
// write the cluster committed before them.
std::unique_ptr<testsupport::DbClient> causalClient(const testsupport::DbEnv& env);

// Sends SIGCONT to a stopped node when the scope ends, however it ends.
class ContinueGuard {
public:
    explicit ContinueGuard(pid_t pid) : pid_(pid) {}
    ~ContinueGuard();
    ContinueGuard(const ContinueGuard&) = delete;
    ContinueGuard& operator=(const ContinueGuard&) = delete;

private:
    pid_t pid_;
};

struct LoadReport {
    std::set<std::string> acknowledged;  // idents of every batch answered 200
    size_t ok = 0, unavailable = 0, otherStatus = 0, noReply = 0, abandonedBatches = 0;
    std::vector<Clock::time_point> okTimes;
    std::vector<Clock::duration> replyWaits;  // from each request sent to its reply, whatever its status
    // The longest time in [from, to] without any 200.
    Clock::duration longestGap(Clock::time_point from, Clock::time_point to) const;
};

class Load {
public:
    // `senders` threads post batches of `batchSize` records with idents
    // "<prefix>-<sender>-<batch>-<record>" to 127.0.0.1:port.
    Load(int port, std::string prefix, int senders, int batchSize);
    ~Load();
    Load(const Load&) = delete;
    Load& operator=(const Load&) = delete;

    size_t acknowledgedBatches() const { return acked_.load(); }
    // Waits until `n` more batches than now are acknowledged; false on timeout.
    bool waitForMoreBatches(size_t n, std::chrono::milliseconds timeout) const;
    // No new batches; each sender resends its current one until it gets a 200
    // or `drain` passes (then it is counted as abandoned).
    LoadReport stop(std::chrono::milliseconds drain = 30s);

private:
    void run(int sender);
    int port_, batchSize_;
    std::string prefix_;
    std::atomic<bool> stopping_{false};
    std::atomic<size_t> acked_{0};
    std::atomic<long long> giveUpAtTicks_{Clock::time_point::max().time_since_epoch().count()};
    std::mutex mutex_;
    LoadReport report_;
    std::vector<std::thread> threads_;
};

// Per ident with `prefix`: how often it is stored in `table` on that node.
struct Stored {
    size_t rows = 0;
    std::set<std::string> idents;
    std::vector<std::string> duplicated;
};
Stored storedRows(testsupport::DbClient& db, const std::string& table, const std::string& prefix);

}  // namespace clustertest
