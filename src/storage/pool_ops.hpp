// The pool's operations (internal to the pool): one operation through its
// attempts, in its three forms (blocking, work given as a function, the
// insert that may run without blocking), and how each hands its outcome back.
// An awaited operation honours its handler's cancellation slot: cancelled,
// it cuts its statement's socket (or never starts) and completes at once,
// while whatever ran on the connection ends on its own.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "common/error.hpp"
#include "storage/connection.hpp"
#include "storage/cutoff.hpp"
#include "storage/pool_rules.hpp"

namespace storage::detail {

// One operation through its attempts.
struct Op {
    virtual ~Op() = default;
    // The verification ping is one attempt: only taking its connection
    // may be repeated, not the ping itself.
    bool retryUnusable = true;
    // Set while the caller's initiating call is still on the stack: a
    // result found then is posted, never delivered inside that call.
    std::atomic<bool> initiating{true};
    int attemptsEnded = 0;
    // The io_context a non-blocking run happens on, for picking an idle
    // connection already registered there; null for a blocking run.
    const void* home = nullptr;
    std::shared_ptr<Cutoff> cutoff;
    // When the caller asked, for the time it waited for its connection.
    std::chrono::steady_clock::time_point startedAt{};
    bool waitObserved = false;
    Pooled pooled;
    virtual Outcome runBlocking(Connection& conn) = 0;
    // Where a non-blocking run must start, if the operation has one.
    virtual const boost::asio::any_io_executor* asyncExecutor() const { return nullptr; }
    virtual bool startAsync(Connection& conn, Connection::Completion done) {
        (void)conn, (void)done;
        return false;
    }
    // Set by a non-blocking run that leaves the rest of its work to the
    // blocking form, on the same connection.
    bool handOver = false;
    virtual void finish(Outcome outcome) = 0;
    // Gives up: cuts what runs for it and completes now. Nothing for a
    // blocking form, whose caller cannot cancel.
    virtual void cancel() {}
};

inline const char* const canceledText = "context canceled";

// What a cancelled operation reports: whether its statement was under way
// tells whether the server may have carried it out.
inline Outcome cancelledOutcome(Cutoff& cutoff) {
    bool underWay = cutoff.cut();
    return Outcome{underWay ? Fault::broken : Fault::unusable, common::makeError(canceledText)};
}

template <class Work>
struct BlockingOp final : Op {
    explicit BlockingOp(Work w) : work(std::move(w)) {}
    Outcome runBlocking(Connection& conn) override { return work(conn); }
    void finish(Outcome outcome) override { done.set_value(std::move(outcome)); }
    Work work;
    std::promise<Outcome> done;
};

// Completes a handler on its own executor, once (the pool's finish and a
// cancellation may both try), keeping that executor's io_context running
// meanwhile.
template <class Handler>
struct HandlerSlot {
    explicit HandlerSlot(Handler h)
        : cancelSlot(boost::asio::get_associated_cancellation_slot(h)),
          handler(std::move(h)),
          guard(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler))) {}
    void complete(Outcome outcome, bool mustPost) {
        if (delivered.exchange(true, std::memory_order_acq_rel)) return;
        auto ex = guard.get_executor();
        auto deliver = [h = std::move(handler), o = std::move(outcome), s = cancelSlot]() mutable {
            // Before the handler runs, on its executor: the slot's owner may
            // reuse it for the next operation.
            if (s.is_connected()) s.clear();
            std::move(h)(std::move(o));
        };
        // On the handler's own thread (a non-blocking run has finished
        // there) the handler runs at once: no hand-off to another thread.
        if (mustPost) boost::asio::post(ex, std::move(deliver));
        else
            boost::asio::dispatch(ex, std::move(deliver));
        guard.reset();
    }
    boost::asio::associated_cancellation_slot_t<Handler> cancelSlot;
    Handler handler;
    boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> guard;
    std::atomic<bool> delivered{false};
};

