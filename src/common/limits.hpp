// The service's limits in one place: what the database pool may hold, how
// long an HTTP peer may take, how large a request may be, and how much
// memory waiting datagrams may use. The code that enforces each limit reads
// it from here; the README's figures describe these values.
#pragma once

#include <chrono>
#include <cstddef>

namespace common::limits {

// Database pool: connections open at once (in use, idle and being opened)
// and kept idle, and the age after which a connection is retired.
inline constexpr std::size_t poolMaxOpen = 25;
inline constexpr std::size_t poolMaxIdle = 25;
inline constexpr std::chrono::minutes poolConnectionLifetime{5};

// TCP keep-alive on every intake connection and database connection: the
// first probe after this much silence and between probes, as Go sets it, so
// that a peer that vanished without a FIN is noticed.
inline constexpr std::chrono::seconds tcpKeepAlivePeriod{15};

// HTTP peers: reading a request (header and body), writing the reply
// (from the header read on), and waiting between requests of a kept-alive
// connection.
inline constexpr std::chrono::milliseconds httpReadTimeout{15000};
inline constexpr std::chrono::milliseconds httpWriteTimeout{15000};
inline constexpr std::chrono::milliseconds httpIdleTimeout{60000};
// A request's header lines (1 MiB, plus the slack a Go server allows) and
// body.
inline constexpr std::size_t httpMaxHeaderBytes = 1048576 + 4096;
inline constexpr std::size_t httpMaxBodyBytes = 64 * 1024 * 1024;

// UDP: the bytes of datagrams received but not yet handled, and the kernel
// receive buffer asked for so that bursts wait there while the loop is busy.
inline constexpr std::size_t udpBacklogBytes = 256 * 1024 * 1024;
inline constexpr int udpSocketReceiveBufferBytes = 8 * 1024 * 1024;

}  // namespace common::limits
