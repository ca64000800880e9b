// The server in-process on two io threads, driven over loopback by raw
// sockets: exact reply bytes, persistent connections, bodies and their
// failures, limits, time limits (short ones, so the suite stays fast),
// listen and accept failures.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <set>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "net/http_server.hpp"
#include "net/http_wire.hpp"
#include "net/io_pool.hpp"
#include "net/tls_context.hpp"
#include "support/raw_http.hpp"
#include "support/service.hpp"
#include "support/tls_client.hpp"
#include "unit/net/raw_requests.hpp"

namespace net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::RawConnection;
using Clock = std::chrono::steady_clock;

// Replaces the Date value by "<date>" so replies compare byte for byte.
std::string withoutDate(std::string bytes) {
    std::size_t at = 0;
    while ((at = bytes.find("\r\nDate: ", at)) != std::string::npos) {
        // The search starts 2 bytes on, past the line break that opens the match, and so finds the
        // one that ends the Date line.
        std::size_t end = bytes.find("\r\n", at + 2);
        bytes.replace(at + 8, end - at - 8, "<date>");
        // Moves past the 8 bytes of the matched text so the same header is not found again. The
        // loop goes on because a string may hold several replies, as in the HEAD test.
        at += 8;
    }
    return bytes;
}

// Lets a test prove that a reply was made without the handler. Atomic because handlers run on the
// io threads while the test thread reads it.
std::atomic<int> handlerCalls{0};

// Tells what the handler saw: the request line and the body or its error.
asio::awaitable<HttpResponse> echo(HttpRequest& r) {
    ++handlerCalls;
    HttpResponse w;
    w.headers = {{"Content-Type", "text/plain"}};
    // The version is printed as a two-digit number, so a POST to / over HTTP/1.1 with body []
    // gives "POST / 11", a newline and "body: []".
    w.body = r.method + " " + r.target + " " + std::to_string(r.version) + "\n";
    if (r.bodyError) w.body += "error: " + *r.bodyError + (r.bodyTooLarge ? " (too large)" : "");
    else
        w.body += "body: " + r.body;
    co_return w;
}

// Waits on a timer without blocking the io thread, then answers as echo does. The call is counted
// after the delay, not before it.
asio::awaitable<HttpResponse> slowEcho(HttpRequest& r, std::chrono::milliseconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
    co_return co_await echo(r);
}

asio::awaitable<HttpResponse> throwing(HttpRequest&) {
    throw std::runtime_error("boom");
    // Never reached, but its presence makes this function a coroutine. The exception therefore
    // surfaces when the awaitable is awaited, not at the plain call.
    co_return HttpResponse{};
}

// Builds the full reply expected from echo, in the exact header order the server writes. Each
// extra header must bring its own line end. For "POST / 11\nbody: []" the Content-Length comes out
// as 18.
std::string okReply(const std::string& echoed, const std::string& extraHeaders = "",
                    const std::string& statusLine = "HTTP/1.1 200 OK") {
    return statusLine +
           "\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: " + std::to_string(echoed.size()) + "\r\n" +
           extraHeaders + "\r\n" + echoed;
}

using nettest::post;

// Points fd 2 at a file while alive, so log lines can be checked.
class StderrCapture {
public:
    StderrCapture() {
        char path[] = "/tmp/http_server_test_XXXXXX";
        // mkstemp fills in the X characters within the array itself, so the path is copied after
        // the call.
        fd_ = ::mkstemp(path);
        path_ = path;
        // Keeps a second descriptor for the real stderr, from which the destructor restores fd 2.
        saved_ = ::dup(2);
        ::dup2(fd_, 2);
    }
    // Stderr is put back before the file is closed and removed, so later log lines go where they
    // went before.
    ~StderrCapture() {
        ::dup2(saved_, 2);
        ::close(saved_);
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    // Read through the descriptor already open: a test may have no
    // descriptor to spare for opening the file again.
    std::string text() const {
        std::string out;
        char buf[4096];
        // Reading with pread and an offset of its own leaves the file position alone. Fd 2 shares
        // that position with fd_, so a plain read and seek would move the place where the next log
        // line is written.
        off_t offset = 0;
        ssize_t n;
        while ((n = ::pread(fd_, buf, sizeof buf, offset)) > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            offset += n;
        }
        return out;
    }
    // Polls every 10 ms, as the server logs from its own threads. One last look after the deadline
    // catches text written during the final sleep.
    bool waitFor(const std::string& needle, std::chrono::milliseconds timeout) const {
        auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            if (text().find(needle) != std::string::npos) return true;
            std::this_thread::sleep_for(10ms);
        }
        return text().find(needle) != std::string::npos;
    }

private:
    int fd_ = -1, saved_ = -1;
    std::string path_;
};

