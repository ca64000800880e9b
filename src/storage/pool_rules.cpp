// Decisions of the connection pool: which connection an attempt gets, what
// happens to one that comes back, and which idle ones are too old to keep.
#include "storage/pool_rules.hpp"

namespace storage {

bool PoolRules::expired(const Pooled& pooled, PoolTime now) const {
    return limits_.lifetime.count() > 0 && pooled.openedAt + limits_.lifetime < now;
}

PoolRules::Decision PoolRules::acquire(Strategy strategy, PoolTime now, const void* home) {
    Decision d;
    if (strategy == Strategy::cachedOrNew && !idle_.empty()) {
        // A connection that stays on one io_context keeps its socket
        // registered there instead of moving it at every statement.
        auto pick = std::prev(idle_.end());
        if (home) {
            for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
                if (it->conn && it->conn->home() == home) {
                    pick = std::prev(it.base());
                    break;
                }
            }
        }
        d.pooled = std::move(*pick);
        idle_.erase(pick);
        if (expired(d.pooled, now)) {
            --open_;
            d.step = Step::retire;
        } else {
            d.step = Step::reuse;
        }
        return d;
    }
    if (open_ < limits_.maxOpen) {
        ++open_;
        d.step = Step::open;
        return d;
    }
    if (strategy == Strategy::alwaysNew && !idle_.empty()) {
        // Make room for the new connection by giving up the oldest idle one;
        // the open count stays the same.
        d.evicted = std::move(idle_.front());
        idle_.pop_front();
        d.step = Step::open;
        return d;
    }
    d.step = Step::wait;
    return d;
}

void PoolRules::openFailed() { --open_; }

std::optional<Pooled> PoolRules::release(Pooled pooled, PoolTime now) {
    if (!pooled.conn || !pooled.conn->healthy() || expired(pooled, now) || idle_.size() >= limits_.maxIdle) {
        --open_;
        return pooled;
    }
    idle_.push_back(std::move(pooled));
    return std::nullopt;
}

void PoolRules::discard() { --open_; }

std::vector<Pooled> PoolRules::sweep(PoolTime now) {
    std::vector<Pooled> old;
    for (auto it = idle_.begin(); it != idle_.end();) {
        if (expired(*it, now)) {
            old.push_back(std::move(*it));
            it = idle_.erase(it);
            --open_;
        } else {
            ++it;
        }
    }
    return old;
}

std::vector<Pooled> PoolRules::drain() {
    std::vector<Pooled> all;
    all.reserve(idle_.size());
    for (auto& p : idle_) all.push_back(std::move(p));
    open_ -= idle_.size();
    idle_.clear();
    return all;
}

}  // namespace storage
