// A minimal blocking MariaDB client for test assertions: run a statement,
// read rows as text. Independent of the service's own storage code so that
// tests check the database through a second, plain path.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/service.hpp"

struct st_mysql;

namespace testsupport {

using Row = std::vector<std::optional<std::string>>;

class DbClient {
public:
    // Connects as the sandbox's service user over TCP, or as root over the
    // sandbox's socket when `asRoot` is set. Throws on failure.
    explicit DbClient(const DbEnv& env, bool asRoot = false);
    ~DbClient();
    DbClient(const DbClient&) = delete;
    DbClient& operator=(const DbClient&) = delete;

    // Runs `sql`; throws with the server's message on failure.
    void exec(const std::string& sql);
    std::vector<Row> query(const std::string& sql);
    // The first column of the first row, or "" when there is none.
    std::string scalar(const std::string& sql);

private:
    st_mysql* conn_;
};

}  // namespace testsupport