// Runs one server per test on a single io_context shared by two threads, so handlers of different
// connections may run at the same time. Tests call start() with their options, and TearDown stops
// the threads.
class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override { handlerCalls = 0; }
    void TearDown() override { stop(); }

    void start(HttpServerOptions options = {}, HttpHandler handler = echo) {
        // The callback runs on an io thread while the test thread polls fatal(), hence the lock on
        // both sides.
        auto r = startHttpServer(io_, "0", std::move(handler), options, [this](const common::Error& e) {
            std::lock_guard lock(mutex_);
            fatal_ = e.message;
        });
        ASSERT_TRUE(r) << r.error().message;
        server_ = *r;
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }

    // Makes run() return even with connections still open, then waits for both threads. Clearing
    // the list makes a second call harmless, since a joined thread cannot be joined again.
    void stop() {
        io_.stop();
        for (auto& t : threads_) t.join();
        threads_.clear();
    }

    int port() const { return server_->port(); }

    // Gives a copy taken under the lock; it stays empty until the server reports a fatal error.
    std::string fatal() {
        std::lock_guard lock(mutex_);
        return fatal_;
    }

    // Everything the server sends on a fresh connection for `request`, up
    // to its close (empty when it closes without a word).
    std::string untilClosed(const std::string& request, std::chrono::milliseconds timeout = 3s) {
        // Bytes that arrive while waiting for the close gather in pending, so the result is the
        // whole of what the server sent. A connection still open at the timeout fails the test but
        // still returns what came.
        RawConnection c(port());
        c.send(request);
        EXPECT_TRUE(c.waitClosed(timeout)) << "still open";
        return c.pending;
    }

    // Declared first and so destroyed last, after the fixture has let go of its pointer to the
    // server.
    asio::io_context io_;
    std::shared_ptr<HttpServer> server_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::string fatal_;
};

TEST_F(HttpServerTest, AnswersWithExactBytesOverIpv4AndIpv6) {
    start();
    // Both rounds use the same listener and port, so one socket must take both address families.
    for (bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "ipv6" : "ipv4");
        RawConnection c(port(), v6);
        ASSERT_TRUE(c.send(post("[]")));
        auto r = c.readResponse();
        ASSERT_TRUE(r);
        EXPECT_EQ(withoutDate(r->raw), okReply("POST / 11\nbody: []"));
    }
}

TEST_F(HttpServerTest, DateHeaderIsCurrentGmt) {
    start();
    auto r = testsupport::httpExchange(port(), post("[]"));
    ASSERT_TRUE(r);
    auto date = r->header("Date");
    ASSERT_TRUE(date);
    std::time_t now = std::time(nullptr);
    struct tm tmv {};
    // strptime checks the fixed layout and fills in the fields. timegm then reads them as UTC,
    // where mktime would apply the local time zone. A gap of 2 s either way allows for a second
    // ticking over between reply and check.
    ASSERT_NE(strptime(date->c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tmv), nullptr) << *date;
    EXPECT_LE(std::llabs(static_cast<long long>(timegm(&tmv) - now)), 2);
}

// Whether a connection outlives its reply: the request's version and
// Connection headers decide, and the reply says so.
TEST_F(HttpServerTest, ConnectionPersistence) {
    start();
    struct Case {
        // An empty connectionHeader means that the reply must carry no Connection header, since
        // the whole reply is compared.
        std::string name, request, statusLine, connectionHeader;
        bool closes;
    };
    // Ends after its last header without the blank line, so a case can add headers before closing
    // the block with "\r\n[]".
    const std::string post10 = "POST / HTTP/1.0\r\nContent-Length: 2\r\n";
    const Case cases[] = {
        {"1.1 stays open", post("[]"), "HTTP/1.1 200 OK", "", false},
        {"1.1 asked to close", post("[]", "Connection: close\r\n"), "HTTP/1.1 200 OK", "Connection: close\r\n", true},
        {"1.1 close among tokens", post("[]", "Connection: te, close\r\n"), "HTTP/1.1 200 OK", "Connection: close\r\n",
         true},
        {"1.0 closes by default", post10 + "\r\n[]", "HTTP/1.0 200 OK", "", true},
        {"1.0 asked to stay", post10 + "Connection: keep-alive\r\n\r\n[]", "HTTP/1.0 200 OK",
         "Connection: keep-alive\r\n", false},
        // Go keeps these open; a client that also says close is taken at its word.
        {"1.0 keep-alive and close", post10 + "Connection: keep-alive, close\r\n\r\n[]", "HTTP/1.0 200 OK", "", true},
        {"1.0 keep-alive, then close", post10 + "Connection: keep-alive\r\nConnection: close\r\n\r\n[]",
         "HTTP/1.0 200 OK", "", true},
        {"1.0 keep-alive only in a later header", post10 + "Connection: te\r\nConnection: keep-alive\r\n\r\n[]",
         "HTTP/1.0 200 OK", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection conn(port());
        ASSERT_TRUE(conn.send(c.request));
        auto r = conn.readResponse();
        ASSERT_TRUE(r);
        // The echo shows the version the handler saw, 10 or 11, and the status line has to agree
        // with it.
        unsigned version = c.statusLine == "HTTP/1.0 200 OK" ? 10 : 11;
        EXPECT_EQ(withoutDate(r->raw),
                  okReply("POST / " + std::to_string(version) + "\nbody: []", c.connectionHeader, c.statusLine));
        if (c.closes) {
            EXPECT_TRUE(conn.waitClosed(2s));
        } else {
            // Sending the same request again proves that the connection still serves. Merely
            // finding it open could mean the close had not arrived yet.
            ASSERT_TRUE(conn.send(c.request));
            auto again = conn.readResponse();
            ASSERT_TRUE(again);
            EXPECT_EQ(again->status, 200);
        }
    }
}

TEST_F(HttpServerTest, ServesPipelinedRequestsInOrder) {
    start();
    RawConnection c(port());
    // Both requests go out in one send, so the second is already waiting while the first is being
    // answered.
    ASSERT_TRUE(c.send(post("[3]") + "GET /two HTTP/1.1\r\nHost: h\r\n\r\n"));
    // The two variables are initialised from left to right, so first really takes the earlier
    // reply.
    auto first = c.readResponse(), second = c.readResponse();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->body, "POST / 11\nbody: [3]");
    EXPECT_EQ(second->body, "GET /two 11\nbody: ");
    EXPECT_FALSE(c.waitClosed(100ms));
}

