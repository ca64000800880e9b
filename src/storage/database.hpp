// The process-wide connection pool `db`: opened and verified once at start-up
// by initDB, then shared by every task that touches the database.
#pragma once

#include "common/error.hpp"
#include "storage/dsn.hpp"
#include "storage/pool.hpp"

namespace storage {

// Initialises the client library once (main calls it before any thread
// starts); later calls do nothing.
void initClientLibrary();

// Builds the connection string from `settings`, reads it back, opens the
// pool (stored in db() before it is verified), verifies it with a ping on a
// first connection (one attempt), fixes its limits (25 open, 25 idle, five
// minutes of lifetime) and reports success on standard output.
[[nodiscard]] common::Result<void> initDB(const DbSettings& settings);

// The pool that initDB opened. Only valid after initDB got as far as opening
// it; written once, before any concurrent task, and read without a lock.
Pool& db();

// Closes the pool: every open connection gets the quit command.
void closeDb();

}  // namespace storage
