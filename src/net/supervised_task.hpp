// Top-level tasks (the acceptor, the UDP receive loop, the drop reporter)
// that nothing awaits: a failure inside one would otherwise leave a process
// that runs but no longer serves and says nothing. This starts such a task
// with a completion handler that turns any escaping exception into the
// fatal line.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <exception>
#include <string>

namespace net {

// Starts `task` on `executor`. Returning is a normal end; an exception that
// escapes it writes the fatal line "<name>: <reason>" and ends the process
// with status 1.
void spawnSupervised(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task, std::string name);

// The reason an exception gives: its what() text, or a fixed text for
// anything not derived from std::exception.
std::string exceptionText(std::exception_ptr error);

}  // namespace net
