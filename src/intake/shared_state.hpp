// Process-wide values of the record intake, fixed once during start-up
// before the first listener task starts and only read afterwards, so the
// receivers read them without locks.
#pragma once

#include <string>

namespace intake {

// The record table's name (made only of a-z, 0-9 and "_"), for the UDP
// receiver; the HTTP receiver has it from its store.
extern std::string tableName;

}  // namespace intake
