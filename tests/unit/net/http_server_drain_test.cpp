// The server's shutdown path in-process over loopback: a drain closes idle
// and fresh connections at once, lets a request under way finish with a
// reply that closes its connection, refuses new connections, gives the count
// still open at its deadline; and the listener bound to one address.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "net/http_server.hpp"
#include "net/io_pool.hpp"
#include "support/raw_http.hpp"
#include "unit/net/raw_requests.hpp"

namespace net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::RawConnection;
using Clock = std::chrono::steady_clock;

// Raised as a handler call begins, so a test can wait until its request is really under way. It is
// shared by the whole process, which is why the drain tests set it back to 0 first.
std::atomic<int> started{0};

// The request body is the delay in milliseconds as decimal text: post("400") holds its request for
// 400 ms. A body that is not a number makes std::stoi throw.
asio::awaitable<HttpResponse> slow(HttpRequest& r) {
    ++started;
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(std::stoi(r.body)));
    co_await timer.async_wait(asio::use_awaitable);
    HttpResponse w;
    w.body = "done";
    co_return w;
}

using nettest::post;

struct Server {
    explicit Server(HttpServerOptions options = {}) : contexts(2) {
        // Port "0" lets the system pick a free port, which tests read back through server->port().
        // The listener lives on the first io_context, while contexts.next() picks the one for a
        // connection. That lambda keeps this, so the object must stay where it was built.
        auto s = startHttpServer(
            contexts.at(0), "0", slow, options, [](const common::Error&) {},
            [this]() -> asio::io_context& { return contexts.next(); });
        if (!s) throw std::runtime_error(s.error().message);
        server = *s;
        contexts.startThreads();
        // Both the listener and the drain coroutine run on the first io_context, so without this
        // thread the future from drain() would never become ready.
        runner = std::thread([this] { contexts.runFirst(); });
    }
    ~Server() {
        // No connection may outlive the io_contexts: one left on the second
        // would destroy the listener's core after the first is gone.
        drain(2s).get();
        contexts.stop();
        runner.join();
    }
    // Runs the drain on the server's first io_context; the count left open.
    std::future<std::size_t> drain(std::chrono::milliseconds budget) {
        // Shared ownership keeps the promise alive after this function returns, until the
        // completion handler has set the count.
        auto done = std::make_shared<std::promise<std::size_t>>();
        auto result = done->get_future();
        // The deadline is fixed here, so time spent before the coroutine gets its turn counts
        // against the budget.
        asio::co_spawn(contexts.at(0), server->drain(Clock::now() + budget),
                       [done](std::exception_ptr, std::size_t left) { done->set_value(left); });
        return result;
    }
    // Polls for an exact count because connections open and close on other threads. Gives up with
    // false after 5 s.
    bool waitOpen(std::size_t n) {
        for (auto until = Clock::now() + 5s; Clock::now() < until; std::this_thread::sleep_for(2ms))
            if (server->openConnections() == n) return true;
        return false;
    }

    // Declared before server, so it is destroyed after the pointer to the server has been
    // released.
    IoContextPool contexts;
    std::shared_ptr<HttpServer> server;
    std::thread runner;
};

