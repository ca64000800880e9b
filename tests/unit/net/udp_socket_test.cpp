// The UDP socket layer: sender address texts (RFC 5952, IPv4-mapped senders,
// zones), the dual-stack bind seen from IPv4 and IPv6 loopback senders, the
// kernel receive buffer, and the texts of bind failures.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <fstream>
#include <net/if.h>
#include <unistd.h>

#include "net/udp_socket.hpp"

namespace {

namespace ip = boost::asio::ip;

// Malformed address text throws from make_address and ends the test. Scope 0 means no zone and
// leaves the address as parsed.
ip::udp::endpoint endpointOf(const std::string& address, unsigned short port, unsigned long scope = 0) {
    ip::address a = ip::make_address(address);
    if (scope != 0) {
        // to_v6 throws for an IPv4 address, so a nonzero scope may only go with IPv6 text. The
        // zone is set on a copy, which then has to be stored back in a.
        ip::address_v6 v6 = a.to_v6();
        v6.scope_id(scope);
        a = v6;
    }
    return {a, port};
}

TEST(EndpointText, AddressForms) {
    // The index of lo is looked up at run time because the expected text names the interface. A
    // failed lookup gives 0, which endpointOf reads as no zone, so the case would lose its %lo
    // without the check below.
    const unsigned loIndex = if_nametoindex("lo");
    ASSERT_NE(loIndex, 0u);
    struct Case {
        std::string name, address;
        unsigned short port;
        unsigned long scope;
        std::string expected;
    };
    // In 2001:db8:0:0:1:0:0:1 both zero runs are two groups long, so the first becomes "::". In
    // 2001:0:0:1:0:0:0:1 the later run has three groups against two and wins. A lone zero group is
    // written out as 0.
    const Case cases[] = {
        {"IPv4", "192.0.2.7", 8191, 0, "192.0.2.7:8191"},
        {"IPv4 any, port 0", "0.0.0.0", 0, 0, "0.0.0.0:0"},
        {"IPv4 broadcast, top port", "255.255.255.255", 65535, 0, "255.255.255.255:65535"},
        {"IPv4-mapped sender shows as IPv4", "::ffff:192.0.2.7", 40000, 0, "192.0.2.7:40000"},
        {"IPv4-mapped loopback", "::ffff:127.0.0.1", 1, 0, "127.0.0.1:1"},
        {"loopback", "::1", 8191, 0, "[::1]:8191"},
        {"unspecified", "::", 5, 0, "[::]:5"},
        {"documentation prefix", "2001:db8::1", 8191, 0, "[2001:db8::1]:8191"},
        {"leading zeros dropped, lower case", "2001:0DB8:00AB:0000:0000:0000:0000:FFFF", 1, 0, "[2001:db8:ab::ffff]:1"},
        {"single zero group kept", "2001:db8:0:1:1:1:1:1", 1, 0, "[2001:db8:0:1:1:1:1:1]:1"},
        {"first of two equal runs shortened", "2001:db8:0:0:1:0:0:1", 1, 0, "[2001:db8::1:0:0:1]:1"},
        {"longer later run shortened", "2001:0:0:1:0:0:0:1", 1, 0, "[2001:0:0:1::1]:1"},
        {"run at the end", "1:0:0:0:0:0:0:0", 1, 0, "[1::]:1"},
        {"no zero group", "1:2:3:4:5:6:7:8", 1, 0, "[1:2:3:4:5:6:7:8]:1"},
        {"IPv4-compatible form stays hexadecimal", "::102:304", 1, 0, "[::102:304]:1"},
        {"link-local with interface name", "fe80::1", 8191, loIndex, "[fe80::1%lo]:8191"},
        {"zone of an unknown interface as its index", "fe80::abcd", 9, 987654, "[fe80::abcd%987654]:9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(net::endpointText(endpointOf(c.address, c.port, c.scope)), c.expected);
    }
}

// No test runs io: sends and receives are made directly on the sockets. It is a fixture member so
// that it outlives the sockets in the test bodies.
class BoundSocket : public ::testing::Test {
protected:
    boost::asio::io_context io;

    // ASSERT macros cannot be used in a function that returns a value, so a failed bind is
    // recorded with ADD_FAILURE and a closed socket comes back. A caller can stop on is_open().
    ip::udp::socket bindOrFail(std::int64_t port) {
        auto socket = net::bindUdp(io.get_executor(), port, 8 * 1024 * 1024);
        if (!socket) ADD_FAILURE() << socket.error().message;
        return socket ? std::move(*socket) : ip::udp::socket(io);
    }

    // Sends `payload` from a fresh socket of `protocol` bound to `from` and
    // returns the sender text the bound socket sees, and the sender's port.
    std::pair<std::string, unsigned short> roundTrip(ip::udp::socket& bound, const ip::address& from,
                                                     std::string_view payload) {
        // Port 0 lets the kernel pick a free port, which is read back below for the expected text.
        // Binding to from fixes the source address the receiver sees.
        ip::udp::socket sender(io, ip::udp::endpoint(from, 0));
        sender.send_to(boost::asio::buffer(payload), ip::udp::endpoint(from, bound.local_endpoint().port()));
        // The bound socket is non-blocking, so a receive could run before the datagram is there.
        // It blocks for this one call and is switched back, as later calls expect it non-blocking.
        bound.non_blocking(false);
        char buffer[64];
        ip::udp::endpoint remote;
        std::size_t n = bound.receive_from(boost::asio::buffer(buffer), remote);
        bound.non_blocking(true);
        // The buffer is not zero-terminated, so just the n received bytes are compared. A payload
        // must fit in its 64 bytes, since a longer datagram would be cut.
        EXPECT_EQ(std::string_view(buffer, n), payload);
        return {net::endpointText(remote), sender.local_endpoint().port()};
    }
};

TEST_F(BoundSocket, OneSocketTakesIPv4AndIPv6Senders) {
    ip::udp::socket bound = bindOrFail(0);
    ASSERT_TRUE(bound.is_open());
    EXPECT_NE(bound.local_endpoint().port(), 0);
    EXPECT_TRUE(bound.non_blocking());

    auto [v4Text, v4Port] = roundTrip(bound, ip::make_address("127.0.0.1"), "from v4");
    EXPECT_EQ(v4Text, "127.0.0.1:" + std::to_string(v4Port));
    if (bound.local_endpoint().protocol() == ip::udp::v6()) {
        auto [v6Text, v6Port] = roundTrip(bound, ip::make_address("::1"), "from v6");
        EXPECT_EQ(v6Text, "[::1]:" + std::to_string(v6Port));
    }
}

TEST_F(BoundSocket, NonBlockingReceiveOnEmptyQueueSaysWouldBlock) {
    ip::udp::socket bound = bindOrFail(0);
    char buffer[16];
    ip::udp::endpoint remote;
    boost::system::error_code ec;
    // The overload with an error code is used because the other one would throw when no datagram
    // is waiting.
    bound.receive_from(boost::asio::buffer(buffer), remote, 0, ec);
    EXPECT_EQ(ec, boost::asio::error::would_block);
}

TEST_F(BoundSocket, ReceiveBufferOfAtLeastFourMiB) {
    ip::udp::socket bound = bindOrFail(0);
    // Linux reports twice the usable size. Without privileges the kernel caps
    // the request at net.core.rmem_max.
    long expected = 4L * 1024 * 1024;
    if (geteuid() != 0) {
        long rmemMax = 0;
        std::ifstream("/proc/sys/net/core/rmem_max") >> rmemMax;
        // With rmem_max at 212992, the 8 MiB request is capped there, the kernel reports 425984,
        // and half of that meets the lowered expectation of 212992.
        expected = std::min(expected, rmemMax);
    }
    EXPECT_GE(net::receiveBufferSize(bound) / 2, expected);
}

TEST_F(BoundSocket, BindFailureTexts) {
    // The holder must stay alive to the end of the test, since its destruction would free the port
    // that the last case needs taken.
    ip::udp::socket holder = bindOrFail(0);
    const std::int64_t taken = holder.local_endpoint().port();
    struct Case {
        std::string name;
        std::int64_t port;
        std::string expected;
    };
    // The port has to be checked before it is narrowed: 65536 cut to 16 bits is 0, and a bind to
    // port 0 would succeed on some free port. The smallest 64-bit value shows that the number is
    // printed in full.
    const Case cases[] = {
        {"negative port", -1, "listen udp 0.0.0.0:-1: address -1: invalid port"},
        {"port above 65535", 65536, "listen udp 0.0.0.0:65536: address 65536: invalid port"},
        {"far out of range", std::numeric_limits<std::int64_t>::min(),
         "listen udp 0.0.0.0:-9223372036854775808: address -9223372036854775808: invalid port"},
        {"port taken", taken, "listen udp 0.0.0.0:" + std::to_string(taken) + ": bind: address already in use"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto socket = net::bindUdp(io.get_executor(), c.port, 1 << 20);
        ASSERT_FALSE(socket);
        EXPECT_EQ(socket.error().message, c.expected);
    }
}

TEST_F(BoundSocket, PortTakenByAnIPv4OnlySocket) {
    // A dual-stack bind must also fail when only the IPv4 side is taken.
    ip::udp::socket holder(io, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
    const auto port = holder.local_endpoint().port();
    auto socket = net::bindUdp(io.get_executor(), port, 1 << 20);
    ASSERT_FALSE(socket);
    EXPECT_EQ(socket.error().message, "listen udp 0.0.0.0:" + std::to_string(port) + ": bind: address already in use");
}

}  // namespace
