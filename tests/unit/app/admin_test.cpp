// The admin replies as a function of the request and the checks (a table
// of requests and states), the heartbeat that tells a stuck event loop, and
// the production settings' parsing.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <thread>

#include "app/admin.hpp"
#include "app/operations_settings.hpp"
#include "app/systemd_notify.hpp"

namespace app {
namespace {

namespace asio = boost::asio;

// Runs the coroutine to its end on a private io_context, so the result is ready when run()
// returns. An exception from the coroutine is rethrown in the completion handler, leaves through
// run() and fails the calling test.
net::HttpResponse reply(const AdminChecks& checks, const std::string& method, const std::string& target) {
    net::HttpRequest request;
    request.method = method;
    request.target = target;
    asio::io_context io;
    net::HttpResponse out;
    asio::co_spawn(io, adminReply(checks, request), [&](std::exception_ptr e, net::HttpResponse r) {
        if (e) std::rethrow_exception(e);
        out = std::move(r);
    });
    io.run();
    return out;
}

TEST(AdminReply, PathsMethodsAndStates) {
    common::MetricsRegistry registry;
    registry.counter("x_total", "X.").add(2);
    common::Gauge& ready = registry.gauge("ready", "R.");
    const std::string counterText = "# HELP x_total X.\n# TYPE x_total counter\nx_total 2\n";
    const std::string readyText = counterText + "# HELP ready R.\n# TYPE ready gauge\nready 1\n";
    const std::string notReadyText = counterText + "# HELP ready R.\n# TYPE ready gauge\nready 0\n";
    // `readyGauge` is what the gauge holds after the request; -1 means the
    // request left it alone.
    struct Case {
        const char* name;
        std::string method, target;
        bool loopsAlive, draining;
        std::optional<std::string> dbProblem;
        unsigned status;
        std::string body;
        double readyGauge;
    };
    // An empty dbProblem means the database answers. The /metrics rows show that a scrape
    // refreshes the gauge itself: draining or a database problem gives 0 in the text while the
    // status stays 200. /healthz looks at the loops alone and leaves the gauge at -1. The query in
    // "/readyz?verbose" is ignored, but the trailing slash in "/metrics/" makes another path.
    const Case cases[] = {
        {"metrics", "GET", "/metrics", true, false, {}, 200, readyText, 1},
        {"metrics while draining", "GET", "/metrics", true, true, {}, 200, notReadyText, 0},
        {"metrics without database", "GET", "/metrics", true, false, std::string("x"), 200, notReadyText, 0},
        {"health", "GET", "/healthz", true, false, {}, 200, "ok\n", -1},
        {"health with a stuck loop", "GET", "/healthz", false, false, {}, 503, "un bucle de eventos no responde\n", -1},
        {"ready", "GET", "/readyz?verbose", true, false, {}, 200, "ok\n", 1},
        {"ready while draining", "GET", "/readyz", true, true, {}, 503, "apagando\n", 0},
        {"ready without database", "GET", "/readyz", true, false, std::string("base de datos sin respuesta en 1s"), 503,
         "base de datos sin respuesta en 1s\n", 0},
        {"HEAD is a GET", "HEAD", "/healthz", true, false, {}, 200, "ok\n", -1},
        {"POST", "POST", "/metrics", true, false, {}, 404, "404 page not found\n", -1},
        {"other path", "GET", "/metrics/", true, false, {}, 404, "404 page not found\n", -1},
        {"root", "GET", "/", true, false, {}, 404, "404 page not found\n", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AdminChecks checks;
        checks.metrics = &registry;
        checks.loopsAlive = [&] { return c.loopsAlive; };
        checks.draining = [&] { return c.draining; };
        // The lambda's captures live in the lambda object, not in the coroutine frame, so `checks`
        // has to outlive the coroutine. It does, because reply() returns only after the coroutine
        // has finished.
        checks.databaseReady = [&]() -> asio::awaitable<std::optional<std::string>> { co_return c.dbProblem; };
        checks.ready = &ready;
        // The gauge is shared by all rows. Without this reset, a value left by the previous row
        // could pass for one set by this request.
        ready.set(-1);
        auto r = reply(checks, c.method, c.target);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(ready.value(), c.readyGauge);
    }
}

TEST(LoopHeartbeat, AStuckLoopIsNoticed) {
    asio::io_context running, stuck;
    // Atomic because the test thread reads the count while the loops run on other threads.
    std::atomic<int> allAliveCalls{0};
    LoopHeartbeat heartbeat({&running, &stuck}, std::chrono::milliseconds(20), [&] { ++allAliveCalls; });
    heartbeat.start();
    // Keeps run() from returning should the loop be out of work for a moment.
    auto guard = asio::make_work_guard(running);
    std::thread t([&] { running.run(); });
    // Only `running` beats; `stuck` is never run.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(heartbeat.allAlive());
    // No watchdog message while a loop is silent.
    const int before = allAliveCalls.load();
    // Three beat intervals of 20 ms: time enough for a wrong call to show. The comparison is with
    // `before`, so calls made earlier do not matter.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(allAliveCalls.load(), before);
    // Once it runs, both beat: waited for (a loaded machine may take a while).
    std::thread s([&] { stuck.run_for(std::chrono::seconds(5)); });
    // Success needs both signs at once: all loops alive and a callback later than `before`. The
    // wait gives up after 4 s, within the 5 s for which the second loop runs, so that loop is
    // still running during the last poll.
    bool alive = false;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
         !alive && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        alive = heartbeat.allAlive() && allAliveCalls.load() > before;
    }
    EXPECT_TRUE(alive);
    // Each loop is stopped before its thread is joined. The work guard would otherwise keep
    // `running` going and its join would not return, while `stuck` would use up the rest of its 5
    // s. Both threads are gone before the heartbeat and the contexts are destroyed.
    stuck.stop();
    s.join();
    running.stop();
    t.join();
}

TEST(OperationsSettings, ValuesAndErrors) {
    struct Case {
        const char* name;
        const char* timeout;
        const char* maxMb;
        // nullopt marks a row that must be refused; only then is `error` compared.
        std::optional<std::chrono::seconds> expectTimeout;
        std::uint64_t expectBytes;
        const char* error;
    };
    // An empty variable counts as not given and yields the default. Sizes are given in MB and kept
    // in bytes, so "1" becomes 1 << 20 = 1048576. Zero is accepted for both settings, while a unit
    // or a minus sign is refused with a message that quotes the text.
    const Case cases[] = {
        {"defaults", "", "", std::chrono::seconds(25), 1024ull << 20, ""},
        {"given", "5", "1", std::chrono::seconds(5), 1ull << 20, ""},
        {"zero timeout", "0", "0", std::chrono::seconds(0), 0, ""},
        {"unit in the timeout", "5s", "", std::nullopt, 0,
         "SHUTDOWN_TIMEOUT: se esperaba un número entero de segundos, no \"5s\""},
        {"negative size", "", "-1", std::nullopt, 0,
         "DEAD_LETTER_MAX_MB: se esperaba un número entero de MB, no \"-1\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::setenv("SHUTDOWN_TIMEOUT", c.timeout, 1);
        ::setenv("DEAD_LETTER_MAX_MB", c.maxMb, 1);
        auto s = readOperationsSettings();
        // Has to stop the test on a mismatch, since the branches below dereference the expected
        // timeout or read the error.
        ASSERT_EQ(s.has_value(), c.expectTimeout.has_value());
        if (s) {
            EXPECT_EQ(s->shutdownTimeout, *c.expectTimeout);
            EXPECT_EQ(s->deadLetterMaxBytes, c.expectBytes);
            EXPECT_EQ(s->adminAddr, "127.0.0.1");
        } else {
            EXPECT_EQ(s.error().message, c.error);
        }
    }
    ::unsetenv("SHUTDOWN_TIMEOUT");
    ::unsetenv("DEAD_LETTER_MAX_MB");
}

}  // namespace
}  // namespace app
