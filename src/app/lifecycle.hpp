// The end of the process: on SIGTERM or SIGINT a bounded drain (stop
// reading datagrams and accepting connections at once, let requests under
// way finish, wait for the datagrams already received to be stored, close
// the pool), logged at its start and end; a second signal ends the process
// at once. What each listener does is reached through hooks, so this knows
// no receiver.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "net/http_server.hpp"

namespace app {

struct DrainHooks {
    using Deadline = std::chrono::steady_clock::time_point;
    // Listeners to drain; the first is the intake port. Others (the admin
    // port) keep answering until the end and are only closed.
    std::shared_ptr<net::HttpServer> intake;
    std::vector<std::shared_ptr<net::HttpServer>> others;
    // Stops receiving datagrams (the socket is closed; datagrams already
    // received are kept).
    std::function<void()> stopReceivingUdp;
    // Completes once every datagram received is stored or at the deadline,
    // with the count still waiting.
    std::function<boost::asio::awaitable<std::size_t>(Deadline)> awaitUdpDrained;
    // Closes the database pool; blocking, run on a thread of its own.
    std::function<void()> closePool;
    // Called first (STOPPING=1 for systemd).
    std::function<void()> onDrainStart;
    // Ends the process with the status; std::_Exit by default.
    std::function<void(int)> exit;
};

class Lifecycle {
public:
    Lifecycle(boost::asio::io_context& io, std::chrono::seconds timeout, DrainHooks hooks);
    ~Lifecycle();

    // Starts waiting for SIGTERM and SIGINT on `io`.
    void start();
    bool draining() const;

    struct State;  // shared with the signal and drain tasks

private:
    std::shared_ptr<State> state_;
};

}  // namespace app
