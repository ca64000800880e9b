// At most one log line per interval for an event that a peer can repeat at
// will (refused handshakes, credentials, sources): the first of each
// interval is written, the others only counted and named in the next one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

namespace net {

class LogThrottle {
public:
    explicit LogThrottle(std::chrono::steady_clock::duration interval = std::chrono::seconds(1))
        : interval_(interval.count()) {}

    // The number of events held back since the last line written when this
    // one may be written now; nullopt when it is only counted. Any thread.
    std::optional<std::uint64_t> admit() {
        const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
        std::int64_t next = next_.load(std::memory_order_relaxed);
        if (now < next || !next_.compare_exchange_strong(next, now + interval_, std::memory_order_relaxed)) {
            held_.fetch_add(1, std::memory_order_relaxed);
            return std::nullopt;
        }
        return held_.exchange(0, std::memory_order_relaxed);
    }

private:
    const std::int64_t interval_;
    std::atomic<std::int64_t> next_{std::numeric_limits<std::int64_t>::min()};
    std::atomic<std::uint64_t> held_{0};
};

}  // namespace net
