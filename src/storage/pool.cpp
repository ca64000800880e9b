// The pool's attempts, its waiting line, its threads and the background sweep.
//
// An operation moves through attempt -> proceed -> runOn -> complete, and
// back to attempt when its connection proved unusable. Every decision about
// connections is taken under one lock by PoolRules; the I/O happens outside
// it. When a connection or a slot becomes free, the first waiting operation
// gets it in the same locked step, so a newcomer can never overtake it.
#include "storage/pool.hpp"

#include <algorithm>

namespace storage {

namespace {

const char* const closedText = "sql: database is closed";
constexpr int maxAttempts = 3;

thread_local bool poolThread = false;

// A failure of the pool's own: nothing of the operation reached a server.
Outcome unsent(common::Error e) { return Outcome{Fault::unusable, std::move(e)}; }

// Every open connection may need a thread (to be opened, or for a blocking
// operation), so there are as many threads as connections, and at least one.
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
    return Stats{rules_.open(), rules_.idle(), waiting_.size(), active_};
}

PoolRules::Strategy Pool::strategyFor(const Op& op) {
    // The first two attempts take any connection; the third insists on a
    // newly opened one.
    return op.attemptsEnded < maxAttempts - 1 ? PoolRules::Strategy::cachedOrNew : PoolRules::Strategy::alwaysNew;
}

void Pool::start(OpPtr op) {
    if (waitObserver_) op->startedAt = std::chrono::steady_clock::now();
    bool closed;
    {
        std::lock_guard lock(mutex_);
        closed = closed_;
        if (!closed) ++active_;
    }
    if (closed) {
        op->finish(unsent(common::makeError(closedText)));
        return;
    }
    attempt(op);
    op->initiating = false;
}

void Pool::attempt(OpPtr op) {
    if (op->attemptsEnded >= maxAttempts) {
        finish(op, unsent(common::makeError(badConnectionText)));
        return;
    }
    PoolRules::Decision d;
    {
        std::lock_guard lock(mutex_);
        if (!closed_) {
            // A retry keeps its place at the head of the line; a newcomer
            // queues behind everyone already waiting.
            bool retrying = op->attemptsEnded > 0;
            if (!retrying && !waiting_.empty()) {
                waiting_.push_back(std::move(op));
                return;
            }
            d = rules_.acquire(strategyFor(*op), now(), op->home);
            if (d.step == PoolRules::Step::wait) {
                if (retrying) waiting_.push_front(std::move(op));
                else
                    waiting_.push_back(std::move(op));
                return;
            }
        }
    }
    if (!op) return;
    if (d.step == PoolRules::Step::wait) {  // closed
        finish(op, unsent(common::makeError(closedText)));
        return;
    }
    proceed(std::move(op), std::move(d));
}

void Pool::proceed(OpPtr op, PoolRules::Decision d) {
    if (waitObserver_ && !op->waitObserved) {
        op->waitObserved = true;
        waitObserver_(std::chrono::duration<double>(std::chrono::steady_clock::now() - op->startedAt).count());
    }
    switch (d.step) {
        case PoolRules::Step::retire: {
            // Too old to hand out; the attempt counts as one that met a bad
            // connection.
            closeOffLoop(std::move(d.pooled.conn));
            Served served;
            {
                std::lock_guard lock(mutex_);
                served = serveWaitersLocked();
            }
            serve(std::move(served));
            endAttempt(std::move(op));
            return;
        }
        case PoolRules::Step::open:
            closeOffLoop(std::move(d.evicted.conn));
            onWorker([this, op = std::move(op)]() mutable {
                auto conn = connector_();
                if (!conn) {
                    Served served;
                    {
                        std::lock_guard lock(mutex_);
                        rules_.openFailed();
                        served = serveWaitersLocked();
                    }
                    serve(std::move(served));
                    finish(op, unsent(conn.error()));
                    return;
                }
                // The lifetime counts from the moment the connection is ready.
                op->pooled = Pooled{std::move(*conn), now()};
                runOn(std::move(op));
            });
            return;
        case PoolRules::Step::reuse:
            if (d.pooled.conn->peerClosed()) {
                closeOffLoop(std::move(d.pooled.conn));
                Served served;
                {
                    std::lock_guard lock(mutex_);
                    rules_.discard();
                    served = serveWaitersLocked();
                }
                serve(std::move(served));
                endAttempt(std::move(op));
                return;
            }
            op->pooled = std::move(d.pooled);
            runOn(std::move(op));
            return;
        case PoolRules::Step::wait:
            break;
    }
}

void Pool::runOn(OpPtr op) {
    // A run given up before it started sends nothing.
    if (op->cutoff && !op->cutoff->attach(op->pooled.conn->socketFd())) {
        complete(std::move(op), Outcome{Fault::failed, common::makeError(detail::canceledText)});
        return;
    }
    if (const auto* ex = op->asyncExecutor()) {
        // Runs at once when this thread already serves that io_context (the
        // usual case: a coroutine's own insert on an idle connection).
        boost::asio::dispatch(*ex, [this, op = std::move(op)]() mutable {
            Connection& conn = *op->pooled.conn;
            auto done = [this, op](Outcome outcome) {
                if (!op->handOver) {
                    complete(op, std::move(outcome));
                    return;
                }
                op->handOver = false;
                runOnWorker(op);
            };
            if (op->startAsync(conn, std::move(done))) return;
            runOnWorker(std::move(op));
        });
        return;
    }
    runOnWorker(std::move(op));
}

void Pool::runOnWorker(OpPtr op) {
    onWorker([this, op = std::move(op)] { complete(op, op->runBlocking(*op->pooled.conn)); });
}

void Pool::complete(OpPtr op, Outcome outcome) {
    if (op->cutoff) op->cutoff->detach();
    bool unusable = outcome.fault == Fault::unusable;
    std::optional<Pooled> toClose;
    Served served;
    {
        std::lock_guard lock(mutex_);
        if (unusable) {
            rules_.discard();
            toClose = std::move(op->pooled);
        } else {
            toClose = rules_.release(std::move(op->pooled), now());
        }
        served = serveWaitersLocked();
    }
    op->pooled = Pooled{};
    if (toClose) closeOffLoop(std::move(toClose->conn));
    // The next in line starts before this caller resumes.
    serve(std::move(served));
    if (unusable) {
        if (!op->retryUnusable) {
            finish(op, unsent(common::makeError(badConnectionText)));
            return;
        }
        endAttempt(std::move(op));
        return;
    }
    finish(op, std::move(outcome));
}

void Pool::endAttempt(OpPtr op) {
    ++op->attemptsEnded;
    attempt(std::move(op));
}

void Pool::finish(const OpPtr& op, Outcome outcome) {
    op->finish(std::move(outcome));
    std::lock_guard lock(mutex_);
    if (--active_ == 0) allFinished_.notify_all();
}

Pool::Served Pool::serveWaitersLocked() {
    Served served;
    while (!closed_ && !waiting_.empty()) {
        auto d = rules_.acquire(strategyFor(*waiting_.front()), now(), waiting_.front()->home);
        if (d.step == PoolRules::Step::wait) break;
        served.emplace_back(std::move(waiting_.front()), std::move(d));
        waiting_.pop_front();
    }
    return served;
}

void Pool::serve(Served served) {
    for (auto& [op, d] : served) proceed(std::move(op), std::move(d));
}

void Pool::close() {
    std::deque<OpPtr> abandoned;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = true;
        abandoned.swap(waiting_);
    }
    for (auto& op : abandoned) finish(op, unsent(common::makeError(closedText)));
    {
        std::unique_lock lock(mutex_);
        allFinished_.wait(lock, [this] { return active_ == 0; });
    }
    sweepWake_.notify_all();
    {
        std::lock_guard lock(taskMutex_);
        stopping_ = true;
    }
    taskReady_.notify_all();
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
    idle.clear();
    if (options_.threadEnd) options_.threadEnd();
}

