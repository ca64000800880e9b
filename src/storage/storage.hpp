// Everything the rest of the service uses from storage: the pool set-up and
// the record table operations.
#pragma once

#include "storage/database.hpp"
#include "storage/dsn.hpp"
#include "storage/record_table.hpp"
