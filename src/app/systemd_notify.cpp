// sd_notify through libsystemd, and the per-loop heartbeat.
#include "app/systemd_notify.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <string>

#include "net/supervised_task.hpp"

namespace app {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

bool notifySystemd(std::string_view state) {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    if (!socket || !*socket) return false;
    // The first argument 0 leaves NOTIFY_SOCKET in the environment, which later messages need. The
    // copy supplies the terminating zero that a string_view lacks. sd_notify returns a positive
    // number only when the message was sent.
    return sd_notify(0, std::string(state).c_str()) > 0;
}

// A 25 s bound gives 45 s, which the return type turns into 45000000, the unit EXTEND_TIMEOUT_USEC
// takes.
std::chrono::microseconds stopTimeoutFor(std::chrono::seconds shutdownTimeout) {
    // The pool's close gets 2 s past the drain's bound; the rest is slack.
    return shutdownTimeout + std::chrono::seconds(20);
}

std::optional<std::chrono::microseconds> watchdogPeriod() {
    std::uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
    // Beating at half the interval leaves room for a late beat: 30 s asked for gives a period of
    // 15 s.
    return std::chrono::microseconds(usec / 2);
}

struct LoopHeartbeat::State {
    std::vector<asio::io_context*> loops;
    std::chrono::milliseconds period;
    std::function<void()> onAllAlive;
    // One slot per loop, written by that loop's task and read from other threads. Atomics cannot
    // be moved, hence an array rather than a vector.
    std::unique_ptr<std::atomic<Clock::rep>[]> beats;

    bool allAlive() const {
        const auto now = Clock::now().time_since_epoch().count();
        const auto limit = std::chrono::duration_cast<Clock::duration>(2 * period).count();
        // Relaxed order is enough because a beat publishes nothing but its own time. With a 1 s
        // period, a beat more than 2 s old makes the check fail.
        for (std::size_t i = 0; i < loops.size(); ++i)
            if (now - beats[i].load(std::memory_order_relaxed) > limit) return false;
        return true;
    }
};

namespace {

// Holding the state by shared_ptr keeps it alive for the task even if the LoopHeartbeat goes
// first.
asio::awaitable<void> beat(std::shared_ptr<LoopHeartbeat::State> state, std::size_t index) {
    asio::steady_timer timer(*state->loops[index]);
    for (;;) {
        state->beats[index].store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        // Loop 0 has just stored its own beat, so this judges the others. If loop 0 itself stalls,
        // the callback stops as well.
        if (index == 0 && state->onAllAlive && state->allAlive()) state->onAllAlive();
        timer.expires_after(state->period);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace

LoopHeartbeat::LoopHeartbeat(std::vector<asio::io_context*> loops, std::chrono::milliseconds period,
                             std::function<void()> onAllAlive)
    : state_(std::make_shared<State>()) {
    state_->loops = std::move(loops);
    state_->period = period;
    state_->onAllAlive = std::move(onAllAlive);
    state_->beats.reset(new std::atomic<Clock::rep>[state_->loops.size()]);
    const auto now = Clock::now().time_since_epoch().count();
    // Counting construction as a first beat gives each loop two periods to start before it is
    // taken for stalled.
    for (std::size_t i = 0; i < state_->loops.size(); ++i) state_->beats[i].store(now);
}

void LoopHeartbeat::start() {
    for (std::size_t i = 0; i < state_->loops.size(); ++i)
        net::spawnSupervised(state_->loops[i]->get_executor(), beat(state_, i), "latido del bucle de eventos");
}

bool LoopHeartbeat::allAlive() const { return state_->allAlive(); }

}  // namespace app
