// The connection pool. Every operation takes a connection by the rules in
// PoolRules (callers beyond the limit wait, first come, first served), runs,
// hands the connection back, and runs again, up to three times, when the
// connection proved unusable before anything was sent.
//
// Where an operation runs: the insert awaited by a coroutine runs on the
// coroutine's own io_context thread through the client library's
// non-blocking calls, so a busy service does not pay two thread hand-offs
// per row. Everything else that talks to the server (opening connections,
// the blocking forms, work given as a function) runs on the pool's own
// threads, because the client library blocks there.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <array>
#include <atomic>
#include <cassert>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "storage/connection.hpp"
#include "storage/cutoff.hpp"
#include "storage/pool_ops.hpp"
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
        std::size_t queued = 0;  // operations waiting for a connection
        std::size_t active = 0;  // operations started and not yet finished
    };

    Pool(Connector connector, Options options);
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // Blocking forms, for start-up, tests and benchmarks. Never call them
    // from a pool thread or from a thread whose io_context has an operation
    // of this pool under way. The ping is a single attempt (only taking its
    // connection follows the retry rule).
    [[nodiscard]] common::Result<void> ping();
    [[nodiscard]] common::Result<void> exec(std::string query);
    [[nodiscard]] common::Result<void> execPrepared(std::string query, std::vector<std::string> params);

    // Runs `work` (Outcome(Connection&)) on a pool thread; blocks until done.
    template <class Work>
    [[nodiscard]] common::Result<void> run(Work work);

    // Runs `work` on a pool thread and completes `token` with void(Outcome)
    // on the handler's executor. A cancellation through the handler's slot
    // cuts the work's statement and completes at once. From a coroutine,
    // pass `work` as a named object: g++ 12 miscompiles brace-initialised
    // temporaries written inside a co_await expression.
    template <class Work, class Token>
    auto asyncRun(Work work, Token&& token);
    // The same, given up when `cutoff` is cut: a statement under way has its
    // socket shut down, and a run not yet started never starts.
    template <class Work, class Token>
    auto asyncRun(Work work, std::shared_ptr<Cutoff> cutoff, Token&& token);

    // The insert: a statement with two text parameters. When the handler's
    // executor belongs to an io_context, the statement runs on that
    // io_context's threads without blocking them; otherwise on a pool thread.
    // asyncRun, with a start that may run the work without blocking a
    // thread (see detail::FastOp): `fast(conn, executor, done)`.
    template <class Work, class Fast, class Token>
    auto asyncRunFast(Work work, Fast fast, std::shared_ptr<Cutoff> cutoff, Token&& token);
    template <class Token>
    auto asyncExecPrepared(std::string query, std::string first, std::string second, Token&& token);
    template <class Token>
    auto asyncExecPrepared(std::string query, std::string first, std::string second, std::shared_ptr<Cutoff> cutoff,
                           Token&& token);

    Stats stats() const;

    // True on a thread of any pool (the threads that may block on the
    // server); blocking forms assert they are not called from one.
    static bool onPoolThread();

    // No pool thread is running a task (nor has one waiting). With no
    // operation under way either, nothing of the pool touches an io_context
    // any more, so a caller may destroy one (tests do; the service never).
    bool workersIdle() const;

    // Called with the seconds each operation waited before it got a
    // connection (metrics). Set once, before the pool is shared.
    void onWait(std::function<void(double)> observer) { waitObserver_ = std::move(observer); }

    // Waits for the operations under way; waiting operations fail with
    // "sql: database is closed"; idle connections are closed.
    void close();