void Pool::closeOffLoop(std::unique_ptr<Connection> conn) {
    if (!conn) return;
    // Closing may block (the client library sends its quit command), and
    // this may be an event-loop thread: a pool thread does it instead.
    std::shared_ptr<Connection> shared(std::move(conn));
    onWorker([c = std::move(shared)]() mutable { c.reset(); });
}

bool Pool::workersIdle() const {
    std::lock_guard lock(taskMutex_);
    return tasks_.empty() && runningTasks_ == 0;
}

void Pool::onWorker(std::function<void()> task) {
    {
        std::lock_guard lock(taskMutex_);
        tasks_.push_back(std::move(task));
    }
    // Signalled after unlocking, so that the worker woken does not block at
    // once on the lock still held here.
    taskReady_.notify_one();
}

bool Pool::onPoolThread() { return poolThread; }

void Pool::workerLoop() {
    poolThread = true;
    if (options_.threadStart) options_.threadStart();
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(taskMutex_);
            taskReady_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            if (tasks_.empty()) break;
            task = std::move(tasks_.front());
            tasks_.pop_front();
            ++runningTasks_;
        }
        task();
        std::lock_guard lock(taskMutex_);
        --runningTasks_;
    }
    if (options_.threadEnd) options_.threadEnd();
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
        auto served = serveWaitersLocked();
        lock.unlock();
        for (auto& p : old) closeOffLoop(std::move(p.conn));
        serve(std::move(served));
        lock.lock();
    }
    lock.unlock();
    if (options_.threadEnd) options_.threadEnd();
}

}  // namespace storage
