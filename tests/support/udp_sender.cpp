/*
 * Sends datagrams from a loopback socket and reports whether anything comes back to it. The
 * constructor binds at once and keeps the chosen port, so origin() can name the sender before the
 * first send. The address family is fixed at construction, and send aims at the loopback address
 * of that same family.
 */
#include "support/udp_sender.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace testsupport {

UdpSender::UdpSender(bool ipv6) : ipv6_(ipv6) {
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (ipv6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin6_port);
    } else {
        // The zeroed port asks the kernel for a free one; getsockname then reads back which it
        // chose.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
}

UdpSender::~UdpSender() { ::close(fd_); }

void UdpSender::send(std::string_view payload, int servicePort) const {
    ssize_t n;
    if (ipv6_) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(static_cast<uint16_t>(servicePort));
        n = ::sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(servicePort));
        n = ::sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    EXPECT_EQ(n, static_cast<ssize_t>(payload.size())) << "sendto failed";
}

bool UdpSender::receivesAnything(std::chrono::milliseconds wait) const {
    timeval tv{0, static_cast<suseconds_t>(std::chrono::microseconds(wait).count())};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[16];
    // An empty datagram returns 0 and counts as an arrival; a timeout returns -1. A datagram
    // longer than the buffer is cut but still counts.
    return ::recv(fd_, buf, sizeof buf, 0) >= 0;
}

std::string UdpSender::origin() const { return (ipv6_ ? "[::1]:" : "127.0.0.1:") + std::to_string(port_); }

}  // namespace testsupport
