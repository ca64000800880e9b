// The pool's bookkeeping as plain logic: how many connections are open, which
// are idle, when one is too old to hand out, and what to do with one that
// comes back. It does no I/O and takes the time from its caller, so the rules
// can be checked without a network or a real clock; the Pool holds the lock
// and does the opening and closing that the decisions call for.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "common/limits.hpp"
#include "storage/connection.hpp"

namespace storage {

using PoolClock = std::chrono::steady_clock;
using PoolTime = PoolClock::time_point;

struct PoolLimits {
    std::size_t maxOpen = common::limits::poolMaxOpen;  // in use, idle and being opened, together
    std::size_t maxIdle = common::limits::poolMaxIdle;
    // Age, counted from opening, after which a connection is not reused;
    // zero or less means no limit.
    std::chrono::nanoseconds lifetime = common::limits::poolConnectionLifetime;
};

struct Pooled {
    std::unique_ptr<Connection> conn;
    PoolTime openedAt{};
};

class PoolRules {
public:
    // The first two attempts of an operation take any connection; the third
    // insists on a newly opened one.
    enum class Strategy { cachedOrNew, alwaysNew };

    enum class Step {
        reuse,   // `pooled` is an idle connection to run on
        open,    // a slot is reserved: open a connection, then call opened()
                 // or openFailed(); `evicted`, if set, must be closed first
        retire,  // `pooled` was idle but too old: close it; the attempt
                 // counts as one that met a bad connection
        wait,    // every slot is taken: wait for a release and ask again
    };

    struct Decision {
        Step step = Step::wait;
        Pooled pooled;
        Pooled evicted;
    };

    explicit PoolRules(PoolLimits limits) : limits_(limits) {}

    // `home`: where the caller runs (see Connection::home()); of the idle
    // connections, the most recently returned one at that home is taken,
    // else the most recently returned one.
    Decision acquire(Strategy strategy, PoolTime now, const void* home = nullptr);
    void openFailed();

    // A connection comes back after an operation. Returns it when it must be
    // closed (unhealthy, past its lifetime, or the idle list is full).
    std::optional<Pooled> release(Pooled pooled, PoolTime now);
    // A connection found unusable while in use; it must be closed.
    void discard();

    // Idle connections past their lifetime; they must be closed.
    std::vector<Pooled> sweep(PoolTime now);
    // Every idle connection, for closing the pool.
    std::vector<Pooled> drain();

    bool expired(const Pooled& pooled, PoolTime now) const;

    std::size_t open() const { return open_; }
    std::size_t idle() const { return idle_.size(); }
    const PoolLimits& limits() const { return limits_; }

private:
    PoolLimits limits_;
    std::size_t open_ = 0;
    // Most recently released at the back: reuse takes the back so that a
    // quiet service keeps few warm connections and lets the rest age out.
    std::deque<Pooled> idle_;
};

}  // namespace storage
