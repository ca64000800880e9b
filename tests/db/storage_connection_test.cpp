// What a new connection does, as the server sees it, and how failures to
// connect read: handshake, session set-up, authentication methods, the
// connection string's effect on what reaches the server, and network errors.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <dirent.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "support/service.hpp"
#include "storage/database.hpp"
#include "storage/record_table.hpp"
#include "storage_db_support.hpp"

namespace storagetest {
namespace {

using storage::DbSettings;

// Reads the probe table back through the root session, so the values come from the connection
// under test but the reading does not depend on it. A NULL value turns into the text "NULL", which
// keeps it apart from an empty string such as the cipher without TLS.
std::map<std::string, std::string> readProbe(const std::string& table) {
    std::map<std::string, std::string> out;
    for (auto& row : root().query("SELECT k, v FROM " + env().name + "." + table))
        out[row[0].value_or("")] = row[1].value_or("NULL");
    return out;
}

// The server evaluates these expressions inside the inserting session, so one statement on one
// connection records its whole state. IFNULL stores the text 'NULL' when no database is selected.
// The text starts with a space because it is appended directly to the column list.
const char* const probeInsert =
    " VALUES ('id', CONNECTION_ID()), ('collation', @@collation_connection),"
    " ('client', @@character_set_client), ('db', IFNULL(DATABASE(), 'NULL')),"
    " ('ssl', (SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS WHERE VARIABLE_NAME = 'Ssl_cipher')),"
    " ('autocommit', @@autocommit)";

class ConnectionTest : public ::testing::Test {
protected:
    // REQUIRE_DB returns from here when no database is configured, which leaves probe_ empty.
    // GoogleTest then skips the test body but still runs TearDown.
    void SetUp() override {
        REQUIRE_DB();
        probe_ = unique("st_probe");
        // The name holds only the prefix and the process id, and the system reuses ids, so an
        // interrupted earlier run may have left a table of the same name.
        root().exec("DROP TABLE IF EXISTS " + env().name + "." + probe_);
        root().exec("CREATE TABLE " + env().name + "." + probe_ + " (k VARCHAR(64), v TEXT)");
    }
    void TearDown() override {
        // An empty name means SetUp skipped before creating anything; without this check root()
        // would try to reach a server that is not configured.
        if (!probe_.empty()) root().exec("DROP TABLE IF EXISTS " + env().name + "." + probe_);
    }
    std::string probe_;
};

// The insert names the table without its database, so it succeeds only if the session already has
// the test database selected.
TEST_F(ConnectionTest, SessionAsTheServerSeesIt) {
    auto pool = poolFor(settings());
    ASSERT_TRUE(pool->exec("INSERT INTO " + probe_ + " (k, v)" + probeInsert));
    auto p = readProbe(probe_);
    EXPECT_EQ(p["collation"], "utf8mb4_general_ci");
    EXPECT_EQ(p["client"], "utf8mb4");
    EXPECT_EQ(p["db"], env().name) << "the database is selected in the handshake";
    EXPECT_EQ(p["ssl"], "") << "no TLS";
    EXPECT_EQ(p["autocommit"], "1") << "the server's default is left alone";
}

TEST_F(ConnectionTest, HandshakeCarriesCollation45WithoutSetNames) {
    auto cfg = storage::parseDsn(storage::buildDsn(settings()));
    ASSERT_TRUE(cfg);
    // With no charset left in the configuration, no SET NAMES can set the collation afterwards, so
    // the value read back must come from the handshake itself. Collation id 45 is
    // utf8mb4_general_ci.
    cfg->charsets.clear();
    auto pool = storage::openMysqlPool(*cfg, {});
    ASSERT_TRUE(pool->exec("INSERT INTO " + probe_ + " (k, v)" + probeInsert));
    EXPECT_EQ(readProbe(probe_)["collation"], "utf8mb4_general_ci");
}

TEST_F(ConnectionTest, EmptyDatabaseNameSelectsNone) {
    DbSettings s = settings();
    s.name = "";
    auto pool = poolFor(s);
    // The table needs its database in front here, since a session without a default database
    // cannot resolve a bare name.
    ASSERT_TRUE(pool->exec("INSERT INTO " + env().name + "." + probe_ + " (k, v)" + probeInsert));
    EXPECT_EQ(readProbe(probe_)["db"], "NULL");
}

// Strips spaces, line breaks and semicolons from the end, but only spaces and line breaks from the
// start: "\nSELECT 1;\n" becomes "SELECT 1". The text must hold at least one other character,
// because otherwise the search gives npos and substr throws.
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == ';')) s.pop_back();
    std::size_t start = s.find_first_not_of(" \n");
    return s.substr(start);
}

