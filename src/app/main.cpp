// Entry point: reads the command line (no argument: serve), brings the
// service up in its fixed order (settings file, database pool, port text,
// table name, table, UDP receiver, banner, HTTP server, then the optional
// admin listener and the systemd readiness) and serves until a signal starts
// the drain or a listener fails.
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/admin.hpp"
#include "app/cli.hpp"
#include "app/dotenv.hpp"
#include "app/ingress_settings.hpp"
#include "app/lifecycle.hpp"
#include "app/operations_settings.hpp"
#include "app/settings.hpp"
#include "app/systemd_notify.hpp"
#include "app/tls_reload.hpp"
#include "common/output.hpp"
#include "common/process_metrics.hpp"
#include "common/service_metrics.hpp"
#include "intake/dead_letter.hpp"
#include "intake/http_receiver.hpp"
#include "intake/intake_observers.hpp"
#include "intake/metered_store.hpp"
#include "intake/store_queue.hpp"
#include "intake/udp_receiver.hpp"
#include "net/http_listen.hpp"
#include "net/http_server.hpp"
#include "net/io_pool.hpp"
#include "net/tls_context.hpp"
#include "net/token_auth.hpp"
#include "storage/database.hpp"
#include "storage/record_store.hpp"
#include "storage/record_table.hpp"
#include "storage/table_headroom.hpp"

namespace {

// Every HTTP connection holds a descriptor and there is no connection limit,
// so take the whole hard limit instead of the usual soft 1024.
void raiseOpenFileLimit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

// The live gauges whose state belongs to the pool and the listeners. The
// pool outlives every scrape: the drain closes it, never deletes it.
void registerLiveGauges(common::ServiceMetrics& metrics, const std::shared_ptr<net::HttpServer>& server,
                        storage::Pool& pool, storage::TableHeadroom& headroom) {
    const char* poolHelp = "Database pool connections by state.";
    metrics.liveGauge("pool_connections", poolHelp, {{"state", "open"}},
                      [&pool] { return static_cast<double>(pool.stats().open); });
    metrics.liveGauge("pool_connections", poolHelp, {{"state", "in_use"}}, [&pool] {
        auto st = pool.stats();
        return static_cast<double>(st.open - std::min(st.open, st.idle));
    });
    metrics.liveGauge("pool_connections", poolHelp, {{"state", "idle"}},
                      [&pool] { return static_cast<double>(pool.stats().idle); });
    metrics.liveGauge("pool_waiting_callers", "Callers waiting for a database connection.", {},
                      [&pool] { return static_cast<double>(pool.stats().queued); });
    metrics.liveGauge("http_open_connections", "Open connections on the intake port.", {},
                      [server] { return static_cast<double>(server->openConnections()); });
    metrics.liveGauge("table_id_headroom",
                      "Ids left before the record table's id column runs out (read once a minute; 0 once out).", {},
                      [&headroom] { return headroom.value(); });
    metrics.liveGauge("table_id_last", "The record table's id column's last id, which the headroom counts down to.", {},
                      [&headroom] { return headroom.lastId(); });
}

boost::asio::awaitable<std::size_t> noDatagramsWaiting() { co_return 0; }

}  // namespace

