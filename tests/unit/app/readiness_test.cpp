// The readiness check's database probe against a server that never
// answers: the probe gives up at its bound and its connection is let go at
// once, instead of being held until the server's read timeout.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <thread>

#include "app/admin.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// A connection to a hung server: a ping waits for a reply that never comes,
// for up to 10 s, unless its socket is shut down.
class SilentConnection final : public storage::Connection {
public:
    SilentConnection() {
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_.data()) != 0) throw std::runtime_error("socketpair");
    }
    ~SilentConnection() override {
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    bool peerClosed() override { return false; }
    bool healthy() const override { return healthy_; }
    int socketFd() const override { return fds_[0]; }
    storage::Outcome ping() override {
        pollfd p{fds_[0], POLLIN, 0};
        ::poll(&p, 1, 10000);
        char byte;
        if (::recv(fds_[0], &byte, 1, MSG_DONTWAIT) <= 0) healthy_ = false;
        return {storage::Fault::broken, common::makeError("invalid connection")};
    }
    storage::Outcome exec(std::string_view) override { return ping(); }
    storage::Outcome execPrepared(std::string_view, std::span<const std::string>) override { return ping(); }

private:
    std::array<int, 2> fds_{};
    bool healthy_ = true;
};

TEST(Readiness, AProbeOfAHungServerGivesUpAndLetsItsConnectionGo) {
    storage::PoolLimits limits;
    limits.maxOpen = 2;
    storage::Pool pool(
        []() -> common::Result<std::unique_ptr<storage::Connection>> {
            return std::unique_ptr<storage::Connection>(std::make_unique<SilentConnection>());
        },
        storage::Pool::Options{limits, {}, {}, {}});
    storage::TableHeadroom headroom(pool, "flespi_test");
    auto check = poolReadiness(pool, headroom, 300ms);

    asio::io_context io;
    std::optional<std::string> reason;
    const auto started = std::chrono::steady_clock::now();
    asio::co_spawn(io, check(), [&](std::exception_ptr e, std::optional<std::string> r) {
        if (e) std::rethrow_exception(e);
        reason = std::move(r);
    });
    io.run();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(reason, std::optional<std::string>("base de datos sin respuesta en 300ms"));
    // The probe's connection is given up right after, not 10 s later.
    bool released = false;
    for (int i = 0; i < 200 && !released; ++i) {
        released = pool.stats().active == 0;
        if (!released) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(released) << "operations still under way: " << pool.stats().active;
    pool.close();
}

}  // namespace
}  // namespace app
