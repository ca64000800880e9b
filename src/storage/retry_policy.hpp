// What a failed store means, decided from the failure's data (the server's
// error number, its SQLSTATE and whether anything was sent), never from its
// text: whether the rows were refused for their data, whether the same
// transaction is worth running again, and how long to pause before it.
#pragma once

#include <chrono>
#include <random>
#include <string_view>

#include "storage/connection.hpp"

namespace storage::retry {

// Runs of one transaction, the first included.
constexpr int attempts = 3;

// SQLSTATE class 22 (data exception) or 23 (constraint violation): sending
// the same row again can never help.
inline bool refusedForItsData(std::string_view sqlstate) {
    return sqlstate.size() == 5 && sqlstate[0] == '2' && (sqlstate[1] == '2' || sqlstate[1] == '3');
}

// A packet over the server's max_allowed_packet: the row is too large for
// this server, whenever it is sent.
inline bool tooLargeForServer(const Outcome& o) { return o.fault == Fault::failed && o.serverCode == 1153; }

// The table has no ids left. Its id column out of range (167), the engine
// unable to give the next value (1467), or a full counter handing out its
// last value again (1062: the insert never names the id, and the table's
// only unique keys are on it). Not the rows' fault: they are kept, and the
// sender told to try again, until the column is widened.
inline bool outOfIds(const Outcome& o) {
    return o.fault == Fault::failed && (o.serverCode == 167 || o.serverCode == 1467 || o.serverCode == 1062);
}

// The server refused this row for its data (never for want of ids, whose
// SQLSTATEs 22003 and 23000 would otherwise read as the row's fault).
inline bool refused(const Outcome& o) {
    return o.fault == Fault::failed && o.serverCode != 0 && !outOfIds(o) &&
           (refusedForItsData(o.sqlstate()) || tooLargeForServer(o));
}

// Deadlock (1213), lock wait timeout (1205), a cluster node not ready yet
// (1047), and any transaction rollback (SQLSTATE class 40, also a cluster's
// certification conflict): the same transaction may well succeed when run
// again. Only a refusal by the server qualifies; a lost connection does not.
inline bool worthRetrying(const Outcome& o) {
    if (o.fault != Fault::failed || o.serverCode == 0) return false;
    return o.serverCode == 1213 || o.serverCode == 1205 || o.serverCode == 1047 ||
           (o.sqlstate().size() == 5 && o.sqlstate().substr(0, 2) == "40");
}

// The pause before run `attempt` + 1: about 20 ms per run so far, jittered
// so that two transactions that deadlocked each other do not meet again.
inline std::chrono::milliseconds pause(int attempt) {
    thread_local std::minstd_rand random(std::random_device{}());
    int base = 20 * attempt;
    return std::chrono::milliseconds(base / 2 + static_cast<int>(random() % static_cast<unsigned>(base)));
}

}  // namespace storage::retry
