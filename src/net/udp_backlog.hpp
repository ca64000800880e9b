// The memory bound of a datagram receiver: bytes of datagrams received but
// not yet handled are admitted against a fixed limit, and datagrams that
// would pass it are dropped and counted. Drops are reported through a
// callback at most once per interval with the count since the last report.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace net {

class DatagramBacklog {
public:
    using Clock = std::chrono::steady_clock;

    // `report` receives the number of drops since the previous report; it
    // runs on `executor`, never on the thread that drops.
    DatagramBacklog(boost::asio::any_io_executor executor, std::size_t limitBytes, Clock::duration reportInterval,
                    std::function<void(std::uint64_t)> report);
    DatagramBacklog(const DatagramBacklog&) = delete;
    DatagramBacklog& operator=(const DatagramBacklog&) = delete;

    // Takes `bytes` from the budget, or counts a drop and returns false when
    // they do not fit. Called by one receive loop only.
    bool tryAdmit(std::size_t bytes);
    // Counts a drop for the report: an admitted datagram lost before it was
    // handled (no memory for its copy). Called by the receive loop only.
    void noteDropped();
    // Gives back what a finished datagram took; any thread.
    void release(std::size_t bytes);
    // Adds to what an admitted datagram takes, without a check: it is
    // already in. Later admissions see the larger total.
    void charge(std::size_t bytes);

    std::size_t pendingBytes() const { return pending_.load(std::memory_order_relaxed); }
    std::size_t limitBytes() const { return limit_; }

private:
    boost::asio::awaitable<void> reportDrops();

    boost::asio::any_io_executor executor_;
    const std::size_t limit_;
    const Clock::duration interval_;
    std::function<void(std::uint64_t)> report_;

    std::atomic<std::size_t> pending_{0};
    std::atomic<std::uint64_t> unreported_{0};
    // Set while a report task is scheduled; only that task touches lastReport_.
    std::atomic<bool> reportScheduled_{false};
    Clock::time_point lastReport_{};
};

}  // namespace net
