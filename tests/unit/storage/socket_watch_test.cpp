// A socket registration moved between io_contexts and let go.
#include "storage/socket_watch.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>

namespace storage {
namespace {

using namespace std::chrono_literals;

struct SocketPair {
    SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds.data()), 0); }
    ~SocketPair() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
    std::array<int, 2> fds{-1, -1};
};

// Whether a readiness wait on the registration fires once the peer
// has written, within a bound.
bool wakesOnData(boost::asio::io_context& ioc, boost::asio::posix::stream_descriptor& socket, int peer) {
    bool woke = false;
    socket.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                      [&](const boost::system::error_code& ec) { woke = !ec; });
    EXPECT_EQ(::write(peer, "x", 1), 1);
    ioc.restart();
    ioc.run_for(2s);
    return woke;
}

TEST(SocketWatch, MovingBetweenIoContextsKeepsTheSocketOpenAndWatched) {
    boost::asio::io_context a;
    boost::asio::io_context b;
    SocketWatch watch;
    SocketPair pair;

    ASSERT_NE(watch.on(a, pair.fds[0]), nullptr);
    EXPECT_EQ(watch.home(), &a);
    auto* socket = watch.on(b, pair.fds[0]);
    ASSERT_NE(socket, nullptr);
    EXPECT_EQ(watch.home(), &b);
    EXPECT_TRUE(wakesOnData(b, *socket, pair.fds[1]));

    watch.drop();
    EXPECT_EQ(watch.home(), nullptr);
    // Letting go never closes the library's socket.
    EXPECT_EQ(::write(pair.fds[0], "y", 1), 1);
}

}  // namespace
}  // namespace storage
