// Telling systemd how the service is doing (sd_notify): READY=1 once both
// listeners are bound, STOPPING=1 with the stop time it needs when the drain
// starts, WATCHDOG=1 while every event loop answers. Without NOTIFY_SOCKET all of it does nothing.
#pragma once

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace app {

// How long systemd is asked to wait for the stop (EXTEND_TIMEOUT_USEC) once
// the drain starts: the drain's bound, then time to close the database
// connections and write out what is left. Never shortens the unit's own
// TimeoutStopSec.
std::chrono::microseconds stopTimeoutFor(std::chrono::seconds shutdownTimeout);

// Sends `state` (e.g. "READY=1") when NOTIFY_SOCKET is set; false when it is
// unset or the message could not be sent.
bool notifySystemd(std::string_view state);

// Half the interval systemd asked for in WATCHDOG_USEC (for this process),
// or nullopt when no watchdog is wanted.
std::optional<std::chrono::microseconds> watchdogPeriod();

// A beat on every io_context at a fixed period. The event loops answer when
// each has beaten within the last two periods; `onAllAlive` (optional) runs
// on the first io_context after each beat that finds them all alive, which
// is where the watchdog message is sent from.
class LoopHeartbeat {
public:
    LoopHeartbeat(std::vector<boost::asio::io_context*> loops, std::chrono::milliseconds period,
                  std::function<void()> onAllAlive = {});

    void start();
    bool allAlive() const;

    struct State;  // shared with the beat tasks

private:
    std::shared_ptr<State> state_;
};

}  // namespace app
