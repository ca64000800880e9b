// How errors from the server and from the network read.
#include <cerrno>

#include <gtest/gtest.h>

#include "storage/mysql_connection.hpp"

namespace storage {
namespace {

// Without an SQL state the brackets are left out as well, so no empty pair appears before the
// colon.
TEST(ServerErrorText, WithAndWithoutSqlState) {
    EXPECT_EQ(serverErrorText(1146, "42S02", "Table 'db.t' doesn't exist"),
              "Error 1146 (42S02): Table 'db.t' doesn't exist");
    EXPECT_EQ(serverErrorText(1040, "", "Too many connections"), "Error 1040: Too many connections");
}

TEST(ServerErrorText, ServerAndClientNumbers) {
    struct Case {
        unsigned code;
        bool server;
    };
    // The values sit on both sides of the borders: 1999 and 3000 belong to the server, 2000 and
    // 2999 to the client. In the upper range 5999 is still a client number and 6000 a server one.
    const Case cases[] = {{1045, true}, {1999, true}, {2000, false}, {2013, false}, {2999, false},
                          {3000, true}, {4025, true}, {5010, false}, {5999, false}, {6000, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(isServerError(c.code), c.server);
    }
}

// The texts are part of the messages a user sees, so the exact wording counts.
TEST(ErrnoText, WordedAsTheNetworkLayer) {
    EXPECT_EQ(errnoText(ECONNREFUSED), "connection refused");
    EXPECT_EQ(errnoText(ENETUNREACH), "network is unreachable");
    EXPECT_EQ(errnoText(EHOSTUNREACH), "no route to host");
    EXPECT_EQ(errnoText(ETIMEDOUT), "connection timed out");
}

}  // namespace
}  // namespace storage
