// Test-side database client on Connector/C.
#include "support/db_client.hpp"

#include <mysql.h>
#include <stdexcept>

namespace testsupport {

DbClient::DbClient(const DbEnv& env, bool asRoot) : conn_(mysql_init(nullptr)) {
    if (!conn_) throw std::runtime_error("mysql_init failed");
    bool ok;
    if (asRoot) {
        // The null host makes the client library use the Unix socket path given here; port 0 and
        // the null password leave those settings unused.
        ok = mysql_real_connect(conn_, nullptr, "root", nullptr, env.name.c_str(), 0, env.rootSocket.c_str(), 0);
    } else {
        ok = mysql_real_connect(conn_, env.host.c_str(), env.user.c_str(), env.password.c_str(), env.name.c_str(),
                                static_cast<unsigned>(std::stoul(env.port)), nullptr, 0);
    }
    if (!ok) {
        // The message lives in the connection handle, so it is copied before the close. The close
        // has to happen here because a throwing constructor never runs the destructor.
        std::string msg = mysql_error(conn_);
        mysql_close(conn_);
        throw std::runtime_error("test db connect: " + msg);
    }
    mysql_set_character_set(conn_, "utf8mb4");
}

DbClient::~DbClient() { mysql_close(conn_); }

void DbClient::exec(const std::string& sql) {
    if (mysql_real_query(conn_, sql.data(), sql.size()) != 0)
        throw std::runtime_error("test db: " + std::string(mysql_error(conn_)) + " in: " + sql);
    // A result set must be taken off the connection before the next statement, or the library
    // rejects it as out of sync.
    if (MYSQL_RES* r = mysql_store_result(conn_)) mysql_free_result(r);
}

std::vector<Row> DbClient::query(const std::string& sql) {
    if (mysql_real_query(conn_, sql.data(), sql.size()) != 0)
        throw std::runtime_error("test db: " + std::string(mysql_error(conn_)) + " in: " + sql);
    std::vector<Row> rows;
    MYSQL_RES* res = mysql_store_result(conn_);
    // Statements that produce no result set, such as an INSERT, give an empty vector.
    if (!res) return rows;
    unsigned n = mysql_num_fields(res);
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
        unsigned long* lengths = mysql_fetch_lengths(res);
        Row out;
        for (unsigned i = 0; i < n; ++i) {
            // A null pointer marks SQL NULL and becomes nullopt; the explicit length keeps values
            // with embedded zero bytes whole.
            if (row[i]) out.emplace_back(std::string(row[i], lengths[i]));
            else
                out.emplace_back(std::nullopt);
        }
        rows.push_back(std::move(out));
    }
    mysql_free_result(res);
    return rows;
}

// No rows, SQL NULL and an empty string all come back as "", so use query() to tell them apart.
std::string DbClient::scalar(const std::string& sql) {
    auto rows = query(sql);
    if (rows.empty() || rows[0].empty() || !rows[0][0]) return "";
    return *rows[0][0];
}

}  // namespace testsupport
