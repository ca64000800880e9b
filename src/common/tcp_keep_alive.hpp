// TCP keep-alive, set up the same way on the intake port's accepted
// connections and on the database connections.
#pragma once

namespace common {

// Turns on keep-alive probes on the TCP socket `fd` with the period of
// limits::tcpKeepAlivePeriod. Best effort: a socket that refuses an option
// keeps the system's defaults.
void enableTcpKeepAlive(int fd) noexcept;

}  // namespace common
