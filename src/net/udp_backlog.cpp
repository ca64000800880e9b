// Admission of datagrams against a byte budget and the paced drop report.
// The receive loop must never wait, so the report runs in a task of its own
// that exists only while drops are waiting to be reported.
#include "net/udp_backlog.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/supervised_task.hpp"

namespace net {

DatagramBacklog::DatagramBacklog(boost::asio::any_io_executor executor, std::size_t limitBytes,
                                 Clock::duration reportInterval, std::function<void(std::uint64_t)> report)
    : executor_(std::move(executor)), limit_(limitBytes), interval_(reportInterval), report_(std::move(report)) {}

bool DatagramBacklog::tryAdmit(std::size_t bytes) {
    std::size_t current = pending_.load(std::memory_order_relaxed);
    while (bytes <= limit_ && current <= limit_ - bytes) {
        if (pending_.compare_exchange_weak(current, current + bytes, std::memory_order_relaxed)) return true;
    }
    noteDropped();
    return false;
}

void DatagramBacklog::noteDropped() {
    unreported_.fetch_add(1);
    if (!reportScheduled_.exchange(true)) {
        spawnSupervised(executor_, reportDrops(), "informe de datagramas UDP descartados");
    }
}

void DatagramBacklog::release(std::size_t bytes) { pending_.fetch_sub(bytes, std::memory_order_relaxed); }

void DatagramBacklog::charge(std::size_t bytes) { pending_.fetch_add(bytes, std::memory_order_relaxed); }

boost::asio::awaitable<void> DatagramBacklog::reportDrops() {
    boost::asio::steady_timer timer(executor_);
    for (;;) {
        // The first drop after a quiet interval is reported at once; later
        // ones wait until an interval has passed since the previous report.
        if (lastReport_ != Clock::time_point{} && Clock::now() < lastReport_ + interval_) {
            timer.expires_at(lastReport_ + interval_);
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
        std::uint64_t count = unreported_.exchange(0);
        lastReport_ = Clock::now();
        if (count != 0) report_(count);
        reportScheduled_.store(false);
        // A drop counted after the exchange but before the flag was cleared
        // saw the flag set and started no task: carry on for it here.
        if (unreported_.load() == 0 || reportScheduled_.exchange(true)) co_return;
    }
}

}  // namespace net