int main(int argc, char** argv) {
    const app::CommandLine commandLine = app::parseCommandLine(std::vector<std::string_view>(argv + 1, argv + argc));
    switch (commandLine.command) {
        case app::Command::version:
            common::consoleLine(app::versionText());
            return 0;
        case app::Command::help:
            common::console(app::helpText());
            return 0;
        case app::Command::usageError:
            common::writeAll(2, commandLine.error + "\n");
            return app::usageExitStatus;
        case app::Command::serve:
        case app::Command::check:
            break;
    }
    const bool checkOnly = commandLine.command == app::Command::check;
    if (!checkOnly) raiseOpenFileLimit();
    storage::initClientLibrary();

    if (!app::loadDotenv(".env")) {
        common::logLine("Advertencia: No se pudo cargar el archivo .env, usando valores por defecto");
    }

    // With TLS, SIGHUP asks for a reload, and a renewal hook may send it
    // while the service is still starting (waiting for its database, say):
    // it must not end the process. The files are read below anyway, and the
    // reload waiter takes SIGHUP over as soon as there is an io_context.
    if (!checkOnly && !app::readSetting(app::tlsCertFileSetting).empty()) std::signal(SIGHUP, SIG_IGN);

    storage::DbSettings dbSettings;
    dbSettings.host = app::readSetting(app::dbHostSetting);
    dbSettings.port = app::readSetting(app::dbPortSetting);
    dbSettings.user = app::readSetting(app::dbUserSetting);
    dbSettings.password = app::readSetting(app::dbPasswordSetting);
    dbSettings.name = app::readSetting(app::dbNameSetting);
    // Owned here for the life of the process and passed to whatever needs
    // it. The drain closes it; it is never deleted while the process serves,
    // since scrapes, readiness checks and stores may still reach it then.
    std::unique_ptr<storage::Pool> pool;
    if (auto r = storage::initDB(dbSettings, pool); !r) {
        common::fatal("Error al conectar con la base de datos:" + r.error().message);
    }

    auto operations = app::readOperationsSettings();
    if (!operations) common::fatal("Error en la configuración: " + operations.error().message);
    auto ingress = app::readIngressSettings();
    if (!ingress) common::fatal("Error en la configuración: " + ingress.error().message);
    std::shared_ptr<net::TlsContextStore> tls;
    if (ingress->tls) {
        auto loaded = net::TlsContextStore::load(*ingress->tls);
        if (!loaded) common::fatal("Error en la configuración: " + loaded.error().message);
        tls = *loaded;
    }

    const std::string serverPort = app::readSetting(app::serverPortSetting);
    const std::string tableName = storage::sanitizeTableName("flespi_" + serverPort);
    storage::TableHeadroom headroom(*pool, tableName);
    storage::RecordStore store(*pool, tableName, &headroom, intake::sameRecordJson);

    if (auto r = storage::createTableIfNotExists(*pool, store.tableName()); !r) {
        common::fatal("Error creando/verificando la tabla al iniciar:" + r.error().message);
    }

    common::MetricsRegistry registry;
    common::ServiceMetrics metrics(registry);
    common::registerProcessMetrics(registry);
    pool->onWait([&metrics](double seconds) { metrics.poolWaitSeconds.observe(seconds); });
    intake::MeteredStore meteredStore(store, metrics);

    // Opened now so that a path that cannot be written stops the start, not
    // the first refused row.
    std::unique_ptr<intake::DeadLetterFile> deadLetters;
    if (!operations->deadLetterFile.empty() && checkOnly) {
        // Not created by a check: run as another user (root, say), it would
        // leave a file the service's own user then cannot open.
        if (auto r = intake::DeadLetterFile::checkWritable(operations->deadLetterFile); !r)
            common::fatal("Error abriendo el archivo de rechazos: " + r.error().message);
    } else if (!operations->deadLetterFile.empty()) {
        auto file = intake::DeadLetterFile::open(operations->deadLetterFile, operations->deadLetterMaxBytes,
                                                 &metrics.deadLetterDropped);
        if (!file) common::fatal("Error abriendo el archivo de rechazos: " + file.error().message);
        deadLetters = std::move(*file);
    }

    const intake::IntakeObservers observers{&metrics, deadLetters.get()};
    // Concurrent requests and waiting datagrams share transactions (group commit).
    intake::StoreQueue storeQueue(meteredStore);
    intake::HttpReceiver receiver(storeQueue, observers);

    // Read now, so that the gauge has a value from the first scrape and an
    // operator hears of a table close to its last id at start-up.
    auto ids = headroom.refreshBlocking();
    if (ids && (ids->left == 0 || ids->low())) {
        const std::string text = "la tabla " + store.tableName() + " tiene " + std::to_string(ids->left) +
                                 " ids libres de " + std::to_string(ids->last) +
                                 "; amplíe su columna id con: " + storage::widenIdStatement(store.tableName());
        if (checkOnly && ids->left == 0) common::fatal("Comprobación fallida: " + text);
        common::logLine("Advertencia: " + text);
    }
    if (checkOnly) {
        if (!ids)
            common::fatal("Error leyendo el siguiente id de la tabla " + store.tableName() + ": " +
                          ids.error().message);
        common::consoleLine("Comprobación: base de datos " + dbSettings.name + " en " + dbSettings.host + ":" +
                            dbSettings.port + " como " + dbSettings.user + ", tabla " + store.tableName() + " (" +
                            std::to_string(ids->left) + " ids libres)");
        if (!operations->deadLetterFile.empty())
            common::consoleLine("Comprobación: archivo de rechazos " + operations->deadLetterFile);
        if (!operations->adminPort.empty()) {
            // What the start would refuse, found without opening anything:
            // the texts, and the intake port's own number.
            auto admin = net::checkListenSettings(operations->adminPort, operations->adminAddr);
            auto intake = net::resolveListenPort(serverPort);
            if (admin && intake && *admin == *intake && *admin != 0)
                admin = common::makeError("listen tcp :" + std::to_string(*admin) + ": bind: address already in use");
            if (!admin) common::fatal("Error al iniciar el puerto de administración: " + admin.error().message);
            common::consoleLine("Comprobación: puerto de administración " + operations->adminAddr + ":" +
                                operations->adminPort + " (no se abre en la comprobación)");
        }
        if (tls)
            common::consoleLine("Comprobación: TLS con " + tls->files().certificate.path + " (vence " +
                                net::utcText(tls->certificateExpiry()) + ")" +
                                (tls->requiresClientCertificate()
                                     ? ", certificado de cliente exigido (CA " + tls->files().clientCa.path + ")"
                                     : std::string()));
        if (!ingress->tokens.empty())
            common::consoleLine("Comprobación: " + std::to_string(ingress->tokens.size()) +
                                " token(s) de acceso con formato válido");
        if (ingress->allowedSources)
            common::consoleLine("Comprobación: lista de orígenes permitidos con " +
                                std::to_string(ingress->allowedSources->size()) + " entrada(s)");
        if (!ingress->udpEnabled) common::consoleLine("Comprobación: UDP desactivado");
        common::consoleLine("Comprobación correcta");
        pool->close();
        return 0;
    }

    // One io_context per core, each run by a thread of its own (see
    // IoContextPool). The UDP receiver lives on the last one, whose thread
    // starts before the banner so that it binds and serves while the HTTP
    // listener is still being set up; the listener lives on the first, run
    // by this thread. HTTP connections are dealt out to all of them in turn.
    net::IoContextPool contexts(std::max(1u, std::thread::hardware_concurrency()));
    if (tls) app::reloadTlsOnHangup(contexts.at(0), tls);
    intake::UdpStoreQueue::Options udpOptions;
    udpOptions.observers = observers;
    // Switched off, no socket is opened and nothing of UDP is printed or stored.
    std::optional<intake::UdpReceiver> udp;
    if (ingress->udpEnabled) {
        udp.emplace(contexts.at(contexts.size() - 1), serverPort, storeQueue, udpOptions);
        metrics.liveGauge("udp_backlog_bytes", "Bytes of UDP datagrams waiting to be stored, against the bound.", {},
                          [&udp] { return static_cast<double>(udp->backlogBytes()); });
        if (ingress->allowedSources) udp->restrictSources(ingress->allowedSources, &metrics.sourceRefusals.udp);
        udp->start();
    }
    contexts.startThreads();

    common::console("Servidor HTTP/TCP escuchando en el puerto " + serverPort + "...\n");
    if (udp) common::console("Servidor UDP escuchando en el puerto " + serverPort + "...\n");
    common::consoleLine("Endpoints HTTP disponibles:");
    common::consoleLine("  - / (handler general)");
    common::consoleLine("  - /tarvelo");

    net::HttpServerOptions intakeOptions;
    intakeOptions.replyCounter = &metrics.httpRequests;
    intakeOptions.bodyBytesCounter = &metrics.receivedBytes.http;
    intakeOptions.decodeContent = true;
    intakeOptions.allowedSources = ingress->allowedSources;
    intakeOptions.sourceRefusals = &metrics.sourceRefusals.http;
    intakeOptions.tls = tls;
    intakeOptions.tlsHandshakeFailures = &metrics.tlsHandshakeFailures;
    if (!ingress->tokens.empty()) intakeOptions.tokens = std::make_shared<const net::TokenSet>(ingress->tokens);
    intakeOptions.authRefusals = &metrics.authRefusals;
    ingress->tokens.clear();  // the digests are all that is kept
    if (tls) {
        metrics.liveGauge("tls_certificate_expiry_timestamp_seconds",
                          "When the intake port's TLS certificate expires (notAfter), in seconds since the epoch.", {},
                          [tls] { return tls->certificateExpiry(); });
        common::logLine("TLS: certificado " + tls->files().certificate.path + " (vence " +
                        net::utcText(tls->certificateExpiry()) + ")" +
                        (tls->requiresClientCertificate() ? "; se exige certificado de cliente" : ""));
    }
    auto server = net::startHttpServer(
        contexts.at(0), serverPort, [&receiver](net::HttpRequest& r) { return receiver.tarvelo(r); }, intakeOptions,
        [](const common::Error& e) { common::fatal(e.message); },
        [&contexts]() -> boost::asio::io_context& { return contexts.next(); });
    if (!server) common::fatal(server.error().message);
    registerLiveGauges(metrics, *server, *pool, headroom);

    app::Lifecycle lifecycle(contexts.at(0), operations->shutdownTimeout,
                             app::DrainHooks{
                                 .intake = *server,
                                 .others = {},
                                 .stopReceivingUdp =
                                     [&udp] {
                                         if (udp) udp->stopReceiving();
                                     },
                                 .awaitUdpDrained =
                                     [&udp](app::DrainHooks::Deadline deadline) {
                                         return udp ? udp->awaitDrained(deadline) : noDatagramsWaiting();
                                     },
                                 .closePool = [&pool] { pool->close(); },
                                 .onDrainStart =
                                     [timeout = operations->shutdownTimeout] {
                                         // systemd's own stop timeout must not cut a drain the
                                         // settings allow (the datagrams still waiting would be
                                         // lost): ask for the drain and the close after it.
                                         app::notifySystemd("STOPPING=1\nEXTEND_TIMEOUT_USEC=" +
                                                            std::to_string(app::stopTimeoutFor(timeout).count()));
                                     },
                                 .exit = {},
                             });

    const auto watchdog = app::watchdogPeriod();
    std::vector<boost::asio::io_context*> loops;
    for (std::size_t i = 0; i < contexts.size(); ++i) loops.push_back(&contexts.at(i));
    app::LoopHeartbeat heartbeat(
        loops, watchdog ? std::chrono::duration_cast<std::chrono::milliseconds>(*watchdog) : std::chrono::seconds(1),
        [watchdog] {
            if (watchdog) app::notifySystemd("WATCHDOG=1");
        });
    heartbeat.start();

    std::shared_ptr<net::HttpServer> admin;
    if (!operations->adminPort.empty()) {
        app::AdminChecks checks;
        checks.metrics = &registry;
        checks.loopsAlive = [&heartbeat] { return heartbeat.allAlive(); };
        checks.draining = [&lifecycle] { return lifecycle.draining(); };
        checks.databaseReady = app::poolReadiness(*pool, headroom, std::chrono::seconds(1));
        checks.ready = &registry.gauge(common::prefixed("ready"),
                                       "1 when /readyz answers 200 (the database answers, the table has ids "
                                       "and no drain has started), else 0; checked at each scrape.");
        auto started =
            app::startAdminServer(contexts.at(0), operations->adminAddr, operations->adminPort, std::move(checks),
                                  [](const common::Error& e) { common::fatal(e.message); });
        if (!started) common::fatal("Error al iniciar el puerto de administración: " + started.error().message);
        admin = *started;
    }
    lifecycle.start();

    // The UDP socket is bound by the first step of its task on the last
    // io_context; a handler posted there after it runs only once that step
    // is done, so READY=1 means both listeners are bound.
    boost::asio::post(contexts.at(contexts.size() - 1), [] { app::notifySystemd("READY=1"); });

    contexts.runFirst();  // returns only if every io_context is stopped, which nothing requests
    return 0;
}
