// The datagram backlog: admission against the byte limit (exact at the
// boundary, freed by release) and the drop report, which must account for
// every drop, never come twice within an interval, and not leave the last
// drops of a burst unreported.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "net/udp_backlog.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Report {
    Clock::time_point at;
    std::uint64_t count;
};

class Backlog : public ::testing::Test {
protected:
    boost::asio::io_context io;
    std::mutex mutex;
    std::vector<Report> reports;

    std::function<void(std::uint64_t)> recorder() {
        return [this](std::uint64_t n) {
            std::lock_guard lock(mutex);
            reports.push_back({Clock::now(), n});
        };
    }

    std::uint64_t reportedTotal() {
        std::lock_guard lock(mutex);
        std::uint64_t total = 0;
        for (const auto& r : reports) total += r.count;
        return total;
    }

    // Runs the io_context on a thread for the duration of `body`.
    template <class F>
    void withRunningIo(F body) {
        auto work = boost::asio::make_work_guard(io);
        std::thread runner([this] { io.run(); });
        body();
        work.reset();
        runner.join();
    }
};

TEST_F(Backlog, AdmitsUpToTheLimitAndNoFurther) {
    net::DatagramBacklog backlog(io.get_executor(), 1000, 1s, recorder());
    EXPECT_TRUE(backlog.tryAdmit(600));
    EXPECT_TRUE(backlog.tryAdmit(400));  // exactly at the limit
    EXPECT_EQ(backlog.pendingBytes(), 1000u);
    EXPECT_FALSE(backlog.tryAdmit(1));
    EXPECT_EQ(backlog.pendingBytes(), 1000u);  // a drop takes nothing

    backlog.release(600);
    EXPECT_FALSE(backlog.tryAdmit(601));
    EXPECT_TRUE(backlog.tryAdmit(600));
    backlog.release(1000);
    EXPECT_EQ(backlog.pendingBytes(), 0u);

    EXPECT_FALSE(backlog.tryAdmit(1001));  // larger than the whole budget
    EXPECT_FALSE(backlog.tryAdmit(std::numeric_limits<std::size_t>::max()));
    EXPECT_EQ(backlog.pendingBytes(), 0u);
    io.run();
    EXPECT_EQ(reportedTotal(), 4u);
}

TEST_F(Backlog, DropsReportedOncePerIntervalWithNothingLost) {
    const auto interval = 150ms;
    net::DatagramBacklog backlog(io.get_executor(), 0, interval, recorder());
    std::uint64_t dropped = 0;
    withRunningIo([&] {
        // Drops keep coming for several intervals, in bursts with pauses.
        auto end = Clock::now() + 4 * interval;
        while (Clock::now() < end) {
            for (int i = 0; i < 50; ++i) dropped += backlog.tryAdmit(1) ? 0 : 1;
            std::this_thread::sleep_for(5ms);
        }
        // The drops after the last report still come out, with no new drop.
        auto deadline = Clock::now() + 5 * interval;
        while (reportedTotal() < dropped && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    });
    EXPECT_EQ(reportedTotal(), dropped);
    ASSERT_GE(reports.size(), 3u);
    for (std::size_t i = 1; i < reports.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_GT(reports[i].count, 0u);
        EXPECT_GE(reports[i].at - reports[i - 1].at, interval - 5ms);  // timer granularity
    }
}

TEST_F(Backlog, ReportAfterQuietIntervalComesAtOnce) {
    const auto interval = 100ms;
    net::DatagramBacklog backlog(io.get_executor(), 0, interval, recorder());
    withRunningIo([&] {
        EXPECT_FALSE(backlog.tryAdmit(1));
        std::this_thread::sleep_for(3 * interval);
        auto before = Clock::now();
        EXPECT_FALSE(backlog.tryAdmit(1));
        auto deadline = before + interval;
        while (reportedTotal() < 2 && Clock::now() < deadline + 1s) std::this_thread::sleep_for(1ms);
        ASSERT_EQ(reportedTotal(), 2u);
        std::lock_guard lock(mutex);
        EXPECT_LT(reports.back().at - before, interval / 2);
    });
}

TEST_F(Backlog, AdmissionRacingReleasesKeepsTheBalance) {
    // The receive loop admits while finished tasks release on other threads.
    net::DatagramBacklog backlog(io.get_executor(), 300, 1s, recorder());
    constexpr int total = 20000;
    std::size_t highest = 0;
    std::atomic<int> admitted{0}, released{0};
    std::thread releaser([&] {
        while (released.load() < total) {
            if (released.load() < admitted.load()) {
                backlog.release(3);
                released.fetch_add(1);
            }
        }
    });
    while (admitted.load() < total) {
        if (backlog.tryAdmit(3)) admitted.fetch_add(1);
        highest = std::max(highest, backlog.pendingBytes());
    }
    releaser.join();
    EXPECT_LE(highest, 300u);
    EXPECT_EQ(backlog.pendingBytes(), 0u);
}

}  // namespace
