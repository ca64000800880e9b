// What a failed store means, decided from the failure's data alone: a text
// that merely reads like a server's error decides nothing.
#include "storage/retry_policy.hpp"

#include <gtest/gtest.h>

namespace storage {
namespace {

// The number and SQLSTATE go into the text as well as the fields, as in "Error 1213 (40001): x",
// so these cases look alike either way; the makeError case below separates the two.
Outcome serverRefusal(unsigned number, std::string sqlstate) {
    return Outcome{Fault::failed, common::Error{"Error " + std::to_string(number) + " (" + sqlstate + "): x", sqlstate},
                   number};
}

TEST(RetryPolicy, DecidesByNumberSqlstateAndFault) {
    struct Case {
        const char* name;
        Outcome outcome;
        // Two separate answers: both false, as for a missing table, means neither try again nor
        // blame the row. No case expects both true.
        bool retry, refused;
    };
    // The SQLSTATE alone does not settle it: 08S01 is retried with 1047 but refused with 1153, and
    // 23000 is refused with 4025 but not with 1062. The fault matters too: 1213 with 40001 is
    // retried when failed, not when broken, since the statement was already sent.
    const Case cases[] = {
        {"deadlock", serverRefusal(1213, "40001"), true, false},
        {"lock wait timeout", serverRefusal(1205, "HY000"), true, false},
        {"cluster node not ready", serverRefusal(1047, "08S01"), true, false},
        {"any rollback class", serverRefusal(1614, "40000"), true, false},
        {"data too long", serverRefusal(1406, "22001"), false, true},
        {"constraint failed", serverRefusal(4025, "23000"), false, true},
        {"packet too large for the server", serverRefusal(1153, "08S01"), false, true},
        {"table missing", serverRefusal(1146, "42S02"), false, false},
        {"id column out of range: not the row's data", serverRefusal(167, "22003"), false, false},
        {"no next id from the engine", serverRefusal(1467, "HY000"), false, false},
        {"a full counter's duplicate id: not the row's data", serverRefusal(1062, "23000"), false, false},
        {"trigger signal", serverRefusal(1644, "45000"), false, false},
        {"a text that reads like a deadlock decides nothing",
         Outcome{Fault::failed, common::makeError("Error 1213 (40001): Deadlock found")}, false, false},
        {"connection lost with a deadlock's data: sent, never retried",
         Outcome{Fault::broken, common::Error{"invalid connection", "40001"}, 1213}, false, false},
        {"nothing sent", Outcome{Fault::unusable, common::makeError("driver: bad connection")}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(retry::worthRetrying(c.outcome), c.retry);
        EXPECT_EQ(retry::refused(c.outcome), c.refused);
    }
}

}  // namespace
}  // namespace storage
