// Waits for a pool operation or a deadline, whichever comes first. The
// loser is cancelled: a pool operation cancelled so cuts
// its statement's socket and completes at once, and a timer just stops.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <variant>

#include "storage/connection.hpp"

namespace storage {

// The operation's outcome, or nullopt when the deadline came first.
inline boost::asio::awaitable<std::optional<Outcome>> withinDeadline(boost::asio::awaitable<Outcome> operation,
                                                                     std::chrono::steady_clock::time_point deadline) {
    using namespace boost::asio::experimental::awaitable_operators;
    if (deadline == std::chrono::steady_clock::time_point::max()) co_return co_await std::move(operation);
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
    auto expiry = timer.async_wait(boost::asio::use_awaitable);
    auto first = co_await (std::move(operation) || std::move(expiry));
    if (first.index() == 0) co_return std::move(std::get<0>(first));
    co_return std::nullopt;
}

}  // namespace storage
