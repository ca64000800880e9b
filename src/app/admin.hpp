// The admin listener: a second instance of the HTTP server, off unless
// ADMIN_PORT is set, bound to loopback by default, answering GET /metrics
// (Prometheus text, with the readiness as a gauge), /healthz (the event loops answer) and /readyz (the
// database answers a ping within a second and no drain has started). Every
// other request gets 404: the intake port's behaviour never depends on it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/metrics.hpp"
#include "net/http_message.hpp"
#include "net/http_server.hpp"
#include "storage/pool.hpp"
#include "storage/table_headroom.hpp"

namespace app {

struct AdminChecks {
    const common::MetricsRegistry* metrics = nullptr;
    std::function<bool()> loopsAlive;
    std::function<bool()> draining;
    // Completes with nullopt when the database answered within its bound, or
    // with the reason it did not.
    std::function<boost::asio::awaitable<std::optional<std::string>>()> databaseReady;
    // Set to 1 or 0 by every readiness answer, and checked afresh before each
    // /metrics rendering, so that a scrape alone tells whether /readyz would
    // answer 200.
    common::Gauge* ready = nullptr;
};

// The admin requests' replies (a pure function of the request and checks).
boost::asio::awaitable<net::HttpResponse> adminReply(const AdminChecks& checks, const net::HttpRequest& request);

// The readiness of the database: a ping through the pool that must answer
// within `bound` ("base de datos sin respuesta en 1 s" otherwise, or
// "base de datos no disponible: <error>"). While the table is out of ids the
// ping is a fresh read of its headroom instead, which ends that state once
// the column has been widened ("la tabla <t> se quedó sin ids; ..." while
// it lasts). A check that outlasts the bound has its connection cut, so a
// hung server never holds a connection for a probe longer than that.
std::function<boost::asio::awaitable<std::optional<std::string>>()> poolReadiness(storage::Pool& pool,
                                                                                  storage::TableHeadroom& headroom,
                                                                                  std::chrono::milliseconds bound);

// Starts the listener on `io` at `address`:`port`.
[[nodiscard]] common::Result<std::shared_ptr<net::HttpServer>> startAdminServer(
    boost::asio::io_context& io, const std::string& address, const std::string& port, AdminChecks checks,
    std::function<void(const common::Error&)> onFatal);

}  // namespace app