private:
    using Op = detail::Op;
    using OpPtr = std::shared_ptr<Op>;

    using Served = std::vector<std::pair<OpPtr, PoolRules::Decision>>;

    template <class Work>
    common::Result<void> runBlocking(Work work, bool retryUnusable);
    void start(OpPtr op);
    void attempt(OpPtr op);
    void proceed(OpPtr op, PoolRules::Decision d);
    void runOn(OpPtr op);
    // The blocking form of the operation, on a pool thread.
    void runOnWorker(OpPtr op);
    void complete(OpPtr op, Outcome outcome);
    void endAttempt(OpPtr op);
    void finish(const OpPtr& op, Outcome outcome);
    void closeOffLoop(std::unique_ptr<Connection> conn);
    Served serveWaitersLocked();
    void serve(Served served);
    static PoolRules::Strategy strategyFor(const Op& op);

    void onWorker(std::function<void()> task);
    void workerLoop();
    void sweeperLoop();
    PoolTime now() const;

    Connector connector_;
    Options options_;
    std::function<void(double)> waitObserver_;

    mutable std::mutex mutex_;
    PoolRules rules_;
    std::deque<OpPtr> waiting_;
    std::size_t active_ = 0;  // operations started and not finished
    bool closed_ = false;
    std::condition_variable allFinished_;

    mutable std::mutex taskMutex_;
    std::condition_variable taskReady_;
    std::deque<std::function<void()>> tasks_;
    std::size_t runningTasks_ = 0;  // guarded by taskMutex_
    bool stopping_ = false;
    std::vector<std::thread> workers_;

    std::condition_variable sweepWake_;
    std::thread sweeper_;
};

template <class Work>
common::Result<void> Pool::run(Work work) {
    return runBlocking(std::move(work), true);
}

template <class Work>
common::Result<void> Pool::runBlocking(Work work, bool retryUnusable) {
    // A pool thread waiting here for a pool thread can wait for itself.
    assert(!onPoolThread());
    auto op = std::make_shared<detail::BlockingOp<Work>>(std::move(work));
    op->retryUnusable = retryUnusable;
    auto done = op->done.get_future();
    start(std::move(op));
    return done.get();  // the text only: blocking callers want no more
}

template <class Work, class Token>
auto Pool::asyncRun(Work work, Token&& token) {
    return asyncRun(std::move(work), nullptr, std::forward<Token>(token));
}

template <class Work, class Token>
auto Pool::asyncRun(Work work, std::shared_ptr<Cutoff> cutoff, Token&& token) {
    return boost::asio::async_initiate<Token, void(Outcome)>(
        [this](auto handler, Work w, std::shared_ptr<Cutoff> c) {
            using Handler = std::decay_t<decltype(handler)>;
            auto op = std::make_shared<detail::AsyncOp<Work, Handler>>(std::move(w), std::move(handler));
            op->cutoff = std::move(c);
            detail::listenForCancel(op);
            start(std::move(op));
        },
        token, std::move(work), std::move(cutoff));
}

template <class Work, class Fast, class Token>
auto Pool::asyncRunFast(Work work, Fast fast, std::shared_ptr<Cutoff> cutoff, Token&& token) {
    return boost::asio::async_initiate<Token, void(Outcome)>(
        [this](auto handler, Work w, Fast f, std::shared_ptr<Cutoff> c) {
            using Handler = std::decay_t<decltype(handler)>;
            auto op =
                std::make_shared<detail::FastOp<Work, Fast, Handler>>(std::move(w), std::move(f), std::move(handler));
            op->cutoff = std::move(c);
            detail::listenForCancel(op);
            start(std::move(op));
        },
        token, std::move(work), std::move(fast), std::move(cutoff));
}

template <class Token>
auto Pool::asyncExecPrepared(std::string query, std::string first, std::string second, Token&& token) {
    return asyncExecPrepared(std::move(query), std::move(first), std::move(second), nullptr,
                             std::forward<Token>(token));
}

template <class Token>
auto Pool::asyncExecPrepared(std::string query, std::string first, std::string second, std::shared_ptr<Cutoff> cutoff,
                             Token&& token) {
    return boost::asio::async_initiate<Token, void(Outcome)>(
        [this](auto handler, std::string q, std::string a, std::string b, std::shared_ptr<Cutoff> c) {
            using Handler = std::decay_t<decltype(handler)>;
            auto op = std::make_shared<detail::InsertOp<Handler>>(std::move(q), std::move(a), std::move(b),
                                                                  std::move(handler));
            op->cutoff = std::move(c);
            detail::listenForCancel(op);
            start(std::move(op));
        },
        token, std::move(query), std::move(first), std::move(second), std::move(cutoff));
}

}  // namespace storage