TEST(HttpServerDrain, InFlightRequestFinishesWithCloseAndIdleOnesCloseAtOnce) {
    started = 0;
    Server s;
    RawConnection idleAfterReply(s.server->port());
    // A delay of 0 gives an immediate reply and leaves the connection idle. This call also brings
    // started to 1, which is why the later wait is for 2.
    ASSERT_TRUE(idleAfterReply.send(post("0")));
    auto first = idleAfterReply.readResponse();
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->header("Connection"));  // kept alive before the drain
    RawConnection neverSpoke(s.server->port());
    RawConnection busy(s.server->port());
    ASSERT_TRUE(busy.send(post("400")));
    for (auto until = Clock::now() + 5s; started < 2 && Clock::now() < until;) std::this_thread::sleep_for(2ms);
    // The handler count says nothing about neverSpoke, which sends no request, so the open
    // connections are counted too before the drain begins.
    ASSERT_TRUE(s.waitOpen(3));

    auto t0 = Clock::now();
    auto left = s.drain(5s);
    EXPECT_TRUE(idleAfterReply.waitClosed(1s));
    EXPECT_TRUE(neverSpoke.waitClosed(1s));
    auto reply = busy.readResponse(3s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "done");
    EXPECT_EQ(reply->header("Connection"), "close");
    EXPECT_EQ(left.get(), 0u);
    // The busy request needs about 400 ms and the drain may take 5 s. Ending within 2 s shows that
    // it returns when the last connection closes.
    EXPECT_LT(Clock::now() - t0, 2s);
    EXPECT_THROW(RawConnection late(s.server->port()), std::exception);
}

TEST(HttpServerDrain, DeadlineGivesTheCountStillOpen) {
    started = 0;
    Server s;
    RawConnection busy(s.server->port());
    ASSERT_TRUE(busy.send(post("3000")));
    // Without this wait the drain could begin before the request reached the handler, and the
    // connection would then count as a fresh one.
    for (auto until = Clock::now() + 5s; started < 1 && Clock::now() < until;) std::this_thread::sleep_for(2ms);
    auto t0 = Clock::now();
    // The handler sleeps 3000 ms against a budget of 200 ms, so its connection is the one still
    // open.
    EXPECT_EQ(s.drain(200ms).get(), 1u);
    EXPECT_LT(Clock::now() - t0, 1s);
}

TEST(HttpServerCounters, RepliesByStatusAndBodyBytes) {
    // The options carry pointers to both counters, so these are declared before the server and
    // outlive it.
    common::StatusCounter replies;
    common::Counter bytes;
    HttpServerOptions options;
    options.replyCounter = &replies;
    options.bodyBytesCounter = &bytes;
    Server s(options);
    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    const Case cases[] = {
        {"handled", post("10"), 200},
        {"handled again", post("0"), 200},
        {"malformed header, answered by the parser", "GET / HTTP/1.1\r\nBad Header\r\n\r\n", 400},
        {"routing rule", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = testsupport::httpExchange(s.server->port(), c.request);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
    }
    // The reply can reach the client before the server has counted it, so the last status is
    // waited for.
    for (auto until = Clock::now() + 2s; replies.value(400) == 0 && Clock::now() < until;)
        std::this_thread::sleep_for(2ms);
    // Two handled requests and the OPTIONS reply, which does not come from the handler, make 3.
    EXPECT_EQ(replies.value(200), 3u);
    EXPECT_EQ(replies.value(400), 1u);
    EXPECT_EQ(bytes.value(), 3u);  // "10" and "0"
}

TEST(HttpServerBind, ListensOnlyOnTheGivenAddress) {
    struct Case {
        const char* address;
        bool v4, v6;
    };
    const Case cases[] = {{"127.0.0.1", true, false}, {"::1", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        HttpServerOptions options;
        options.bindAddress = c.address;
        Server s(options);
        // RawConnection throws from its constructor when it cannot connect, which is turned into
        // false here.
        auto reachable = [&](bool v6) {
            try {
                RawConnection conn(s.server->port(), v6);
                return true;
            } catch (const std::exception&) {
                return false;
            }
        };
        EXPECT_EQ(reachable(false), c.v4);
        EXPECT_EQ(reachable(true), c.v6);
    }
    asio::io_context io;
    HttpServerOptions bad;
    bad.bindAddress = "localhost";
    // A host name is not looked up: the bind address has to be a literal one. The error comes back
    // from the call itself, so io is never run.
    auto s = startHttpServer(io, "0", slow, bad, {});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "listen tcp localhost: invalid address");
}

}  // namespace
}  // namespace net
