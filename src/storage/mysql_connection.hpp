// Connections to a MySQL or MariaDB server over MariaDB Connector/C: what a
// new connection sends, how statements travel, and how the library's error
// codes become the texts that this service reports. Connector/C's types stay
// inside the .cpp file.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "storage/connection.hpp"
#include "storage/database.hpp"
#include "storage/dsn.hpp"
#include "storage/pool.hpp"

namespace storage {

// Opens connections for `cfg`: resolve the address, connect, authenticate,
// "SET NAMES", session variables.
Connector mysqlConnector(DsnConfig cfg);

// A pool of MySQL connections for `cfg`, its threads set up for the client
// library.
std::unique_ptr<Pool> openMysqlPool(DsnConfig cfg, PoolLimits limits, std::function<PoolTime()> clock = {});

// "Error %d (%s): %s", or "Error %d: %s" when `sqlstate` is empty.
std::string serverErrorText(unsigned code, std::string_view sqlstate, std::string_view message);

// True for error numbers that come from the server rather than the client
// library (whose own numbers are 2000-2999 and 5000-5999).
bool isServerError(unsigned code);

// The reason text for an errno, as the network layer words it
// ("connection refused").
std::string errnoText(int err);

// Values of 22,369,621 bytes or more (a third of the 64 MiB packet limit, for
// a statement with two parameters) travel ahead of the execute command.
constexpr unsigned long maxAllowedPacket = 64ul << 20;
std::size_t longDataThreshold(std::size_t paramCount);

}  // namespace storage
