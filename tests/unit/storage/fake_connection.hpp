// Connections without a server, for the pool's rules: each records what ran
// on it and whether it is still open, and answers as the test scripts it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "storage/connection.hpp"
#include "storage/pool_rules.hpp"

namespace storage::testing {

struct FakeState {
    explicit FakeState(int n) : id(n) {}
    const int id;
    std::atomic<bool> peerClosed{false};
    std::atomic<bool> closed{false};
    std::atomic<int> operations{0};
};

// Decides the outcome of each operation: (connection, operation number
// across the whole server, starting at 0).
using Script = std::function<Outcome(FakeState&, int)>;

class FakeConnection final : public Connection {
public:
    FakeConnection(std::shared_ptr<FakeState> state, Script* script, std::atomic<int>* counter)
        : state_(std::move(state)), script_(script), counter_(counter) {}
    ~FakeConnection() override { state_->closed = true; }

    bool peerClosed() override { return state_->peerClosed; }
    bool healthy() const override { return !broken_; }
    Outcome ping() override { return runOne(); }
    Outcome exec(std::string_view) override { return runOne(); }
    Outcome execPrepared(std::string_view, std::span<const std::string>) override { return runOne(); }

private:
    Outcome runOne() {
        ++state_->operations;
        int n = (*counter_)++;
        Outcome o = *script_ ? (*script_)(*state_, n) : Outcome{};
        if (o.fault == Fault::broken || o.fault == Fault::unusable) broken_ = true;
        return o;
    }

    std::shared_ptr<FakeState> state_;
    Script* script_;
    std::atomic<int>* counter_;
    bool broken_ = false;
};

class FakeServer {
public:
    Script script;
    // When set, opening a connection fails with this error.
    std::optional<common::Error> refuseWith;

    Connector connector() {
        return [this]() -> common::Result<std::unique_ptr<Connection>> {
            std::lock_guard lock(mutex_);
            ++connectCalls_;
            if (refuseWith) return *refuseWith;
            auto state = std::make_shared<FakeState>(static_cast<int>(opened_.size()) + 1);
            opened_.push_back(state);
            return std::unique_ptr<Connection>(std::make_unique<FakeConnection>(state, &script, &counter_));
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

private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<FakeState>> opened_;
    std::atomic<int> counter_{0};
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
