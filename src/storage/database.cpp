// initDB: the connection string is read back here, the pool opened with the
// service's limits and verified by one ping.
#include "storage/database.hpp"

#include "common/limits.hpp"
#include "common/output.hpp"
#include "storage/mysql_connection.hpp"

namespace storage {

common::Result<void> initDB(const DbSettings& settings, std::unique_ptr<Pool>& db) {
    std::string dsn = buildDsn(settings);
    auto cfg = parseDsn(dsn);
    if (!cfg) return cfg.error();
    // The pool's limits are fixed from the start: its threads are sized by
    // them. Only the one verification runs before they would matter.
    PoolLimits limits;
    limits.maxOpen = common::limits::poolMaxOpen;
    limits.maxIdle = common::limits::poolMaxIdle;
    limits.lifetime = common::limits::poolConnectionLifetime;
    db = openMysqlPool(std::move(*cfg), limits);
    if (auto r = db->ping(); !r) return r.error();
    common::console("Conexión a la base de datos establecida correctamente\n");
    return {};
}

}  // namespace storage
