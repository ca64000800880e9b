// initDB and the process-wide pool: the connection string is read back here,
// the pool opened with the service's limits and verified by one ping.
#include "storage/database.hpp"

#include "common/limits.hpp"
#include "common/output.hpp"
#include "storage/mysql_connection.hpp"

#include <cassert>

namespace storage {

namespace {

// Never deleted unless closeDb() is called: the service has no shutdown
// path, and a pool destroyed at exit would wait for its workers, which may
// be blocked on an unresponsive server.
Pool* processPool = nullptr;

}  // namespace

common::Result<void> initDB(const DbSettings& settings) {
    std::string dsn = buildDsn(settings);
    auto cfg = parseDsn(dsn);
    if (!cfg) return cfg.error();
    // The pool's limits are fixed from the start: its threads are sized by
    // them. Only the one verification runs before they would matter.
    PoolLimits limits;
    limits.maxOpen = common::limits::poolMaxOpen;
    limits.maxIdle = common::limits::poolMaxIdle;
    limits.lifetime = common::limits::poolConnectionLifetime;
    processPool = openMysqlPool(std::move(*cfg), limits).release();
    if (auto r = processPool->ping(); !r) return r.error();
    common::console("Conexión a la base de datos establecida correctamente\n");
    return {};
}

Pool& db() {
    assert(processPool != nullptr);
    return *processPool;
}

void closeDb() {
    delete processPool;
    processPool = nullptr;
}

}  // namespace storage