// Every command of a connection's life, from the server's general log.
TEST_F(ConnectionTest, CommandsSentOnTheWire) {
    // Thread ids start again with every server start, and the log table
    // outlives it: a reused data directory holds old lines under this id.
    root().exec("TRUNCATE TABLE mysql.general_log");
    // The log goes to a table so that a query can read it. The destination is set before logging
    // starts, and both come before the pool connects, or the Connect line would be missing.
    root().exec("SET GLOBAL log_output = 'TABLE'");
    root().exec("SET GLOBAL general_log = 1");
    std::string table = unique("st_wire");
    std::vector<testsupport::Row> log;
    std::string id;
    {
        // The statements run one after another, so the pool can serve them all with one
        // connection, and the single thread id stored in the probe table finds every line. exec
        // sends plain text, while execPrepared shows up as Prepare, Execute and Close stmt.
        auto pool = poolFor(settings());
        ASSERT_TRUE(pool->exec("INSERT INTO " + probe_ + " (k, v)" + probeInsert));
        ASSERT_TRUE(pool->exec(storage::createTableStatement(table)));
        ASSERT_TRUE(pool->execPrepared(storage::insertStatement(table), {"dev-1", "{\"a\":1}"}));
        id = readProbe(probe_)["id"];
    }  // closing the pool sends the quit command
    // The server writes the Quit line on its own time after the client has closed, so the log is
    // read again until that line is the last one, for at most the five seconds that are the
    // default of eventually.
    ASSERT_TRUE(eventually([&] {
        log = root().query("SELECT command_type, argument FROM mysql.general_log WHERE thread_id = " + id);
        return !log.empty() && log.back()[0] == "Quit";
    }));
    root().exec("SET GLOBAL general_log = 0");
    root().exec("DROP TABLE IF EXISTS " + env().name + "." + table);

    std::vector<std::pair<std::string, std::string>> seen;
    for (auto& row : log) seen.emplace_back(row[0].value_or(""), row[1].value_or(""));
    // One Connect, two set-up queries, the probe insert, the table creation, three lines for the
    // prepared insert and one Quit: 1 + 2 + 1 + 1 + 3 + 1 = 9. The check is fatal because the
    // lines below index up to seen[8].
    ASSERT_EQ(seen.size(), 9u);
    EXPECT_EQ(seen[0].first, "Connect");
    EXPECT_NE(seen[0].second.find(" on " + env().name + " using TCP/IP"), std::string::npos) << seen[0].second;
    EXPECT_EQ(seen[1], std::make_pair(std::string("Query"), std::string("SET NAMES utf8mb4")));
    // The packet limit the batches are cut to, and the server's name for
    // itself (the commit check's), read once per connection.
    EXPECT_EQ(seen[2], std::make_pair(std::string("Query"),
                                      std::string("SELECT @@max_allowed_packet, CONCAT(@@hostname, ':', @@port)")));
    EXPECT_EQ(seen[3].first, "Query");
    // The log trims white space and the final semicolon; the exact bytes
    // are checked by the unit tests of the statement texts.
    EXPECT_EQ(seen[4], std::make_pair(std::string("Query"), trimmed(storage::createTableStatement(table))));
    EXPECT_EQ(seen[5], std::make_pair(std::string("Prepare"), trimmed(storage::insertStatement(table))));
    EXPECT_EQ(seen[6].first, "Execute");
    // The log shows the statement with its parameters filled in. The comparison stops at the
    // opening brace, so it does not depend on how the log escapes the quotes inside the JSON.
    EXPECT_NE(seen[6].second.find("VALUES ('dev-1', '{"), std::string::npos) << seen[6].second;
    EXPECT_EQ(seen[7].first, "Close stmt");
    EXPECT_EQ(seen[8].first, "Quit");
}

