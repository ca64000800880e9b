// Keep-alive socket options.
#include "common/tcp_keep_alive.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "common/limits.hpp"

namespace common {

// Sets three options in turn and ignores each result, so one refused option does not stop the
// next; idle time and probe interval share the same seconds.
void enableTcpKeepAlive(int fd) noexcept {
    const int on = 1;
    const int seconds = static_cast<int>(limits::tcpKeepAlivePeriod.count());
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

}  // namespace common
