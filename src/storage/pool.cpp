// Worker threads, the retry loop and the background sweep of the pool.
// There are as many workers as open connections allowed, and a worker holds
// at most one connection at a time, so a worker never waits for a
// connection: the operations waiting for one are the queued jobs, served in
// arrival order.
#include "storage/pool.hpp"

#include <algorithm>

namespace storage {

namespace {

const char* const kBadConnection = "driver: bad connection";
const char* const kClosed = "sql: database is closed";
constexpr int kAttempts = 3;

// Every worker may hold a connection, so there must be at least one of each.
Pool::Options withWorkers(Pool::Options options) {
    options.limits.maxOpen = std::max<std::size_t>(1, options.limits.maxOpen);
    return options;
}

}  // namespace

Pool::Pool(Connector connector, Options options)
    : connector_(std::move(connector)), options_(withWorkers(std::move(options))), rules_(options_.limits) {
    workers_.reserve(options_.limits.maxOpen);
    for (std::size_t i = 0; i < options_.limits.maxOpen; ++i) workers_.emplace_back([this] { workerLoop(); });
    sweeper_ = std::thread([this] { sweeperLoop(); });
}

Pool::~Pool() { close(); }

PoolTime Pool::now() const { return options_.clock ? options_.clock() : PoolClock::now(); }

common::Result<void> Pool::ping() {
    return runBlocking([](Connection& conn) { return conn.ping(); }, false);
}

common::Result<void> Pool::exec(std::string query) {
    return run([q = std::move(query)](Connection& conn) { return conn.exec(q); });
}

common::Result<void> Pool::execPrepared(std::string query, std::vector<std::string> params) {
    return run([q = std::move(query), p = std::move(params)](Connection& conn) { return conn.execPrepared(q, p); });
}

Pool::Stats Pool::stats() const {
    std::lock_guard lock(mutex_);
    return Stats{rules_.open(), rules_.idle(), queue_.size()};
}

void Pool::submit(std::unique_ptr<Job> job) {
    {
        std::lock_guard lock(mutex_);
        if (!closed_) {
            queue_.push_back(std::move(job));
            job = nullptr;
        }
    }
    // Signalled after unlocking, so that the worker woken does not block
    // at once on the lock still held here.
    if (!job) {
        jobReady_.notify_one();
        return;
    }
    job->finish(common::makeError(kClosed));
}

void Pool::close() {
    std::deque<std::unique_ptr<Job>> abandoned;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = true;
        abandoned.swap(queue_);
    }
    jobReady_.notify_all();
    connReleased_.notify_all();
    sweepWake_.notify_all();
    for (auto& job : abandoned) job->finish(common::makeError(kClosed));
    for (auto& t : workers_) t.join();
    sweeper_.join();
    std::vector<Pooled> idle;
    {
        std::lock_guard lock(mutex_);
        idle = rules_.drain();
    }
    // Closing sends the quit command; this thread may not be a pool thread,
    // so give it the client library's per-thread set-up too.
    if (options_.threadStart) options_.threadStart();
    closeConnections(std::move(idle));
    if (options_.threadEnd) options_.threadEnd();
}

void Pool::closeConnections(std::vector<Pooled> pooled) {
    for (auto& p : pooled) p.conn.reset();
}

void Pool::workerLoop() {
    if (options_.threadStart) options_.threadStart();
    for (;;) {
        std::unique_ptr<Job> job;
        {
            std::unique_lock lock(mutex_);
            jobReady_.wait(lock, [this] { return closed_ || !queue_.empty(); });
            if (closed_) break;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        job->finish(runWithRetry(*job));
    }
    if (options_.threadEnd) options_.threadEnd();
}

common::Result<void> Pool::runWithRetry(Job& job) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        auto strategy = attempt < kAttempts - 1 ? PoolRules::Strategy::cachedOrNew : PoolRules::Strategy::alwaysNew;
        PoolRules::Decision d;
        {
            std::unique_lock lock(mutex_);
            for (;;) {
                if (closed_) return common::makeError(kClosed);
                d = rules_.acquire(strategy, now());
                if (d.step != PoolRules::Step::wait) break;
                connReleased_.wait(lock);
            }
        }
        if (d.step == PoolRules::Step::retire) {
            d.pooled.conn.reset();
            continue;
        }
        Pooled pooled;
        if (d.step == PoolRules::Step::open) {
            d.evicted.conn.reset();
            auto conn = connector_();
            if (!conn) {
                {
                    std::lock_guard lock(mutex_);
                    rules_.openFailed();
                }
                connReleased_.notify_one();
                return conn.error();
            }
            // The lifetime counts from the moment the connection is ready.
            pooled = Pooled{std::move(*conn), now()};
        } else {
            pooled = std::move(d.pooled);
            if (pooled.conn->peerClosed()) {
                pooled.conn.reset();
                {
                    std::lock_guard lock(mutex_);
                    rules_.discard();
                }
                connReleased_.notify_one();
                continue;
            }
        }

        Outcome outcome = job.run(*pooled.conn);

        std::optional<Pooled> toClose;
        {
            std::lock_guard lock(mutex_);
            if (outcome.fault == Fault::unusable) {
                rules_.discard();
                toClose = std::move(pooled);
            } else {
                toClose = rules_.release(std::move(pooled), now());
            }
        }
        connReleased_.notify_one();
        if (toClose) toClose->conn.reset();

        if (outcome.fault == Fault::unusable) {
            if (!job.retryUnusable) return common::makeError(kBadConnection);
            continue;
        }
        if (outcome.ok()) return {};
        return std::move(outcome.error);
    }
    return common::makeError(kBadConnection);
}

void Pool::sweeperLoop() {
    if (options_.threadStart) options_.threadStart();
    // Once per lifetime; with no lifetime nothing ever expires.
    auto interval = options_.limits.lifetime;
    std::unique_lock lock(mutex_);
    while (!closed_) {
        if (interval.count() <= 0) {
            sweepWake_.wait(lock, [this] { return closed_; });
            break;
        }
        sweepWake_.wait_for(lock, interval);
        if (closed_) break;
        auto old = rules_.sweep(now());
        if (old.empty()) continue;
        lock.unlock();
        connReleased_.notify_all();
        closeConnections(std::move(old));
        lock.lock();
    }
    lock.unlock();
    if (options_.threadEnd) options_.threadEnd();
}

}  // namespace storage
