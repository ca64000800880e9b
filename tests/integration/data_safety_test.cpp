// Data safety through the real binary against the sandbox MariaDB: a drain
// that every kind of traffic runs through ends cleanly, and a table out of
// ids loses nothing and says so until its id column is widened.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "support/db_client.hpp"
#include "support/raw_http.hpp"
#include "support/service.hpp"
#include "support/udp_sender.hpp"

using namespace testsupport;

namespace {

class DataSafety : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = DbEnv::fromEnvironment();
        if (!db_.available()) GTEST_SKIP() << "TEST_DB_HOST not set: no sandbox database";
    }
    DbEnv db_;
};

std::string get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: a\r\n\r\n"; }

// Repeats `step` on a thread of its own until stopped; what it throws (a
// refused connection once the listener is closed) is part of the game.
class Loop {
public:
    explicit Loop(std::function<void()> step)
        : thread_([this, step = std::move(step)] {
              while (!stop_) {
                  try {
                      step();
                  } catch (const std::exception&) {
                      std::this_thread::sleep_for(std::chrono::milliseconds(2));
                  }
              }
          }) {}
    ~Loop() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Scrapes, probes, requests and datagrams all running while SIGTERM comes:
// nothing the drain closes may still be reached through a freed pool or
// listener. TR_DRAIN_ROUNDS sets the number of rounds (12 by default).
TEST_F(DataSafety, EveryDrainUnderLoadEndsWithStatusZero) {
    const char* roundsText = std::getenv("TR_DRAIN_ROUNDS");
    const int rounds = roundsText ? std::atoi(roundsText) : 12;
    std::vector<int> statuses;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const int port = freePort(), adminPort = freePort();
        auto env = serviceEnv(db_, std::to_string(port));
        env["ADMIN_PORT"] = std::to_string(adminPort);
        ServiceProcess svc(env);
        ASSERT_TRUE(svc.waitServing(port)) << svc.err();
        ASSERT_TRUE(svc.waitServing(adminPort)) << svc.err();
        std::atomic<int> scrapes{0}, stored{0};
        {
            std::vector<std::unique_ptr<Loop>> loops;
            for (const char* path : {"/metrics", "/readyz", "/healthz"}) {
                loops.push_back(std::make_unique<Loop>([&, path] {
                    if (httpExchange(adminPort, get(path))) ++scrapes;
                }));
            }
            loops.push_back(std::make_unique<Loop>([&] {
                auto r = httpExchange(port, postRequest("/", R"([{"ident":"drain","n":1},{"ident":"drain","n":2}])"));
                if (r && r->status == 200) ++stored;
            }));
            loops.push_back(std::make_unique<Loop>([&] {
                UdpSender sender(false);
                for (int i = 0; i < 20; ++i) sender.send(R"({"ident":"drain-udp"})", port);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }));
            // Let every kind get under way, then stop in the middle of it.
            for (int i = 0; i < 500 && (scrapes < 6 || stored < 1); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            ::kill(svc.pid(), SIGTERM);
            auto status = svc.waitExit(std::chrono::seconds(40));
            ASSERT_TRUE(status) << "no exit within 40 s\n" << svc.err();
            statuses.push_back(*status);
            EXPECT_EQ(*status, 0) << svc.err().substr(0, 20000);
        }
    }
    std::string text;
    for (int s : statuses) text += std::to_string(s) + " ";
    std::printf("drain rounds under load, exit statuses: %s\n", text.c_str());
}

// An earlier version's INT id at its last ids. Nothing is lost: the reply
// is 503 (the platform keeps the batch), datagrams are kept, readiness and
// the gauge say why, --check fails, and the log line gives the statement to
// run. Once it has been run, the next request and the kept datagrams are
// stored, once, and readiness recovers, all without a restart.
TEST_F(DataSafety, ATableOutOfIdsLosesNothingUntilItsColumnIsWidened) {
    const int port = freePort(), adminPort = freePort();
    const std::string table = "flespi_" + std::to_string(port);
    const std::string qualified = db_.name + "." + table;
    DbClient root(db_, true);
    root.exec("DROP TABLE IF EXISTS " + qualified);
    root.exec("CREATE TABLE " + qualified +
              " (id INT AUTO_INCREMENT PRIMARY KEY, ident VARCHAR(255) NOT NULL, json_data JSON NOT NULL, "
              "created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, proceso_parseado INT NOT NULL DEFAULT 0, "
              "UNIQUE KEY unique_id (id)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci");
    const std::string widen = "ALTER TABLE " + table + " MODIFY id BIGINT NOT NULL AUTO_INCREMENT";
    auto count = [&](const std::string& like) {
        return root.scalar("SELECT COUNT(*) FROM " + qualified + " WHERE ident LIKE '" + like + "'");
    };

    struct CheckCase {
        const char* name;
        const char* autoIncrement;
        int status;
        const char* err;
    };
    const CheckCase checks[] = {
        {"below a tenth of the ids left warns", "2000000000", 0, "Advertencia: la tabla "},
        {"no id left fails", "2147483647", 1, "Comprobación fallida: la tabla "},
    };
    for (const auto& c : checks) {
        SCOPED_TRACE(c.name);
        root.exec("ALTER TABLE " + qualified + " AUTO_INCREMENT = " + c.autoIncrement);
        ServiceProcess check(serviceEnv(db_, std::to_string(port)), {}, std::nullopt, {"--check"});
        EXPECT_EQ(check.waitExit(std::chrono::seconds(20)), c.status) << check.err();
        EXPECT_NE(check.err().find(c.err), std::string::npos) << check.err();
        EXPECT_NE(check.err().find(widen), std::string::npos) << check.err();
    }
    root.exec("ALTER TABLE " + qualified + " AUTO_INCREMENT = 2147483646");

    auto env = serviceEnv(db_, std::to_string(port));
    env["ADMIN_PORT"] = std::to_string(adminPort);
    ServiceProcess svc(env);
    ASSERT_TRUE(svc.waitServing(port)) << svc.err();
    ASSERT_TRUE(svc.waitServing(adminPort)) << svc.err();

    auto fits = httpExchange(port, postRequest("/", R"([{"ident":"fits","n":1},{"ident":"fits","n":2}])"));
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->status, 200) << fits->body;
    for (const char* body : {R"({"ident":"late-one"})", R"([{"ident":"late-a"},{"ident":"late-b"}])"}) {
        SCOPED_TRACE(body);
        auto reply = httpExchange(port, postRequest("/", body));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 503) << reply->body;
        EXPECT_NE(reply->body.find("\"records_processed\":0"), std::string::npos) << reply->body;
    }
    UdpSender sender(false);
    sender.send(R"([{"ident":"udp-kept","n":1},{"ident":"udp-kept","n":2}])", port);
    ASSERT_TRUE(svc.waitForErr("registros UDP en espera")) << svc.err();

    const std::string logLine = "La tabla " + table + " se quedó sin ids";
    EXPECT_TRUE(svc.waitForErr(logLine + ": no se guarda ningún registro hasta ampliar su columna id con: " + widen))
        << svc.err();
    EXPECT_EQ(countOccurrences(svc.err(), logLine), 1u) << "at most once a minute\n" << svc.err();
    auto ready = httpExchange(adminPort, get("/readyz"));
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->status, 503);
    EXPECT_EQ(ready->body, "la tabla " + table + " se quedó sin ids; amplíe su columna id con: " + widen + "\n");
    auto metrics = httpExchange(adminPort, get("/metrics"));
    ASSERT_TRUE(metrics);
    EXPECT_NE(metrics->body.find("\ntelematics_receiver_table_id_headroom 0\n"), std::string::npos) << metrics->body;

    root.exec("USE " + db_.name);
    const auto widened = std::chrono::steady_clock::now();
    root.exec(widen);
    auto after = httpExchange(port, postRequest("/", R"({"ident":"late-one"})"));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200) << after->body;
    const double httpSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - widened).count();
    bool kept = false;
    for (int i = 0; i < 3000 && !kept; ++i) {
        kept = count("udp-kept") == "2";
        if (!kept) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double udpSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - widened).count();
    EXPECT_TRUE(kept) << svc.err();
    std::printf("from widening the id column to the first stored row: HTTP %.3f s, kept UDP records %.3f s\n",
                httpSeconds, udpSeconds);
    ready = httpExchange(adminPort, get("/readyz"));
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->status, 200) << ready->body;

    EXPECT_EQ(count("fits"), "2");
    EXPECT_EQ(count("late%"), "1") << "only the request sent again after widening";
    EXPECT_EQ(count("udp-kept"), "2") << "the kept datagram's records, once";
    ::kill(svc.pid(), SIGTERM);
    EXPECT_EQ(svc.waitExit(std::chrono::seconds(20)), 0) << svc.err();
    root.exec("DROP TABLE IF EXISTS " + qualified);
}

}  // namespace
