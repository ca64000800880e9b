// Keep-alive as both the intake port and the database connections set it:
// on, with the first probe and the interval at the shared period.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/limits.hpp"
#include "common/tcp_keep_alive.hpp"

namespace {

int option(int fd, int level, int name) {
    int value = -1;
    socklen_t len = sizeof value;
    EXPECT_EQ(::getsockopt(fd, level, name, &value, &len), 0);
    return value;
}

TEST(TcpKeepAlive, ProbesAfterTheSharedPeriod) {
    for (int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
        const int fd = ::socket(family, SOCK_STREAM, 0);
        if (fd < 0 && family == AF_INET6) continue;  // a machine without IPv6
        ASSERT_GE(fd, 0);
        ASSERT_EQ(option(fd, SOL_SOCKET, SO_KEEPALIVE), 0) << "off until asked";
        common::enableTcpKeepAlive(fd);
        const int period = static_cast<int>(common::limits::tcpKeepAlivePeriod.count());
        EXPECT_EQ(period, 15);
        EXPECT_EQ(option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
        EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_KEEPIDLE), period);
        EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_KEEPINTVL), period);
        ::close(fd);
    }
}

}  // namespace