// Sockets of this process connected to the sandbox's port, one descriptor
// for each (a connection also holds a duplicate of its own).
std::vector<int> socketsToServer() {
    std::vector<int> fds;
    // Duplicated descriptors share one inode. If 7 and 9 are the same socket, whichever is read
    // first is kept and the other is dropped.
    std::set<ino_t> seen;
    int port = std::stoi(env().port);
    DIR* dir = ::opendir("/proc/self/fd");
    while (dirent* e = ::readdir(dir)) {
        int fd = std::atoi(e->d_name);
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        struct stat st {};
        // The entries "." and ".." become 0 through atoi and fall out with the standard streams.
        // getpeername fails for files, for the directory being read and for sockets that are not
        // connected, so those drop out too.
        if (fd <= 2 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || ::fstat(fd, &st) != 0)
            continue;
        if (peer.ss_family == AF_INET && ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port) == port &&
            seen.insert(st.st_ino).second)
            fds.push_back(fd);
    }
    ::closedir(dir);
    return fds;
}

TEST_F(ConnectionTest, TcpKeepAliveIsOn) {
    // Sockets already open to the server at this point, such as one held by an administration
    // session, must not be counted as the pool's.
    auto before = socketsToServer();
    auto pool = poolFor(settings());
    ASSERT_TRUE(pool->ping());
    auto after = socketsToServer();
    int checked = 0;
    for (int fd : after) {
        if (std::find(before.begin(), before.end(), fd) != before.end()) continue;
        int on = 0, idle = 0;
        socklen_t len = sizeof on;
        ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len), 0);
        // getsockopt overwrites the length with the size it returned, so it is set again before
        // the next call.
        len = sizeof idle;
        ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len), 0);
        EXPECT_EQ(on, 1);
        // The unit is seconds. Linux starts from 7200 unless told otherwise, so 15 shows that the
        // option was set on this socket.
        EXPECT_EQ(idle, 15);
        ++checked;
    }
    // Without this count the test would pass when no new socket was found and the loop checked
    // nothing.
    EXPECT_EQ(checked, 1);
}

// The client library closes its socket by itself when its connection
// fails, and the kernel gives that number to the next socket opened. The
// failed connection, going away later, must leave the next one's
// non-blocking statements their readiness.
TEST_F(ConnectionTest, AFailedConnectionGoingAwayLeavesTheNextOneItsSocket) {
    auto cfg = storage::parseDsn(storage::buildDsn(settings()));
    ASSERT_TRUE(cfg);
    // Calling the connector gives a single connection outside any pool, so the test decides when
    // each one is destroyed.
    auto connect = storage::mysqlConnector(std::move(*cfg));
    // Both connections wait on this one io_context, so a descriptor number still held by the first
    // and reused by the second would meet in the same reactor.
    boost::asio::io_context ioc;
    const std::string insert = "INSERT INTO " + probe_ + " (k, v) VALUES (?, ?)";
    // One non-blocking insert run on this thread's io_context; nullopt when
    // it did not end within a bound.
    auto insertWithoutBlocking = [&](storage::Connection& conn, std::string key) {
        std::optional<storage::Outcome> got;
        const std::vector<std::string> params{std::move(key), "1"};
        boost::asio::post(ioc, [&] {
            // A false return means the statement was not started, so the callback cannot be relied
            // on to fill the result; it is set here instead, which keeps "not supported" apart
            // from "timed out".
            if (!conn.startExecPrepared(ioc.get_executor(), insert, params,
                                        [&](storage::Outcome o) { got = std::move(o); }))
                got = storage::Outcome{storage::Fault::failed, common::makeError("no non-blocking form")};
        });
        // A run that ended for lack of work leaves the io_context stopped, and the next run would
        // return at once without handling the posted insert.
        ioc.restart();
        // Returns early once no work is left. After five seconds it gives up and the result stays
        // empty.
        ioc.run_for(std::chrono::seconds(5));
        return got;
    };

    auto failed = connect();
    ASSERT_TRUE(failed) << failed.error().message;
    // The first connection runs a non-blocking insert while healthy, so it has already waited on
    // its socket through the io_context before it is killed.
    auto first = insertWithoutBlocking(**failed, "failed");
    ASSERT_TRUE(first && first->ok()) << (first ? first->error.message : "no end");
    std::optional<std::string> id;
    ASSERT_TRUE((*failed)->queryValue("SELECT CONNECTION_ID()", id).ok());
    root().exec("KILL CONNECTION " + id.value_or("0"));
    // The first reply may be the server's farewell; a later one meets the
    // closed socket, and the library closes its end.
    for (int i = 0; i < 3; ++i) (void)(*failed)->ping();

    // Opened only after the pings have made the library close the dead socket, so that the new
    // connection can be given the freed number.
    auto next = connect();
    ASSERT_TRUE(next) << next.error().message;
    // Proves that the new connection works while the failed one still exists. A failure after the
    // reset can then be put down to the reset.
    auto before = insertWithoutBlocking(**next, "before");
    ASSERT_TRUE(before && before->ok()) << (before ? before->error.message : "no end");
    (*failed).reset();  // the failed connection goes away
    auto after = insertWithoutBlocking(**next, "after");
    ASSERT_TRUE(after.has_value()) << "the statement waited for a readiness that never came";
    EXPECT_TRUE(after->ok()) << after->error.message;
}

