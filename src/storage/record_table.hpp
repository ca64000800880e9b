// The record table: its name rule, its definition and the statements that
// the service runs on it, through the pool main passes in. Creation runs on
// the pool's threads; the inserts of the receivers go through RecordStore
// (record_store.hpp).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "storage/pool.hpp"

namespace storage {

// Replaces every run of characters outside [a-zA-Z0-9_] by "_", puts "t_"
// in front of a leading digit and lower-cases the result.
std::string sanitizeTableName(std::string_view name);

// The statement texts with the table name filled in.
std::string createTableStatement(std::string_view tableName);
std::string insertStatement(std::string_view tableName);
// One insert of `rows` records: "INSERT INTO <table> (ident, json_data) VALUES (?, ?), (?, ?), ...".
std::string insertRowsStatement(std::string_view tableName, std::size_t rows);

// The texts with "%s" still in place (391 and 70 bytes).
extern const std::string_view createTableTemplate;
extern const std::string_view insertTemplate;

// Creates the table unless it exists. Blocking: start-up calls it on the
// main thread. Prints "Tabla %s verificada/creada correctamente".
[[nodiscard]] common::Result<void> createTableIfNotExists(Pool& db, const std::string& tableName);

// Stores one record through the non-blocking insert on the awaiting
// coroutine's io_context (tests and benchmarks; the receivers use
// RecordStore). Prints
// "Datos insertados correctamente en la tabla %s" on success; on failure the
// error reads "error al insertar datos en %s: %v" and its code holds the
// server's SQLSTATE when the server refused the row.
boost::asio::awaitable<common::Result<void>> insertData(Pool& db, const std::string& tableName, std::string ident,
                                                        std::string jsonData);

// The same, blocking the calling thread (tests, benchmarks). Never call it
// from a pool thread.
[[nodiscard]] common::Result<void> insertDataBlocking(Pool& db, const std::string& tableName, std::string ident,
                                                      std::string jsonData);

}  // namespace storage
