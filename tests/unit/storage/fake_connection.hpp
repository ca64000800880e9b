// Connections without a server, for the pool's rules: each records what ran
// on it and whether it is still open, and answers as the test scripts it.
#pragma once

#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "storage/connection.hpp"
#include "storage/pool_rules.hpp"

namespace storage::testing {

// Closes are handed to the pool's threads: wait (up to 5 s) for a condition
// instead of reading a flag once.
template <typename Done>
bool soon(Done done) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
}

inline bool closedSoon(const std::atomic<bool>& closed) {
    return soon([&] { return closed.load(); });
}

struct FakeState {
    explicit FakeState(int n) : id(n) {}
    const int id;
    std::atomic<bool> peerClosed{false};
    std::atomic<bool> closed{false};
    // The thread that closed it (valid once `closed`).
    std::thread::id closedOn;
    std::atomic<int> operations{0};
    // The thread that ran the latest operation.
    std::thread::id ranOn;
    // What home() reports.
    std::atomic<const void*> home{nullptr};
};

// Decides the outcome of each operation: (connection, operation number
// across the whole server, starting at 0).
using Script = std::function<Outcome(FakeState&, int)>;

// What the fake server shares with its connections.
struct FakeShared {
    Script script;
    std::atomic<int> counter{0};
    // Whether connections offer the non-blocking statement form.
    std::atomic<bool> nonBlocking{false};
    std::mutex logMutex;
    std::vector<std::string> firstParams;  // of every statement, in the order run
};

class FakeConnection final : public Connection {
public:
    FakeConnection(std::shared_ptr<FakeState> state, FakeShared* shared) : state_(std::move(state)), shared_(shared) {}
    ~FakeConnection() override {
        state_->closedOn = std::this_thread::get_id();
        state_->closed = true;
    }

    bool peerClosed() override { return state_->peerClosed; }
    bool healthy() const override { return !broken_; }
    const void* home() const override { return state_->home; }
    Outcome ping() override { return runOne(); }
    Outcome exec(std::string_view) override { return runOne(); }
    Outcome execPrepared(std::string_view, std::span<const std::string> params) override {
        logParams(params);
        return runOne();
    }
    // Like a socket wait: the outcome arrives later, from the io_context.
    bool startExecPrepared(const boost::asio::any_io_executor& ex, std::string_view,
                           std::span<const std::string> params, Completion done) override {
        if (!shared_->nonBlocking) return false;
        logParams(params);
        boost::asio::post(ex, [this, done = std::move(done)] { done(runOne()); });
        return true;
    }

private:
    void logParams(std::span<const std::string> params) {
        std::lock_guard lock(shared_->logMutex);
        shared_->firstParams.push_back(params.empty() ? std::string() : params[0]);
    }
    Outcome runOne() {
        ++state_->operations;
        state_->ranOn = std::this_thread::get_id();
        int n = shared_->counter++;
        Outcome o = shared_->script ? shared_->script(*state_, n) : Outcome{};
        if (o.fault == Fault::broken || o.fault == Fault::unusable) broken_ = true;
        return o;
    }

    std::shared_ptr<FakeState> state_;
    FakeShared* shared_;
    bool broken_ = false;
};

class FakeServer {
    FakeShared shared_;

public:
    // Decides each operation's outcome; set it before operations run.
    Script& script = shared_.script;
    // When set, opening a connection fails with this error.
    std::optional<common::Error> refuseWith;

    Connector connector() {
        return [this]() -> common::Result<std::unique_ptr<Connection>> {
            std::lock_guard lock(mutex_);
            ++connectCalls_;
            if (refuseWith) return *refuseWith;
            auto state = std::make_shared<FakeState>(static_cast<int>(opened_.size()) + 1);
            opened_.push_back(state);
            return std::unique_ptr<Connection>(std::make_unique<FakeConnection>(state, &shared_));
        };
    }

    int connectCalls() {
        std::lock_guard lock(mutex_);
        return connectCalls_;
    }
    std::vector<std::shared_ptr<FakeState>> opened() {
        std::lock_guard lock(mutex_);
        return opened_;
    }
    std::shared_ptr<FakeState> connection(int id) { return opened().at(static_cast<std::size_t>(id - 1)); }
    void offerNonBlocking(bool on) { shared_.nonBlocking = on; }
    std::vector<std::string> statementLog() {
        std::lock_guard lock(shared_.logMutex);
        return shared_.firstParams;
    }

private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<FakeState>> opened_;
    int connectCalls_ = 0;
};

// A clock that moves only when the test says so.
class ManualClock {
public:
    PoolTime now() const { return PoolTime(std::chrono::nanoseconds(ns_.load())); }
    void advance(std::chrono::nanoseconds d) { ns_ += d.count(); }
    std::function<PoolTime()> fn() {
        return [this] { return now(); };
    }

private:
    std::atomic<long long> ns_{1'000'000'000};
};

}  // namespace storage::testing