TEST_F(ConnectionTest, MultipleStatementsAreRefused) {
    auto pool = poolFor(settings());
    auto r = pool->exec("SELECT 1; SELECT 2");
    ASSERT_FALSE(r);
    // rfind with position 0 matches only at the very start, so this checks a prefix and leaves the
    // rest of the server's wording open.
    EXPECT_EQ(r.error().message.rfind("Error 1064 (42000): ", 0), 0u) << r.error().message;
    EXPECT_EQ(r.error().code, "42000");
    EXPECT_TRUE(pool->ping()) << "a refused statement leaves the connection usable";
    EXPECT_EQ(pool->stats().open, 1u);
}

class AuthTest : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_DB(); }
    // After a skip the list is empty, so nothing here touches the server.
    void TearDown() override {
        for (auto& u : users_) dropUser(u);
    }
    // The name is recorded before the account exists, so TearDown also cleans up when creation
    // fails halfway; dropUser accepts accounts that are absent. Within one test each prefix must
    // differ, since the process id is the same.
    std::string user(const std::string& prefix) {
        users_.push_back(unique(prefix));
        return users_.back();
    }
    // The pool lives only for this expression, so each login starts with a new connection. An
    // empty db keeps the test database rather than selecting none.
    common::Result<void> login(const std::string& u, const std::string& password, std::string db = "") {
        DbSettings s = settings();
        s.user = u;
        s.password = password;
        if (!db.empty()) s.name = db;
        return poolFor(s, {})->ping();
    }
    std::vector<std::string> users_;
};

