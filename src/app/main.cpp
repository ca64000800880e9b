// Entry point: brings the service up in its fixed order (settings file,
// database pool, port text, table name, table, UDP receiver, banner, HTTP
// server) and then serves until a listener fails. Reads no command line and
// installs no signal handlers: an outside stop ends the process the default way.
#include <boost/asio/io_context.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "app/dotenv.hpp"
#include "app/settings.hpp"
#include "common/output.hpp"
#include "intake/http_receiver.hpp"
#include "intake/udp_receiver.hpp"
#include "net/http_server.hpp"
#include "net/io_pool.hpp"
#include "storage/database.hpp"
#include "storage/record_store.hpp"
#include "storage/record_table.hpp"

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

}  // namespace

int main() {
    raiseOpenFileLimit();
    storage::initClientLibrary();

    if (!app::loadDotenv(".env")) {
        common::logLine("Advertencia: No se pudo cargar el archivo .env, usando valores por defecto");
    }

    storage::DbSettings dbSettings;
    dbSettings.host = app::readSetting(app::dbHostSetting);
    dbSettings.port = app::readSetting(app::dbPortSetting);
    dbSettings.user = app::readSetting(app::dbUserSetting);
    dbSettings.password = app::readSetting(app::dbPasswordSetting);
    dbSettings.name = app::readSetting(app::dbNameSetting);
    if (auto r = storage::initDB(dbSettings); !r) {
        common::fatal("Error al conectar con la base de datos:" + r.error().message);
    }

    const std::string serverPort = app::readSetting(app::serverPortSetting);
    storage::RecordStore store(storage::db(), storage::sanitizeTableName("flespi_" + serverPort));

    if (auto r = storage::createTableIfNotExists(store.tableName()); !r) {
        common::fatal("Error creando/verificando la tabla al iniciar:" + r.error().message);
    }
    intake::HttpReceiver receiver(store);

    // One io_context per core, each run by a thread of its own (see
    // IoContextPool). The UDP receiver lives on the last one, whose thread
    // starts before the banner so that it binds and serves while the HTTP
    // listener is still being set up; the listener lives on the first, run
    // by this thread. HTTP connections are dealt out to all of them in turn.
    net::IoContextPool contexts(std::max(1u, std::thread::hardware_concurrency()));
    intake::UdpReceiver udp(contexts.at(contexts.size() - 1), serverPort, store);
    udp.start();
    contexts.startThreads();

    common::console("Servidor HTTP/TCP escuchando en el puerto " + serverPort + "...\n");
    common::console("Servidor UDP escuchando en el puerto " + serverPort + "...\n");
    common::consoleLine("Endpoints HTTP disponibles:");
    common::consoleLine("  - / (handler general)");
    common::consoleLine("  - /tarvelo");

    auto server = net::startHttpServer(
        contexts.at(0), serverPort, [&receiver](net::HttpRequest& r) { return receiver.tarvelo(r); },
        net::HttpServerOptions{},
        [](const common::Error& e) { common::fatal(e.message); },
        [&contexts]() -> boost::asio::io_context& { return contexts.next(); });
    if (!server) common::fatal(server.error().message);

    contexts.runFirst();  // returns only if the server were shut down, which nothing requests
    return 0;
}
