// The SIGHUP waiter: one supervised task on the given io_context.
#include "app/tls_reload.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>

#include "common/output.hpp"
#include "net/supervised_task.hpp"

namespace app {

namespace {

namespace asio = boost::asio;

// The task owns the signal set and the store through its parameters, so both live as long as it
// waits.
asio::awaitable<void> waitForHangups(std::shared_ptr<asio::signal_set> signals,
                                     std::shared_ptr<net::TlsContextStore> store) {
    for (;;) {
        // as_tuple hands an error back as a value instead of throwing it; a cancelled wait then
        // ends the task quietly.
        auto [ec, signal] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        if (auto r = store->reload(); !r) {
            common::logLine("TLS: SIGHUP recibida; no se pudo recargar, se mantiene el certificado anterior: " +
                            r.error().message);
            // A failed reload must not end the task, or a later SIGHUP with corrected files would
            // go unanswered.
            continue;
        }
        common::logLine("TLS: SIGHUP recibida; certificado recargado de " + store->files().certificate.path +
                        " (vence " + net::utcText(store->certificateExpiry()) + "); las conexiones nuevas lo usan");
    }
}

}  // namespace

void reloadTlsOnHangup(asio::io_context& io, std::shared_ptr<net::TlsContextStore> store) {
    // Constructing the set replaces the SIG_IGN that main installed. A SIGHUP arriving before the
    // task first waits, or during a reload, is queued by the set.
    auto signals = std::make_shared<asio::signal_set>(io, SIGHUP);
    net::spawnSupervised(io.get_executor(), waitForHangups(std::move(signals), std::move(store)), "recarga TLS");
}

}  // namespace app
