// initDB: the connection pool opened and verified once at start-up. main
// owns the pool it gives back and passes it to everything that touches the
// database; nothing else keeps one.
#pragma once

#include <memory>

#include "common/error.hpp"
#include "storage/dsn.hpp"
#include "storage/pool.hpp"

namespace storage {

// Initialises the client library once (main calls it before any thread
// starts); later calls do nothing.
void initClientLibrary();

// Builds the connection string from `settings`, reads it back, opens the
// pool (stored in `db` before it is verified, so that a failed verification
// still leaves the caller the pool to close), verifies it with a ping on a
// first connection (one attempt), fixes its limits (25 open, 25 idle, five
// minutes of lifetime) and reports success on standard output.
[[nodiscard]] common::Result<void> initDB(const DbSettings& settings, std::unique_ptr<Pool>& db);

}  // namespace storage