// Bytes past a declared length are the start of the next request: nothing
// is judged until its line ends.
TEST_F(HttpServerTest, BytesPastTheBodyWaitForTheirLineToEnd) {
    start();
    RawConnection c(port());
    // The declared length is 1, so "[" is the body and "]" becomes the first byte of the next
    // request.
    ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n\r\n[]"));
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "POST / 11\nbody: [");
    EXPECT_FALSE(c.waitClosed(300ms)) << "closed before the line ended";
    // Completes the leftover line to "]", which is no valid request line, and now the refusal
    // comes.
    ASSERT_TRUE(c.send("\r\n\r\n"));
    EXPECT_TRUE(c.waitClosed(3s));
    // Compared without withoutDate, because this error reply carries no Date header.
    EXPECT_EQ(c.pending, errorReply(400));
}

TEST_F(HttpServerTest, ReadsChunkedBodies) {
    start();
    RawConnection c(port());
    // The first chunk has 5 bytes and the second 4, which join to [{"a":1}]. The extension ";x=y"
    // and the trailer "T: v" must be skipped without showing up in the body.
    c.send(
        "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\n[{\"a\"\r\n4\r\n:1}]\r\n0\r\nT: v\r\n\r\n");
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "POST /c 11\nbody: [{\"a\":1}]");
    c.send(post("[]"));  // the connection goes on after the trailer
    auto again = c.readResponse();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
}

