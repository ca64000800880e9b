// The listener's texts and policies, kept apart from the sockets so they can
// be tested alone: how a port text becomes a port (and the error texts when
// it cannot), how addresses and OS errors read, and the pause between
// retries after a temporary accept failure.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace net {

// Resolves the port of the listen address ":" + portText: a decimal number
// (an optional sign, as Go reads it) or a TCP service name known to the
// system. Errors read as Go's, e.g. "listen tcp: lookup tcp/abc: unknown port"
// or "listen tcp: address 70000: invalid port".
[[nodiscard]] common::Result<unsigned short> resolveListenPort(std::string_view portText);

// An OS error's text in lower case, as Go writes it ("address already in use").
std::string osErrorText(const boost::system::error_code& ec);

// An endpoint as Go prints it: "127.0.0.1:8191" (also for an IPv4-mapped
// IPv6 address), "[::1]:8191".
std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint);

// Accept failures that pass by themselves (descriptor or memory shortage):
// the accept loop pauses and retries instead of failing.
bool isTemporaryAcceptError(const boost::system::error_code& ec);

// The pause after one more temporary accept failure: 5ms first, then doubled,
// at most 1s. `previous` is zero after a successful accept.
std::chrono::milliseconds nextAcceptDelay(std::chrono::milliseconds previous);

// A duration as Go prints it: "5ms", "640ms", "1s", "1.5s".
std::string durationText(std::chrono::milliseconds d);

}  // namespace net
