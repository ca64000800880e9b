// Shared helpers for the storage tests against the sandbox MariaDB: names
// that do not collide between test processes run side by side, pools and
// settings made from TEST_DB_*, a root session for administration, and a
// capture of standard output for the success lines.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "storage/database.hpp"
#include "storage/dsn.hpp"
#include "storage/mysql_connection.hpp"
#include "storage/record_table.hpp"
#include "support/db_client.hpp"
#include "support/service.hpp"

namespace storagetest {

using testsupport::DbClient;
using testsupport::DbEnv;

#define REQUIRE_DB()                                                                   \
    do {                                                                               \
        if (!::storagetest::env().available())                                         \
            GTEST_SKIP() << "TEST_DB_HOST is not set: no sandbox database to test on"; \
    } while (0)

inline const DbEnv& env() {
    static const DbEnv e = DbEnv::fromEnvironment();
    return e;
}

// A name unique to this test process: "<prefix>_<pid>".
inline std::string unique(const std::string& prefix) { return prefix + "_" + std::to_string(::getpid()); }

inline storage::DbSettings settings() {
    const auto& e = env();
    return storage::DbSettings{e.host, e.port, e.user, e.password, e.name};
}

// A pool opened the way initDB opens it, for other settings.
inline std::unique_ptr<storage::Pool> poolFor(const storage::DbSettings& s, storage::PoolLimits limits = {},
                                              std::function<storage::PoolTime()> clock = {}) {
    auto cfg = storage::parseDsn(storage::buildDsn(s));
    EXPECT_TRUE(cfg) << cfg.error().message;
    if (!cfg) return nullptr;
    return storage::openMysqlPool(std::move(*cfg), limits, std::move(clock));
}

inline DbClient& root() {
    static DbClient client(env(), true);
    return client;
}

// Creates `user`@127.0.0.1 and @localhost with `identified` (for example
// "IDENTIFIED BY 'x'") and every privilege on the test database.
inline void createUser(const std::string& user, const std::string& identified) {
    for (const char* host : {"127.0.0.1", "localhost"}) {
        std::string account = "'" + user + "'@'" + host + "'";
        root().exec("DROP USER IF EXISTS " + account);
        root().exec("CREATE USER " + account + " " + identified);
        root().exec("GRANT ALL PRIVILEGES ON *.* TO " + account);
    }
}

inline void dropUser(const std::string& user) {
    for (const char* host : {"127.0.0.1", "localhost"})
        root().exec("DROP USER IF EXISTS '" + user + "'@'" + host + "'");
}

// Sessions of `user` on the server right now.
inline int sessionsOf(const std::string& user) {
    return std::stoi(root().scalar("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = '" + user + "'"));
}

// Polls `done` until it holds or `timeout` passes.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Everything written to fd 1 while `fn` runs.
inline std::string captureStdout(const std::function<void()>& fn) {
    char path[] = "/tmp/storage_stdout_XXXXXX";
    int tmp = ::mkstemp(path);
    ::unlink(path);
    std::fflush(stdout);
    int saved = ::dup(1);
    ::dup2(tmp, 1);
    fn();
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    std::string out;
    ::lseek(tmp, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(tmp, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(tmp);
    return out;
}

// How an insert reaches the server: blocking on a pool thread, or awaited by
// a coroutine, as the receivers do, on an io_context run by two threads (the
// statement then goes through the client library's non-blocking calls).
enum class Via { blocking, awaited };
inline const char* viaName(Via via) { return via == Via::blocking ? "blocking" : "awaited"; }
constexpr Via bothWays[] = {Via::blocking, Via::awaited};

// The io_context the helpers' awaited inserts run on. It is never destroyed:
// a pool thread that completes an insert may still be inside its post to
// this io_context when the coroutine has already resumed and run() has
// returned, so a local io_context would be freed under it.
inline boost::asio::io_context& awaitedIo() {
    static auto* io = new boost::asio::io_context;
    return *io;
}

inline void runOnTwoThreads(boost::asio::io_context& io) {
    std::thread second([&] { io.run(); });
    io.run();
    second.join();
}

inline boost::asio::awaitable<void> awaitPoolInsert(storage::Pool& pool, std::string query, std::string ident,
                                                    std::string json, common::Result<void>& result) {
    auto insert =
        pool.asyncExecPrepared(std::move(query), std::move(ident), std::move(json), boost::asio::use_awaitable);
    result = co_await std::move(insert);
}

// One insert into `table` through `pool`.
inline common::Result<void> insertVia(storage::Pool& pool, Via via, const std::string& table, std::string ident,
                                      std::string json) {
    if (via == Via::blocking) return pool.execPrepared(storage::insertStatement(table), {ident, json});
    common::Result<void> result = common::makeError("not run");
    boost::asio::io_context& io = awaitedIo();
    io.restart();
    boost::asio::co_spawn(io, awaitPoolInsert(pool, storage::insertStatement(table), ident, json, result),
                          boost::asio::detached);
    runOnTwoThreads(io);
    return result;
}

// The pool that initDB opened for the tests that use it; theirs to reset.
inline std::unique_ptr<storage::Pool>& db() {
    static std::unique_ptr<storage::Pool> pool;
    return pool;
}

}  // namespace storagetest
