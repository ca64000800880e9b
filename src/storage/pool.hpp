// The connection pool: its own worker threads run every database operation,
// because the client library blocks. Operations queue first come, first
// served; a worker takes a connection by the rules in PoolRules, runs the
// operation (again, up to three times, when the connection proved unusable
// before anything was sent) and hands the connection back. Coroutines await
// an operation without blocking their thread and resume on their own
// executor.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "storage/connection.hpp"
#include "storage/pool_rules.hpp"

namespace storage {

class Pool {
public:
    struct Options {
        PoolLimits limits;
        // Where the pool reads the time for lifetimes; the steady clock when empty.
        std::function<PoolTime()> clock;
        // Run at the start and end of each pool thread (the client library's
        // per-thread set-up).
        std::function<void()> threadStart;
        std::function<void()> threadEnd;
    };

    struct Stats {
        std::size_t open = 0;
        std::size_t idle = 0;
        std::size_t queued = 0;  // operations waiting for a worker
    };

    Pool(Connector connector, Options options);
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // Blocking forms, for start-up, tests and benchmarks. Never call them
    // from a pool thread. The ping is a single attempt (only taking its
    // connection follows the retry rule).
    [[nodiscard]] common::Result<void> ping();
    [[nodiscard]] common::Result<void> exec(std::string query);
    [[nodiscard]] common::Result<void> execPrepared(std::string query, std::vector<std::string> params);

    // Runs `work` (Outcome(Connection&)) on a pool thread; blocks until done.
    template <class Work>
    [[nodiscard]] common::Result<void> run(Work work);

    // Runs `work` on a pool thread and completes `token` with
    // void(common::Result<void>) on the handler's executor. From a coroutine,
    // pass `work` as a named object: g++ 12 miscompiles brace-initialised
    // temporaries written inside a co_await expression.
    template <class Work, class Token>
    auto asyncRun(Work work, Token&& token);

    // The insert: a statement with two text parameters.
    template <class Token>
    auto asyncExecPrepared(std::string query, std::string first, std::string second, Token&& token) {
        return asyncRun(TwoParams{std::move(query), {std::move(first), std::move(second)}},
                        std::forward<Token>(token));
    }

    Stats stats() const;

    // Stops the workers after the operations under way; queued operations
    // fail with "sql: database is closed"; idle connections are closed.
    void close();

private:
    struct Job {
        // The verification ping is one attempt: only taking its connection
        // may be repeated, not the ping itself.
        bool retryUnusable = true;
        virtual ~Job() = default;
        virtual Outcome run(Connection& conn) = 0;
        virtual void finish(common::Result<void> result) = 0;
    };

    template <class Work>
    struct BlockingJob final : Job {
        explicit BlockingJob(Work w) : work(std::move(w)) {}
        Outcome run(Connection& conn) override { return work(conn); }
        void finish(common::Result<void> result) override { done.set_value(std::move(result)); }
        Work work;
        std::promise<common::Result<void>> done;
    };

    template <class Work, class Handler>
    struct AsyncJob final : Job {
        AsyncJob(Work w, Handler h)
            : work(std::move(w)),
              handler(std::move(h)),
              guard(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler))) {}
        Outcome run(Connection& conn) override { return work(conn); }
        void finish(common::Result<void> result) override {
            auto ex = guard.get_executor();
            boost::asio::post(ex, [h = std::move(handler), r = std::move(result)]() mutable {
                std::move(h)(std::move(r));
            });
            guard.reset();
        }
        Work work;
        Handler handler;
        boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> guard;
    };

    struct TwoParams {
        std::string query;
        std::array<std::string, 2> params;
        Outcome operator()(Connection& conn) const { return conn.execPrepared(query, params); }
    };

    template <class Work>
    common::Result<void> runBlocking(Work work, bool retryUnusable);
    void submit(std::unique_ptr<Job> job);
    void workerLoop();
    void sweeperLoop();
    common::Result<void> runWithRetry(Job& job);
    void closeConnections(std::vector<Pooled> pooled);
    PoolTime now() const;

    Connector connector_;
    Options options_;

    mutable std::mutex mutex_;
    std::condition_variable jobReady_;
    std::condition_variable connReleased_;
    std::condition_variable sweepWake_;
    std::deque<std::unique_ptr<Job>> queue_;
    PoolRules rules_;
    bool closed_ = false;

    std::vector<std::thread> workers_;
    std::thread sweeper_;
};

template <class Work>
common::Result<void> Pool::run(Work work) {
    return runBlocking(std::move(work), true);
}

template <class Work>
common::Result<void> Pool::runBlocking(Work work, bool retryUnusable) {
    auto job = std::make_unique<BlockingJob<Work>>(std::move(work));
    job->retryUnusable = retryUnusable;
    auto done = job->done.get_future();
    submit(std::move(job));
    return done.get();
}

template <class Work, class Token>
auto Pool::asyncRun(Work work, Token&& token) {
    return boost::asio::async_initiate<Token, void(common::Result<void>)>(
        [this](auto handler, Work w) {
            using Handler = std::decay_t<decltype(handler)>;
            submit(std::make_unique<AsyncJob<Work, Handler>>(std::move(w), std::move(handler)));
        },
        token, std::move(work));
}

}  // namespace storage
