// Routing and replies of the admin listener.
#include "app/admin.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "net/http_listen.hpp"
#include "storage/within_deadline.hpp"

namespace app {

namespace {

net::HttpResponse textReply(unsigned status, std::string body, std::string contentType = "text/plain; charset=utf-8") {
    net::HttpResponse r;
    r.status = status;
    r.headers = {{"Content-Type", std::move(contentType)}};
    r.body = std::move(body);
    return r;
}

// Why /readyz would answer 503, or nullopt when it would answer 200.
boost::asio::awaitable<std::optional<std::string>> notReadyReason(const AdminChecks& checks) {
    std::optional<std::string> reason;
    // A draining process is reported first, so shutdown never waits on a database probe. Unset
    // callbacks are skipped; with neither set the answer is ready.
    if (checks.draining && checks.draining()) {
        reason = "apagando";
    } else if (checks.databaseReady) {
        reason = co_await checks.databaseReady();
    }
    // Updating the gauge is a side effect both /readyz and /metrics depend on: 1 for ready, 0 for
    // any reason. It is set after the probe has finished, so it reflects this check and not the
    // previous one.
    if (checks.ready) checks.ready->set(reason ? 0 : 1);
    co_return reason;
}

}  // namespace

// Both parameters are references held across co_await, and path is a view into request.target, so
// the caller must keep checks and request alive until the reply is complete.
boost::asio::awaitable<net::HttpResponse> adminReply(const AdminChecks& checks, const net::HttpRequest& request) {
    std::string_view path = request.target;
    // The query is cut before matching: "/readyz?full=1" is routed as "/readyz".
    if (auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
    // The method is tested before the path, so a POST to /metrics also gets 404. HEAD takes the
    // same route as GET and gets the same body built.
    if (request.method != "GET" && request.method != "HEAD") co_return textReply(404, "404 page not found\n");

    if (path == "/metrics") {
        // Run only to refresh the gauge before render() reads it; the reason itself is discarded.
        // A scrape can therefore wait as long as the database probe does.
        if (checks.ready) co_await notReadyReason(checks);
        co_return textReply(200, checks.metrics ? checks.metrics->render() : std::string(),
                            "text/plain; version=0.0.4; charset=utf-8");
    }
    if (path == "/healthz") {
        // The database is not consulted here, so an outage there fails /readyz but leaves /healthz
        // at 200.
        if (checks.loopsAlive && !checks.loopsAlive()) co_return textReply(503, "un bucle de eventos no responde\n");
        co_return textReply(200, "ok\n");
    }
    if (path == "/readyz") {
        if (auto reason = co_await notReadyReason(checks)) co_return textReply(503, *reason + "\n");
        co_return textReply(200, "ok\n");
    }
    co_return textReply(404, "404 page not found\n");
}

namespace {

namespace asio = boost::asio;

// Runs `work` on a pooled connection within `bound`: nullopt when the bound
// passed first. Then the work's socket is cut (or it never starts), and its
// late result, if any, is dropped.
template <class Work>
asio::awaitable<std::optional<common::Result<void>>> runWithin(storage::Pool& pool, Work work,
                                                               std::chrono::milliseconds bound) {
    auto run = pool.asyncRun(std::move(work), asio::use_awaitable);
    std::optional<storage::Outcome> outcome =
        co_await storage::withinDeadline(std::move(run), std::chrono::steady_clock::now() + bound);
    // The two layers stay distinct: an empty optional means the time ran out, while a Result
    // holding an error means the work itself failed in time.
    if (!outcome) co_return std::nullopt;
    co_return common::Result<void>(std::move(*outcome));
}

asio::awaitable<std::optional<std::string>> databaseReadiness(storage::Pool& pool, storage::TableHeadroom& headroom,
                                                              std::chrono::milliseconds bound) {
    // Remembered before the co_await because it selects the probe: a plain ping normally, a
    // headroom read once ids have run out. That read lets a table reported as exhausted be judged
    // again.
    const bool outOfIds = headroom.exhausted();
    std::optional<common::Result<void>> result;
    if (outOfIds) {
        auto work = [&headroom](storage::Connection& conn) { return headroom.readWith(conn); };
        result = co_await runWithin(pool, work, bound);
    } else {
        auto work = [](storage::Connection& conn) { return conn.ping(); };
        result = co_await runWithin(pool, work, bound);
    }
    // This test must precede the next one, which dereferences the optional.
    if (!result) co_return "base de datos sin respuesta en " + net::durationText(bound);
    if (!*result) co_return "base de datos no disponible: " + result->error().message;
    // exhausted() is asked again because readWith ran in between. If ids run out during a plain
    // ping, this call still reports ready and the next one takes the other branch.
    if (outOfIds && headroom.exhausted())
        co_return "la tabla " + headroom.tableName() +
            " se quedó sin ids; amplíe su columna id con: " + storage::widenIdStatement(headroom.tableName());
    co_return std::nullopt;
}

}  // namespace

std::function<boost::asio::awaitable<std::optional<std::string>>()> poolReadiness(storage::Pool& pool,
                                                                                  storage::TableHeadroom& headroom,
                                                                                  std::chrono::milliseconds bound) {
    // The pool and headroom are captured by reference and must outlive the returned function and
    // every check it starts; bound is copied.
    return [&pool, &headroom, bound] { return databaseReadiness(pool, headroom, bound); };
}

common::Result<std::shared_ptr<net::HttpServer>> startAdminServer(boost::asio::io_context& io,
                                                                  const std::string& address, const std::string& port,
                                                                  AdminChecks checks,
                                                                  std::function<void(const common::Error&)> onFatal) {
    net::HttpServerOptions options;
    options.bindAddress = address;
    options.maxBodyBytes = 64 * 1024;
    // The handler owns the checks through this pointer, and copies of it share one object.
    // adminReply gets only a reference, so the handler must outlive replies in progress.
    auto shared = std::make_shared<const AdminChecks>(std::move(checks));
    net::HttpHandler handler = [shared](net::HttpRequest& request) { return adminReply(*shared, request); };
    return net::startHttpServer(io, port, std::move(handler), options, std::move(onFatal));
}

}  // namespace app