TEST_F(HttpServerTest, BodyErrorsReachTheHandlerAndCloseTheConnection) {
    HttpServerOptions options;
    // Small enough for both limit cases: a declared length of 100 is over it, while in the chunked
    // case the first chunk (hex 10, so 16 bytes) just fits and the next single byte goes past it.
    options.maxBodyBytes = 16;
    start(options);
    struct Case {
        std::string name, request, echoed;
        // Closes the client's sending side after the request. The server then sees the end of the
        // stream with 5 of 10 bytes read, instead of waiting for the rest until its read time is
        // up.
        bool halfClose;
    };
    const Case cases[] = {
        {"shorter than its length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n" + std::string(5, 'x'),
         "POST / 11\nerror: unexpected EOF", true},
        {"malformed chunk", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n",
         "POST / 11\nerror: invalid byte in chunk length", false},
        // Refused as soon as the line ends, not when the read time runs out.
        {"bare LF after every chunk line",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2\n[]\n0\n\n",
         "POST / 11\nerror: chunked line ends with bare LF", false},
        {"bare LF after the last chunk",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n[]\r\n0\n\r\n",
         "POST / 11\nerror: chunked line ends with bare LF", false},
        {"chunk size past 2^63 - 1",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\n",
         "POST / 11\nerror: http chunk length too large", false},
        {"declared length over the limit", post(std::string(100, 'x')),
         "POST / 11\nerror: http: request body too large (too large)", false},
        {"chunks over the limit",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n0123456789abcdef\r\n1\r\nz\r\n0\r\n\r\n",
         "POST / 11\nerror: http: request body too large (too large)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection conn(port());
        conn.send(c.request);
        if (c.halfClose) conn.shutdownWrite();
        auto r = conn.readResponse(2s);
        ASSERT_TRUE(r);
        // The handler still runs and its status 200 stands, as the error is passed to it in the
        // request. The connection must close because the start of a next request can no longer be
        // told from the rest of this body.
        EXPECT_EQ(withoutDate(r->raw), okReply(c.echoed, "Connection: close\r\n"));
        EXPECT_TRUE(conn.waitClosed(2s));
    }
}

TEST_F(HttpServerTest, ExpectContinue) {
    start();
    {
        RawConnection c(port());
        // The body is held back until the interim reply has arrived, as a client using this header
        // would do. A server that waited for the body first would stall here.
        c.send("POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
        auto interim = c.readResponse();
        ASSERT_TRUE(interim);
        // The interim reply is a bare status line and a blank line, with none of the usual
        // headers.
        EXPECT_EQ(interim->raw, "HTTP/1.1 100 Continue\r\n\r\n");
        c.send("[]");
        auto r = c.readResponse();
        ASSERT_TRUE(r);
        EXPECT_EQ(withoutDate(r->raw), okReply("POST / 11\nbody: []"));
    }
    {
        SCOPED_TRACE("HTTP/1.0 is not asked for its body");
        RawConnection c(port());
        // The body is sent along at once, since a 1.0 client gets no interim reply to wait for.
        c.send("POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n[]");
        auto r = c.readResponse();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->raw.find("100 Continue"), std::string::npos);
    }
    // Two requests above were handled, so the refusal is checked against the count at this point
    // and not against 0.
    int calls = handlerCalls;
    EXPECT_EQ(withoutDate(untilClosed("POST / HTTP/1.1\r\nHost: h\r\nExpect: tea\r\nContent-Length: 2\r\n\r\n[]")),
              "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(handlerCalls, calls);
}

TEST_F(HttpServerTest, RefusesMalformedRequestsAndCloses) {
    start();
    // The headers shared by these refusals have neither Date nor Content-Length: the text after
    // them ends where the connection closes.
    const std::string fields = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
    struct Case {
        std::string name, request, reply;
    };
    // The refusals are written with HTTP/1.1 in the status line, also for requests that came as
    // 1.0 or 2.0. The length case uses 9223372036854775808, which is 2^63 and one more than a
    // signed 64-bit integer holds.
    const Case cases[] = {
        {"garbage", "HELLO THERE\r\n\r\n", "HTTP/1.1 400 Bad Request" + fields + "400 Bad Request"},
        {"missing host", "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\n[]",
         "HTTP/1.1 400 Bad Request: missing required Host header" + fields +
             "400 Bad Request: missing required Host header"},
        {"bad escape", "GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request" + fields + "400 Bad Request"},
        {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n",
         "HTTP/1.1 400 Bad Request" + fields + "400 Bad Request"},
        {"control byte in a value", "GET / HTTP/1.1\r\nHost: h\r\nX: \x01\r\n\r\n",
         "HTTP/1.1 400 Bad Request: invalid header value" + fields + "400 Bad Request: invalid header value"},
        {"length past 2^63 - 1", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 9223372036854775808\r\n\r\n[]",
         "HTTP/1.1 400 Bad Request" + fields + "400 Bad Request"},
        {"gzip body", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\nxx",
         "HTTP/1.1 501 Not Implemented" + fields + "Unsupported transfer encoding"},
        // HTTP/1.0 with Transfer-Encoding: refused at once, whatever follows.
        {"1.0 chunked, kept alive",
         "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n2\r\n[]\r\n0\r\n\r\n",
         "HTTP/1.1 400 Bad Request" + fields + "400 Bad Request"},
        {"1.0 chunked, body unfinished", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n[",
         "HTTP/1.1 400 Bad Request" + fields + "400 Bad Request"},
        {"1.0 two transfer-encodings",
         "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
         "HTTP/1.1 400 Bad Request" + fields + "400 Bad Request"},
        {"http/2.0", "GET / HTTP/2.0\r\nHost: h\r\n\r\n",
         "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version" + fields +
             "505 HTTP Version Not Supported: unsupported protocol version"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t0 = Clock::now();
        // Equality covers the close as well, since untilClosed fails the test when the connection
        // stays open.
        EXPECT_EQ(untilClosed(c.request), c.reply);
        EXPECT_LT(Clock::now() - t0, 2s) << "not answered at once";
    }
    // None of the refused requests may get as far as the handler. This is checked before the 1.2
    // request below, which does reach it.
    EXPECT_EQ(handlerCalls, 0);
    // HTTP/1.2 is served as 1.1.
    auto r = testsupport::httpExchange(port(), "GET / HTTP/1.2\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
    // The handler is still told the version that was sent, 12, although the status line answers as
    // 1.1.
    EXPECT_EQ(r->body, "GET / 12\nbody: ");
}

TEST_F(HttpServerTest, RegistryRepliesComeFromTheServer) {
    start();
    struct Case {
        std::string name, request, reply;
        bool closes;
    };
    // Six cases, of which "get star" alone closes, so five follow-up requests reach the handler.
    // In the POST case, replacing the character at index 5 turns the target / into /a/../b, which
    // is cleaned to /b.
    const Case cases[] = {
        {"unclean path, get", "GET //x?a=1 HTTP/1.1\r\nHost: h\r\n\r\n",
         "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /x?a=1\r\n"
         "Date: <date>\r\nContent-Length: 41\r\n\r\n<a href=\"/x?a=1\">Moved Permanently</a>.\n\n",
         false},
        {"unclean path, post with body", post("[{\"ident\":\"A\"}]").replace(5, 1, "/a/../b"),
         "HTTP/1.1 301 Moved Permanently\r\nLocation: /b\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n", false},
        {"options star", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n", false},
        {"get star", "GET * HTTP/1.1\r\nHost: h\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n", true},
        {"connect with an empty target", "CONNECT  HTTP/1.1\r\n\r\n",
         "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
         "Date: <date>\r\nContent-Length: 19\r\n\r\n404 page not found\n",
         false},
        {"connect authority", "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n",
         "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
         "Date: <date>\r\nContent-Length: 19\r\n\r\n404 page not found\n",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection conn(port());
        conn.send(c.request);
        auto r = conn.readResponse();
        ASSERT_TRUE(r);
        EXPECT_EQ(withoutDate(r->raw), c.reply);
        if (c.closes) {
            EXPECT_TRUE(conn.waitClosed(2s));
        } else {
            // If the server had left the redirected POST's body unread, its bytes would be taken
            // for the start of this request.
            conn.send(post("[]"));  // the unread body was consumed: the next request parses
            auto next = conn.readResponse();
            ASSERT_TRUE(next);
            EXPECT_EQ(next->body, "POST / 11\nbody: []");
        }
    }
    EXPECT_EQ(handlerCalls, 5);  // only the follow-up requests
}

TEST_F(HttpServerTest, HeadGetsLengthButNoBody) {
    start();
    RawConnection c(port());
    // A second request follows in the same send. Its reply must start right after the HEAD reply's
    // blank line, so a body wrongly sent for HEAD would show up between the two.
    c.send("HEAD /h HTTP/1.1\r\nHost: h\r\n\r\nGET /g HTTP/1.1\r\nHost: h\r\n\r\n");
    std::string echoed = "HEAD /h 11\nbody: ";
    // The length is that of the body a GET would have received: "HEAD /h 11\nbody: " has 17 bytes.
    std::string expected = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: " +
                           std::to_string(echoed.size()) + "\r\n\r\n";
    // The HEAD reply has a length but no body, so read it by its header alone.
    auto deadline = Clock::now() + 2s;
    while (c.pending.find("GET /g") == std::string::npos && Clock::now() < deadline) c.waitClosed(50ms);
    // One buffer holds both replies, so both dates are masked here.
    std::string all = withoutDate(c.pending);
    ASSERT_EQ(all.substr(0, expected.size()), expected);
    EXPECT_EQ(all.substr(expected.size()), okReply("GET /g 11\nbody: "));
}

TEST_F(HttpServerTest, RequestSentOneByteAtATime) {
    start();
    RawConnection c(port());
    // Sent in single bytes, this puts a possible read boundary inside every part: request line,
    // headers, chunk sizes, data and the final blank line. The parser has to pick up from any of
    // them.
    const std::string request =
        "POST /bytes HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n[1,\r\n2\r\n2]\r\n0\r\n\r\n";
    for (char ch : request) {
        ASSERT_TRUE(c.send(std::string(1, ch)));
        // The short pause makes it likely that the bytes arrive in separate reads instead of being
        // joined on the way.
        std::this_thread::sleep_for(1ms);
    }
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "POST /bytes 11\nbody: [1,2]");
}

TEST_F(HttpServerTest, HeaderNotInTimeClosesWithoutReply) {
    HttpServerOptions options;
    options.readTimeout = 300ms;
    start(options);
    // Silence from the start and a header cut off in the middle must end alike.
    for (const std::string sent : {"", "POST / HTTP/1.1\r\nHo"}) {
        SCOPED_TRACE(sent.empty() ? "nothing sent" : "partial header");
        auto t0 = Clock::now();
        EXPECT_EQ(untilClosed(sent), "");
        auto elapsed = Clock::now() - t0;
        // The lower bound shows that the server waited out its 300 ms before closing, with 50 ms
        // left for timer differences. The upper bound shows that it did not wait for much longer.
        EXPECT_GE(elapsed, 250ms);
        EXPECT_LT(elapsed, 2s);
    }
}

// The read deadline bounds the TLS handshake too: a peer that stays silent,
// or stops inside its hello, is closed like one that sends no header, and
// counted and logged as a failed handshake. A finished handshake serves.
// A certificate made for the test and the TLS context that serves it.
struct TestTls {
    // The order of these members matters: the certificates are written under dir, and the store
    // then loads the files that pki has made.
    testsupport::TempDir dir;
    testsupport::TestPki pki{dir.path()};
    common::Result<std::shared_ptr<TlsContextStore>> store =
        TlsContextStore::load({{pki.path("server-1.pem"), "cert"}, {pki.path("server-1.key"), "key"}, {}});
    // The client trusts the test's own ca.pem, so the server's certificate can be verified without
    // the system's certificates.
    testsupport::TlsClientOptions client() const { return {pki.path("ca.pem"), "", "", 0}; }
    HttpServerOptions options() const {
        HttpServerOptions o;
        // Dereferences the load result, so tests assert that store holds a value before they ask
        // for options.
        o.tls = *store;
        return o;
    }
};

TEST_F(HttpServerTest, HandshakeNotInTimeClosesWithoutReply) {
    TestTls tls;
    ASSERT_TRUE(tls.store) << tls.store.error().message;
    common::Counter failures;
    HttpServerOptions options = tls.options();
    options.readTimeout = 300ms;
    options.tlsHandshakeFailures = &failures;
    // In place before the server starts, so its log lines go to the file from the beginning.
    StderrCapture log;
    start(options);
    // The length 11 is given explicitly because the bytes contain zeros, at which a string built
    // from the bare literal would end.
    for (const std::string& sent : {std::string(), std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)}) {
        SCOPED_TRACE(sent.empty() ? "nothing sent" : "partial client hello");
        auto t0 = Clock::now();
        EXPECT_EQ(untilClosed(sent), "");
        auto elapsed = Clock::now() - t0;
        EXPECT_GE(elapsed, 250ms);
        EXPECT_LT(elapsed, 2s);
    }
    // One failure for the silent peer and one for the partial hello.
    EXPECT_EQ(failures.value(), 2u);
    EXPECT_TRUE(log.waitFor("http: TLS handshake error from 127.0.0.1:", 2s)) << log.text();
    EXPECT_NE(log.text().find(": i/o timeout"), std::string::npos) << log.text();

    auto served = testsupport::tlsExchange(port(), tls.client(), post("[1]"));
    ASSERT_TRUE(served);
    EXPECT_EQ(served->body, "POST / 11\nbody: [1]");
    // Still 2, so a handshake that succeeds is not counted.
    EXPECT_EQ(failures.value(), 2u);
}

// Requests sent in one TLS record: OpenSSL keeps what the connection's read
// did not take, where no wait on the socket sees it. Around the size of the
// first read, the next request is served all the same.
TEST_F(HttpServerTest, TlsRequestsLeftInsideOpenSslAreServed) {
    TestTls tls;
    ASSERT_TRUE(tls.store) << tls.store.error().message;
    start(tls.options());
    // These lengths fall one byte below, exactly at and one byte above 1024, and at twice that
    // size.
    for (std::size_t firstSize : {1023u, 1024u, 1025u, 2048u}) {
        SCOPED_TRACE(firstSize);
        std::string first = "GET /one HTTP/1.1\r\nHost: h\r\nX-Pad: \r\n\r\n";
        // Pads the header value to reach the wanted total. The request has 39 bytes without
        // padding, so a size of 1023 takes 984 letters.
        first.insert(first.find("X-Pad: ") + 7, firstSize - first.size(), 'p');
        ASSERT_EQ(first.size(), firstSize);
        testsupport::TlsConnection conn(port(), tls.client());
        ASSERT_TRUE(conn.established()) << conn.error();
        // Both requests go in a single send so that they share a record. Once the first has been
        // read, the socket may have nothing more to report although the second is already
        // decrypted.
        ASSERT_TRUE(conn.send(first + "GET /two HTTP/1.1\r\nHost: h\r\n\r\n"));
        auto one = conn.readResponse(2s);
        // If the server waited on the socket without first asking OpenSSL for buffered bytes, this
        // read would run into its 2 s limit.
        auto two = conn.readResponse(2s);
        ASSERT_TRUE(one && two);
        EXPECT_EQ(one->body, "GET /one 11\nbody: ");
        EXPECT_EQ(two->body, "GET /two 11\nbody: ");
    }
}

// However a TLS connection ends on the server's side, the peer reads the
// end as an end (close_notify) and not as a cut: a refusal before the body
// as well as a reply asked to close.
TEST_F(HttpServerTest, TlsConnectionsEndWithCloseNotify) {
    TestTls tls;
    ASSERT_TRUE(tls.store) << tls.store.error().message;
    start(tls.options());
    struct Case {
        std::string name, request;
        int status;
    };
    // The middle case leaves three bytes unread behind a request that asks to close, so the server
    // has to end the session properly with input still waiting.
    const Case cases[] = {
        {"refused header", "GET / HTTP/1.1\r\nHost: h\r\nNoColon\r\n\r\n", 400},
        {"close asked, bytes after it", "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\nGET", 200},
        {"close asked", "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TlsConnection conn(port(), tls.client());
        ASSERT_TRUE(conn.established()) << conn.error();
        ASSERT_TRUE(conn.send(c.request));
        auto r = conn.readResponse(2s);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        // Checked after the reply has been read, so what remains on the connection is its end.
        EXPECT_TRUE(conn.closedCleanly());
    }
}

TEST_F(HttpServerTest, BodyNotInTimeReachesTheHandler) {
    HttpServerOptions options;
    options.readTimeout = 300ms;
    start(options);
    RawConnection c(port());
    // Three of the ten declared bytes arrive and then nothing. The header is complete, so the
    // request goes to the handler with the error in place of its body.
    c.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n[1,");
    auto r = c.readResponse(3s);
    ASSERT_TRUE(r);
    // rfind with start 0 matches at the beginning or not at all. The client's port is not known
    // here, so the text is compared up to that port and its ending is checked separately.
    EXPECT_EQ(r->body.rfind("POST / 11\nerror: read tcp 127.0.0.1:" + std::to_string(port()) + "->127.0.0.1:", 0), 0u)
        << r->body;
    // The last 13 characters are exactly ": i/o timeout".
    EXPECT_EQ(r->body.substr(r->body.size() - 13), ": i/o timeout");
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(c.waitClosed(2s));
}

TEST_F(HttpServerTest, IdleTimeoutClosesAndReadTimeoutWaitsForTheNextRequest) {
    HttpServerOptions options;
    // The two limits lie far apart so that the pause between requests, 400 ms, is past the read
    // timeout but well within the idle one.
    options.readTimeout = 200ms;
    options.idleTimeout = 1000ms;
    start(options);
    RawConnection c(port());
    c.send(post("[]"));
    ASSERT_TRUE(c.readResponse());
    // Idle longer than the read timeout: the connection is still served.
    std::this_thread::sleep_for(400ms);
    c.send(post("[2]"));
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    // Had the read time been counted from the previous reply, the connection would have been
    // closed at 200 ms, before this request was sent.
    EXPECT_EQ(r->body, "POST / 11\nbody: [2]");
    auto t0 = Clock::now();
    EXPECT_TRUE(c.waitClosed(3s));
    auto elapsed = Clock::now() - t0;
    // The server's idle clock starts slightly before t0, which is taken after the client has read
    // the reply. The bound therefore sits 100 ms below the timeout.
    EXPECT_GE(elapsed, 900ms);
    EXPECT_LT(elapsed, 3s);
    // The idle close is silent: no error reply is written to a client that has asked for nothing.
    EXPECT_EQ(c.pending, "");
}

TEST_F(HttpServerTest, ReplyPastTheWriteTimeoutIsNotSent) {
    HttpServerOptions options;
    options.writeTimeout = 400ms;
    // The target picks the delay: /slow takes 800 ms, twice the write timeout, and other targets
    // take 20 ms.
    start(options, [](HttpRequest& r) {
        return slowEcho(r, r.target == "/slow" ? std::chrono::milliseconds(800) : std::chrono::milliseconds(20));
    });
    auto t0 = Clock::now();
    EXPECT_EQ(untilClosed(post("[]").replace(5, 1, "/slow")), "");
    // The close comes after the handler's 800 ms and not at 400 ms, so a late handler is left to
    // finish and its reply is then dropped.
    EXPECT_GE(Clock::now() - t0, 750ms);
    // A quick request on a new connection still gets its reply under the same write timeout.
    auto r = testsupport::httpExchange(port(), post("[]"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

// The time a handler has left to answer is the write timeout from the
// header's arrival; a body that trickles in must not extend it.
TEST_F(HttpServerTest, HandlerSeesWhenTheHeaderArrived) {
    // Stored as a plain count of clock ticks so that the io thread can write it and the test
    // thread read it atomically.
    std::atomic<Clock::rep> seenAt{0};
    start({}, [&](HttpRequest& r) {
        seenAt = r.receivedAt.time_since_epoch().count();
        // This lambda is no coroutine itself: it notes the time and hands on the awaitable made by
        // echo.
        return echo(r);
    });
    RawConnection c(port());
    const auto sent = Clock::now();
    c.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n[");
    // Holds back the last body byte, so that the header's arrival and the body's end are 400 ms
    // apart and cannot be mistaken for each other.
    std::this_thread::sleep_for(400ms);
    const auto bodyDone = Clock::now();
    c.send("]");
    ASSERT_TRUE(c.readResponse(3s));
    const Clock::time_point receivedAt{Clock::duration(seenAt.load())};
    EXPECT_GE(receivedAt, sent);
    // A time stamp taken when the body was complete would fall after bodyDone and fail here.
    EXPECT_LT(receivedAt, bodyDone);
}

TEST_F(HttpServerTest, HandlerExceptionClosesTheConnectionAndIsLogged) {
    start({}, throwing);
    StderrCapture log;
    EXPECT_EQ(untilClosed(post("[]")), "");
    // The wait is for the exception's text at the end of the log line, so the prefix is already in
    // the file when it is looked up next.
    EXPECT_TRUE(log.waitFor(": boom", 2s));
    EXPECT_NE(log.text().find("http: panic serving 127.0.0.1:"), std::string::npos) << log.text();
}

TEST_F(HttpServerTest, ManyClientsAtOnce) {
    start();
    std::atomic<int> good{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 24; ++i) {
        clients.emplace_back([&, i] {
            // Odd-numbered clients connect over IPv6 and even ones over IPv4.
            RawConnection c(port(), i % 2 == 1);
            for (int j = 0; j < 40; ++j) {
                // The number differs for every request of every client: client 3 sends [3007] as
                // its request with j equal to 7. A reply that went to the wrong connection would
                // therefore not be counted as good.
                std::string body = "[" + std::to_string(i * 1000 + j) + "]";
                if (!c.send(post(body))) return;
                auto r = c.readResponse();
                if (r && r->body == "POST / 11\nbody: " + body) ++good;
            }
        });
    }
    for (auto& t : clients) t.join();
    // A client that fails to send gives up early, which leaves the total short of 960.
    EXPECT_EQ(good, 24 * 40);
}

TEST_F(HttpServerTest, ListenFailureTexts) {
    start();
    // Never run: these failures are returned by startHttpServer itself and not through the fatal
    // callback, which is null here.
    asio::io_context other;
    const std::string taken = std::to_string(port());
    auto inUse = startHttpServer(other, taken, echo, {}, nullptr);
    ASSERT_FALSE(inUse);
    EXPECT_EQ(inUse.error().message, "listen tcp :" + taken + ": bind: address already in use");
    auto badText = startHttpServer(other, "no-such-service", echo, {}, nullptr);
    ASSERT_FALSE(badText);
    EXPECT_EQ(badText.error().message, "listen tcp: lookup tcp/no-such-service: unknown port");
    // Port numbers end at 65535, so this text is a number but not a port.
    auto outOfRange = startHttpServer(other, "70000", echo, {}, nullptr);
    ASSERT_FALSE(outOfRange);
    EXPECT_EQ(outOfRange.error().message, "listen tcp: address 70000: invalid port");
}

// With no descriptor left, accept fails; the server logs, pauses (5ms,
// 10ms, ...) and takes the connection once descriptors are back.
TEST_F(HttpServerTest, AcceptRetriesWhileOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer's runtime needs descriptors of its own and ends the
    // process when the limit is taken away; the plain build runs this case.
    GTEST_SKIP() << "not under AddressSanitizer";
#endif
    start();
    StderrCapture log;
    // Opened while descriptors can still be had; connecting it later needs no new one.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // dup returns the lowest free number, which is the one the next accept would get.
    int lowestFree = ::dup(0);
    ::close(lowestFree);
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit low = saved;
    // The limit is one above the highest number allowed. If 12 is the lowest free descriptor, a
    // limit of 12 leaves none to hand out, while those already open keep working.
    low.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port()));
    // Succeeds although the server cannot accept, because the kernel completes the connection and
    // keeps it in the listen queue.
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The 10 ms text belongs to the second attempt, so seeing it shows both that the server tried
    // again and that the pause doubled. The result is kept and checked after the limit is
    // restored, so a failed check cannot leave the process without descriptors.
    bool logged = log.waitFor("; retrying in 10ms", 2s);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_EQ(rc, 0);
    EXPECT_TRUE(logged);
    EXPECT_NE(log.text().find("http: Accept error: accept tcp [::]:" + std::to_string(port()) +
                              ": accept4: too many open files; retrying in 5ms\n"),
              std::string::npos)
        << log.text();

    const std::string request = post("[]");
    // MSG_NOSIGNAL turns a broken connection into an error return instead of a signal that would
    // end the test process.
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    pollfd p{fd, POLLIN, 0};
    // Bounds the wait to 3 s, as the recv that follows would otherwise block for as long as the
    // server stayed silent.
    ASSERT_EQ(::poll(&p, 1, 3000), 1);
    char buf[512];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ::close(fd);
    ASSERT_GT(n, 0);
    // The status line's first 15 characters are enough here, since other tests compare the whole
    // reply.
    EXPECT_EQ(std::string(buf, 15), "HTTP/1.1 200 OK");
    // Running out of descriptors must be retried, not reported as fatal.
    EXPECT_EQ(fatal(), "");
}

// Any other accept failure is fatal: onFatal gets the error's text.
TEST_F(HttpServerTest, OtherAcceptFailureIsFatal) {
    start();
    // Find the listening socket and shut it down, which fails the pending accept.
    DIR* dir = ::opendir("/proc/self/fd");
    ASSERT_NE(dir, nullptr);
    int listener = -1;
    // Walks the process's own open descriptors, since the server offers the test its port but not
    // its socket.
    while (dirent* e = ::readdir(dir)) {
        int fd = std::atoi(e->d_name);
        sockaddr_in6 addr{};
        socklen_t len = sizeof addr;
        int listening = 0;
        socklen_t optLen = sizeof listening;
        // The listener is the IPv6 socket on the server's port that is also in the listening
        // state. Calls on descriptors that are not sockets fail and are passed over.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && addr.sin6_family == AF_INET6 &&
            ntohs(addr.sin6_port) == port() && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optLen) == 0 &&
            listening)
            listener = fd;
    }
    ::closedir(dir);
    ASSERT_GE(listener, 0);
    ::shutdown(listener, SHUT_RDWR);
    auto deadline = Clock::now() + 3s;
    while (fatal().empty() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    // On Linux, accept on a socket that has been shut down fails with EINVAL, whose text is
    // expected here.
    EXPECT_EQ(fatal(), "accept tcp [::]:" + std::to_string(port()) + ": accept4: invalid argument");
}

// Each accepted connection is served, all its requests, by the thread of the
// io_context it was placed on; successive connections go to the io_contexts
// in turn.
TEST(HttpServerPlacement, ConnectionsStayOnTheirPlacedThread) {
    // Declared first so it goes last: operations left in the pool's contexts
    // still hold the server, whose acceptor belongs to this context.
    asio::io_context listener;
    IoContextPool contexts(2);
    // Guards the map below, which handlers on two different threads may change at the same time.
    std::mutex m;
    std::map<std::string, std::set<std::thread::id>> threadsByClient;
    // The body names the client, so the thread ids gather per connection. A set keeps repeated ids
    // once, and its size is the number of different threads that served that client.
    HttpHandler noteThread = [&](HttpRequest& r) -> asio::awaitable<HttpResponse> {
        {
            std::lock_guard lock(m);
            threadsByClient[r.body].insert(std::this_thread::get_id());
        }
        co_return co_await echo(r);
    };
    // The acceptor stays on listener, while the last argument picks the pool context that a new
    // connection will live on.
    auto server =
        startHttpServer(listener, "0", noteThread, {}, nullptr, [&]() -> asio::io_context& { return contexts.next(); });
    ASSERT_TRUE(server) << server.error().message;
    contexts.startThreads();
    // The listener has a thread of its own, apart from the pool's, so accepting is separate from
    // the threads being compared.
    std::thread listening([&] { listener.run(); });
    std::thread first([&] { contexts.runFirst(); });

    for (std::string client : {"a", "b"}) {
        RawConnection c((*server)->port());
        // Five requests on one connection, each answered before the next, give the server repeated
        // chances to move to another thread.
        for (int i = 0; i < 5; ++i) {
            ASSERT_TRUE(c.send(post(client)));
            ASSERT_TRUE(c.readResponse());
        }
    }
    // The accept loop ends by itself once closed, so no pending accept is
    // left holding a socket of a pool context that goes away first.
    (*server)->close();
    // No stop() is needed for this context: its run() returns once the closed accept loop has left
    // it without work.
    listening.join();
    contexts.stop();
    first.join();

    // Read without the lock, as the threads that ran the handlers have ended by now.
    ASSERT_EQ(threadsByClient["a"].size(), 1u) << "one connection, one thread";
    ASSERT_EQ(threadsByClient["b"].size(), 1u);
    // With two contexts dealt out in turn, two successive connections must land on different
    // threads.
    EXPECT_NE(*threadsByClient["a"].begin(), *threadsByClient["b"].begin()) << "dealt out in turn";
}

}  // namespace
}  // namespace net