// Connects `op` to its handler's cancellation slot, if the handler has one.
// The slot keeps only a weak reference: a finished operation is gone.
template <class OpType>
void listenForCancel(const std::shared_ptr<OpType>& op) {
    auto& slot = op->slot.cancelSlot;
    if (!slot.is_connected()) return;
    if (!op->cutoff) op->cutoff = std::make_shared<Cutoff>();
    std::weak_ptr<OpType> weak = op;
    slot.assign([weak](boost::asio::cancellation_type) {
        if (auto o = weak.lock()) o->cancel();
    });
}

template <class Work, class Handler>
struct AsyncOp final : Op {
    AsyncOp(Work w, Handler h) : work(std::move(w)), slot(std::move(h)) {}
    Outcome runBlocking(Connection& conn) override { return work(conn); }
    void finish(Outcome outcome) override { slot.complete(std::move(outcome), initiating); }
    void cancel() override { slot.complete(cancelledOutcome(*cutoff), true); }
    Work work;
    HandlerSlot<Handler> slot;
};

// Where a non-blocking run for `handler` starts: its executor, when that
// reaches an io_context (directly or through a strand), since the socket
// waits need a reactor; nullopt otherwise, and the run blocks.
template <class Handler>
std::optional<boost::asio::any_io_executor> reactorExecutor(const Handler& handler) {
    using Ex = boost::asio::associated_executor_t<Handler>;
    if constexpr (std::is_convertible_v<Ex, boost::asio::any_io_executor>) {
        boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler);
        if (ioContextOf(ex)) return ex;
    }
    return std::nullopt;
}

// Work that may start without blocking: `fast(conn, executor, done)` runs it
// on the caller's io thread when it can (false: it sent nothing), and ends
// with an outcome, or with nullopt to leave the rest to `work` on a pool
// thread.
template <class Work, class Fast, class Handler>
struct FastOp final : Op {
    FastOp(Work w, Fast f, Handler h)
        : work(std::move(w)), fast(std::move(f)), slot(std::move(h)), executor(reactorExecutor(slot.handler)) {
        if (executor) home = ioContextOf(*executor);
    }
    Outcome runBlocking(Connection& conn) override { return work(conn); }
    const boost::asio::any_io_executor* asyncExecutor() const override { return executor ? &*executor : nullptr; }
    bool startAsync(Connection& conn, Connection::Completion done) override {
        return fast(conn, *executor, [this, done = std::move(done)](std::optional<Outcome> outcome) {
            handOver = !outcome;
            done(outcome ? std::move(*outcome) : Outcome{});
        });
    }
    void finish(Outcome outcome) override { slot.complete(std::move(outcome), initiating); }
    void cancel() override { slot.complete(cancelledOutcome(*cutoff), true); }
    Work work;
    Fast fast;
    HandlerSlot<Handler> slot;
    std::optional<boost::asio::any_io_executor> executor;
};

template <class Handler>
struct InsertOp final : Op {
    InsertOp(std::string q, std::string a, std::string b, Handler h)
        : query(std::move(q)),
          params{std::move(a), std::move(b)},
          slot(std::move(h)),
          executor(reactorExecutor(slot.handler)) {
        if (executor) home = ioContextOf(*executor);
    }
    Outcome runBlocking(Connection& conn) override { return conn.execPrepared(query, params); }
    const boost::asio::any_io_executor* asyncExecutor() const override { return executor ? &*executor : nullptr; }
    bool startAsync(Connection& conn, Connection::Completion done) override {
        return conn.startExecPrepared(*executor, query, params, std::move(done));
    }
    void finish(Outcome outcome) override { slot.complete(std::move(outcome), initiating); }
    void cancel() override { slot.complete(cancelledOutcome(*cutoff), true); }
    std::string query;
    std::array<std::string, 2> params;
    HandlerSlot<Handler> slot;
    std::optional<boost::asio::any_io_executor> executor;
};

}  // namespace storage::detail