TEST_F(AuthTest, MethodsTheServerOffers) {
    struct Case {
        std::string name, prefix, password, identified;
    };
    // These characters also separate the parts of a connection string, so the login succeeds only
    // if building and parsing that string give the password back intact.
    const std::string separators = "p:a@s/s?w&o(r)d";
    std::vector<Case> cases = {
        {"native password holding every separator", "st_sep", separators, "IDENTIFIED BY 'p:a@s/s?w&o(r)d'"},
        {"native password named", "st_nat", "n4tive", "IDENTIFIED VIA mysql_native_password USING PASSWORD('n4tive')"},
        {"empty password", "st_nopw", "", "IDENTIFIED BY ''"},
    };
    try {
        root().exec("INSTALL SONAME 'auth_ed25519'");
    } catch (const std::exception&) {
        // already installed by an earlier run
    }
    // The plugin table decides, whatever the installation above did. If the plugin is not active
    // the test is marked as failed, but the other methods are still tried.
    if (root().scalar("SELECT PLUGIN_STATUS FROM information_schema.PLUGINS WHERE PLUGIN_NAME = 'ed25519'") == "ACTIVE")
        cases.push_back({"ed25519", "st_ed", "3d:pw@x", "IDENTIFIED VIA ed25519 USING PASSWORD('3d:pw@x')"});
    else
        ADD_FAILURE() << "the server could not load auth_ed25519";
    for (const char* plugin : {"caching_sha2_password", "sha256_password"}) {
        // MariaDB offers neither; a MySQL server would.
        if (root().scalar(std::string("SELECT PLUGIN_STATUS FROM information_schema.PLUGINS WHERE PLUGIN_NAME = '") +
                          plugin + "'") == "ACTIVE")
            cases.push_back({plugin, std::string("st_") + plugin, "sha:pw",
                             std::string("IDENTIFIED WITH ") + plugin + " BY 'sha:pw'"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string u = user(c.prefix);
        createUser(u, c.identified);
        auto r = login(u, c.password);
        EXPECT_TRUE(r) << r.error().message;
    }
}

TEST_F(AuthTest, RefusalsReadAsServerErrors) {
    std::string u = user("st_ref");
    createUser(u, "IDENTIFIED BY 'right-s3cret'");
    struct Case {
        std::string name, user, password, db, prefix, code;
    };
    std::string missingDb = unique("st_nosuchdb");
    // Each password contains "s3cret", so one search below covers all the cases. In the second
    // case a name such as "st_ref_7:right" is expected to reach the server as "st_ref_7". The
    // access-denied prefixes stop at the @, before the client host the server reports.
    const Case cases[] = {
        {"wrong password", u, "wrong-s3cret", "", "Error 1045 (28000): Access denied for user '" + u + "'@'", "28000"},
        {"login name cut at its colon", u + ":right", "-s3cret", "",
         "Error 1045 (28000): Access denied for user '" + u + "'@'", "28000"},
        {"unknown database", u, "right-s3cret", missingDb, "Error 1049 (42000): Unknown database '" + missingDb + "'",
         "42000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = login(c.user, c.password, c.db);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message.rfind(c.prefix, 0), 0u) << r.error().message;
        EXPECT_EQ(r.error().code, c.code);
        EXPECT_EQ(r.error().message.find("s3cret"), std::string::npos) << "the password never shows";
    }
    EXPECT_EQ(root().scalar("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" + missingDb + "'"),
              "0")
        << "nothing is created";
}

TEST(ConnectionStringTest, PercentEscapeSelectsTheDecodedDatabase) {
    REQUIRE_DB();
    std::string decoded = unique("st_dbA");
    std::string written = decoded;
    // The prefix has one capital A and the process id is all digits, so exactly one place changes:
    // "st_dbA_7" is written as "st_db%41_7", and %41 stands for A.
    written.replace(written.find('A'), 1, "%41");
    root().exec("CREATE DATABASE IF NOT EXISTS " + decoded);
    DbSettings s = settings();
    s.name = written;
    {
        auto pool = poolFor(s);
        // The bare table name lands in whichever database the connection selected, so finding the
        // marker under the decoded name shows what the escape became.
        ASSERT_TRUE(pool->exec("CREATE TABLE marker (x INT)"));
    }
    EXPECT_EQ(root().scalar("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = '" + decoded +
                            "' AND TABLE_NAME = 'marker'"),
              "1");
    root().exec("DROP DATABASE " + decoded);
}

TEST(ConnectionStringTest, HostNameIsResolved) {
    REQUIRE_DB();
    DbSettings s = settings();
    s.host = "localhost";
    auto r = poolFor(s)->ping();
    EXPECT_TRUE(r) << r.error().message;
}

TEST(ConnectionStringTest, QuestionMarkInDatabaseNameFailsOnTheServer) {
    REQUIRE_DB();
    DbSettings s = settings();
    // The expected error carries a server number: the connection string is accepted locally and
    // the refusal comes only once the server has been reached.
    s.name = env().name + "?x";
    auto r = poolFor(s)->ping();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.rfind("Error 1064 (42000): ", 0), 0u) << r.error().message;
}

TEST(ConnectionStringTest, RefusedSetNamesFailsTheConnection) {
    REQUIRE_DB();
    auto cfg = storage::parseDsn(storage::buildDsn(settings()));
    ASSERT_TRUE(cfg);
    // The charset is changed in the parsed configuration because DbSettings has no field for it.
    // The connection itself succeeds and then fails during set-up, so the pool must count none as
    // open.
    cfg->charsets = {"nosuchcharset"};
    auto pool = storage::openMysqlPool(*cfg, {});
    auto r = pool->ping();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Error 1115 (42000): Unknown character set: 'nosuchcharset'");
    EXPECT_EQ(pool->stats().open, 0u);
}

// A loopback port with no listener: the test support finds one free.
int closedPort() { return testsupport::freePort(); }

TEST(NetworkErrorTest, NameTheOperationTheAddressAndTheReason) {
    REQUIRE_DB();
    std::string port = std::to_string(closedPort());
    struct Case {
        std::string name, host, port, prefix;
        // True when the whole message is fixed. Otherwise the ending is the system's own reason,
        // which can differ between machines, and only the prefix is compared.
        bool exact;
    };
    // "abc" is treated as a service name to look up, while 99999 is a number above the highest
    // port, 65535. The .invalid domain is reserved so that it does not resolve.
    const Case cases[] = {
        {"refused", "127.0.0.1", port, "dial tcp 127.0.0.1:" + port + ": connect: connection refused", true},
        {"localhost reported at its IPv4 address", "localhost", port,
         "dial tcp 127.0.0.1:" + port + ": connect: connection refused", true},
        {"bracketed IPv6 on a server bound to IPv4", "[::1]", env().port,
         "dial tcp [::1]:" + env().port + ": connect: ", false},
        {"port not a number", "127.0.0.1", "abc", "dial tcp: lookup tcp/abc: unknown port", true},
        {"port out of range", "127.0.0.1", "99999", "dial tcp: address 99999: invalid port", true},
        {"unknown host", "nosuchhost.invalid", env().port, "dial tcp: lookup nosuchhost.invalid: ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DbSettings s = settings();
        s.host = c.host;
        s.port = c.port;
        s.password = "s3cret-pw";
        auto r = poolFor(s)->ping();
        ASSERT_FALSE(r);
        if (c.exact) EXPECT_EQ(r.error().message, c.prefix);
        else
            EXPECT_EQ(r.error().message.rfind(c.prefix, 0), 0u) << r.error().message;
        // The code holds the SQLSTATE a server sends, as in "28000" for a refused login. These
        // attempts fail before any server answers, so it stays empty.
        EXPECT_EQ(r.error().code, "");
        EXPECT_EQ(r.error().message.find("s3cret"), std::string::npos);
    }
}

TEST(InitDBTest, VerifiesAndReports) {
    REQUIRE_DB();
    common::Result<void> r;
    std::unique_ptr<storage::Pool> db;
    // The capture takes a function without a result, so the outcome is carried out through r.
    std::string out = captureStdout([&] { r = storage::initDB(settings(), db); });
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(out, "Conexión a la base de datos establecida correctamente\n");
    auto stats = db->stats();
    EXPECT_EQ(stats.open, 1u) << "the verification's connection stays for the next statement";
    EXPECT_EQ(stats.idle, 1u);
    db->close();
}

TEST(InitDBTest, FailureIsGivenBackUnchanged) {
    REQUIRE_DB();
    DbSettings s = settings();
    s.name = unique("st_missing");
    common::Result<void> r;
    std::unique_ptr<storage::Pool> db;
    std::string out = captureStdout([&] { r = storage::initDB(s, db); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Error 1049 (42000): Unknown database '" + s.name + "'");
    // The success line must appear only after a verification that worked, so a failure prints
    // nothing.
    EXPECT_EQ(out, "");
    ASSERT_TRUE(db) << "the pool is handed over before the verification";
    EXPECT_EQ(db->stats().open, 0u);
    db->close();

    s = settings();
    // Unlike the missing database above, this name already fails when the connection string is
    // parsed, before there is a pool to hand over, so the pointer stays null.
    s.name = "a/b";
    std::unique_ptr<storage::Pool> none;
    r = storage::initDB(s, none);
    ASSERT_FALSE(r);
    EXPECT_FALSE(none);
    EXPECT_EQ(r.error().message, "invalid DSN: did you forget to escape a param value?");
}

}  // namespace
}  // namespace storagetest
