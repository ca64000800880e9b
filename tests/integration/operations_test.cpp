// Running in production, through the real binary against the sandbox
// MariaDB: the command-line flags, the admin listener, the drain on SIGTERM
// with a request held inside a slow insert, and the systemd notifications
// received on a datagram socket the test binds itself.
#include <gtest/gtest.h>

#include <filesystem>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "support/db_client.hpp"
#include "support/raw_http.hpp"
#include "support/service.hpp"
#include "support/udp_sender.hpp"

using namespace testsupport;

namespace {

// Fixture shared by the tests below: it reads the sandbox database settings before each body runs
// and skips the test when there are none. Each test then starts its own service process from these
// settings.
class Operations : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = DbEnv::fromEnvironment();
        // A skip raised in SetUp keeps gtest from running the test body, so the bodies can use db_
        // without checking it again.
        if (!db_.available()) GTEST_SKIP() << "TEST_DB_HOST not set: no sandbox database";
    }
    DbEnv db_;
};

// Probes by connecting, not by binding: a bind would occupy the port for a moment and could itself
// get in the way of the service under test. A connection that succeeds means something is
// listening on loopback.
bool portIsFree(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
    ::close(fd);
    return ok;
}

// Sends each payload as one datagram to loopback `port`.
void sendDatagrams(int port, const std::vector<std::string>& payloads) {
    UdpSender sender(false);
    for (const auto& payload : payloads) sender.send(payload, port);
}

// Runs the real binary once per row and compares exit status and output. The rows fix three
// statuses: 0 for success, 1 for a check that fails, 2 for a command line that is not understood.
TEST_F(Operations, CommandLineFlags) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool badDatabase;
        int status;
        // Fragments that must each appear somewhere in stdout or stderr; an empty list asks
        // nothing of that stream.
        std::vector<std::string> out, err;
    };
    const Case cases[] = {
        {"version", {"--version"}, false, 0, {"telematics-receiver 1."}, {}},
        {"help lists flags and every setting with its default",
         {"--help"},
         false,
         0,
         {"--check", "--version", "SERVER_PORT         8191", "DB_HOST             localhost",
          "DB_PORT             3306", "DB_USER             root", "DB_PASSWORD", "DB_NAME             flespi_db",
          "ADMIN_PORT", "ADMIN_ADDR          127.0.0.1", "SHUTDOWN_TIMEOUT    25", "DEAD_LETTER_FILE",
          "DEAD_LETTER_MAX_MB  1024", "SIGTERM"},
         {}},
        {"unknown flag", {"--serve"}, false, 2, {}, {"argumento desconocido: --serve (vea --help)"}},
        {"positional argument", {"8191"}, false, 2, {}, {"argumento desconocido: 8191"}},
        {"two flags", {"--check", "--version"}, false, 2, {}, {"un solo argumento"}},
        {"check succeeds",
         {"--check"},
         false,
         0,
         {"Conexión a la base de datos establecida correctamente", "verificada/creada correctamente", "ids libres",
          "Comprobación correcta"},
         {}},
        {"check fails on the database", {"--check"}, true, 1, {}, {"Error al conectar con la base de datos:"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int port = freePort();
        auto env = serviceEnv(db_, std::to_string(port));
        // Only the password is spoiled, so the server is still reachable and the failure comes
        // from the login.
        if (c.badDatabase) env["DB_PASSWORD"] = "wrong";
        ServiceProcess svc(env, {}, std::nullopt, c.args);
        // The port is probed after each 5 ms wait that ends with the process still running, so a
        // listener opened even briefly has many chances to be noticed. The failing check is left
        // out of this.
        if (c.args == std::vector<std::string>{"--check"} && !c.badDatabase) {
            // No listener is ever started by a check.
            while (!svc.waitExit(5ms)) EXPECT_TRUE(portIsFree(port));
        }
        // For the successful check the loop above has already seen the exit, so this call relies
        // on waitExit reporting the same status again.
        EXPECT_EQ(svc.waitExit(10s), c.status) << svc.out() << svc.err();
        for (const auto& text : c.out) EXPECT_NE(svc.out().find(text), std::string::npos) << text << "\n" << svc.out();
        for (const auto& text : c.err) EXPECT_NE(svc.err().find(text), std::string::npos) << text << "\n" << svc.err();
        // A usage error speaks on stderr alone, so whoever captures stdout gets nothing that could
        // pass for a result.
        if (c.status == 2) {
            EXPECT_EQ(svc.out(), "");
        }
    }
}

// A check refuses what the start would refuse, opening nothing, and leaves
// no dead-letter file behind: run as root, it would leave one the service's
// own user cannot open.
TEST_F(Operations, CheckFindsWhatTheStartWouldRefuseAndCreatesNothing) {
    // One folder serves all the rows, which lets the single test after the loop speak for every
    // run.
    TempDir dir;
    // The same intake port can be reused by every row because the runs follow one another and a
    // check does not keep it open.
    const int port = freePort();
    const std::string admin = "Error al iniciar el puerto de administración: ";
    struct Case {
        const char* name;
        std::map<std::string, std::string> extra;
        int status;
        std::string err;
    };
    // Only the row whose dead-letter file is merely absent passes: a missing file can be created
    // at start, a missing folder cannot. In the row with equal ports the clash is between the
    // service's own two settings, not with another process.
    const Case cases[] = {
        {"admin address that is a name",
         {{"ADMIN_PORT", "0"}, {"ADMIN_ADDR", "localhost"}},
         1,
         admin + "listen tcp localhost: invalid address"},
        {"admin port out of range", {{"ADMIN_PORT", "99999"}}, 1, admin + "listen tcp: address 99999: invalid port"},
        {"admin port that is the intake port",
         {{"ADMIN_PORT", std::to_string(port)}},
         1,
         admin + "listen tcp :" + std::to_string(port) + ": bind: address already in use"},
        {"dead-letter file not there yet", {{"DEAD_LETTER_FILE", dir.path() + "/dl.jsonl"}}, 0, ""},
        {"dead-letter folder missing",
         {{"DEAD_LETTER_FILE", dir.path() + "/missing/dl.jsonl"}},
         1,
         "Error abriendo el archivo de rechazos: open " + dir.path() + "/missing/dl.jsonl: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto env = serviceEnv(db_, std::to_string(port));
        // Each row's settings are laid over the working defaults, so the row's own change is the
        // only thing that can make the check fail.
        for (auto& [k, v] : c.extra) env[k] = v;
        ServiceProcess svc(env, {}, std::nullopt, {"--check"});
        EXPECT_EQ(svc.waitExit(10s), c.status) << svc.out() << svc.err();
        // The passing row has no message to look for; searching for an empty string would match
        // any output and prove nothing.
        if (!c.err.empty()) {
            EXPECT_NE(svc.err().find(c.err), std::string::npos) << svc.err();
        }
    }
    // This matters most for the row that passed, where the folder exists and the file could have
    // been created.
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/dl.jsonl"));
}

// The counterpart of the check above for a normal start without flags: a bad setting must end the
// process with status 1 and name its cause, instead of leaving it running on a default.
TEST_F(Operations, BadSettingsStopTheStart) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> extra;
        const char* err;
    };
    // In the first row the leading 10 is not enough: a number followed by a unit is refused as a
    // whole, not read as ten seconds.
    const Case cases[] = {
        {"shutdown timeout", {{"SHUTDOWN_TIMEOUT", "10s"}}, "SHUTDOWN_TIMEOUT: se esperaba un número entero"},
        {"admin address",
         {{"ADMIN_PORT", "0"}, {"ADMIN_ADDR", "localhost"}},
         "Error al iniciar el puerto de administración: listen tcp localhost: invalid address"},
        {"dead-letter file",
         {{"DEAD_LETTER_FILE", "/nonexistent/dir/dl.jsonl"}},
         "Error abriendo el archivo de rechazos: open /nonexistent/dir/dl.jsonl: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto env = serviceEnv(db_, std::to_string(freePort()));
        for (auto& [k, v] : c.extra) env[k] = v;
        ServiceProcess svc(env);
        EXPECT_EQ(svc.waitExit(10s), 1);
        EXPECT_NE(svc.err().find(c.err), std::string::npos) << svc.err();
    }
}

TEST_F(Operations, AdminListenerAnswersOnlyItsPaths) {
    // Intake and admin get separate ports, so that a reply on one cannot be mistaken for the
    // other's.
    const int port = freePort(), adminPort = freePort();
    auto env = serviceEnv(db_, std::to_string(port));
    env["ADMIN_PORT"] = std::to_string(adminPort);
    ServiceProcess svc(env);
    ASSERT_TRUE(svc.waitServing(port)) << svc.err();
    // One request on the intake port, which the reply counter must show.
    auto stored = httpExchange(port, postRequest("/", R"({"ident":"adm"})"));
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->status, 200);

    struct Case {
        const char* request;
        int status;
        const char* bodyHas;
    };
    // The rows pin the routing: a query string does not change which path matches, and a known
    // path asked with POST gets the same 404 as an unknown one. The intake paths / and /tarvelo do
    // not exist on this port.
    const Case cases[] = {
        {"GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n", 200, "# TYPE telematics_receiver_http_requests_total counter"},
        {"GET /metrics?x=1 HTTP/1.1\r\nHost: a\r\n\r\n", 200, "telematics_receiver_table_id_headroom"},
        {"GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n", 200, "ok"},
        {"GET /readyz HTTP/1.1\r\nHost: a\r\n\r\n", 200, "ok"},
        {"POST /metrics HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\n{}", 404, "404 page not found"},
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", 404, "404 page not found"},
        {"GET /tarvelo HTTP/1.1\r\nHost: a\r\n\r\n", 404, "404 page not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        auto reply = httpExchange(adminPort, c.request);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        EXPECT_NE(reply->body.find(c.bodyHas), std::string::npos) << reply->body;
    }
    auto metrics = httpExchange(adminPort, "GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(metrics);
    // This is the content type of the Prometheus text format, by which a scraper chooses its
    // parser.
    EXPECT_EQ(metrics->header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    // The newlines on both sides pin a whole line, so a value of 10 would not pass for 1. Four
    // admin requests in the loop were also answered 200, yet the count stays at 1: only intake
    // replies are counted.
    EXPECT_NE(metrics->body.find("\ntelematics_receiver_http_requests_total{code=\"200\"} 1\n"), std::string::npos);
    // The 15 bytes are the body {"ident":"adm"}: two braces, seven characters for the quoted key,
    // one colon and five for the quoted value. Headers are not included.
    EXPECT_NE(metrics->body.find("\ntelematics_receiver_received_bytes_total{transport=\"http\"} 15\n"),
              std::string::npos);
    // These values differ from run to run, so only the name at the start of a line and the space
    // before its value are checked.
    for (const char* line :
         {"telematics_receiver_pool_connections{state=\"open\"} ", "telematics_receiver_http_open_connections ",
          "process_resident_memory_bytes ", "process_open_fds ", "process_start_time_seconds "})
        EXPECT_NE(metrics->body.find(std::string("\n") + line), std::string::npos) << line;
    // The id headroom is read at start-up: a table made now has a BIGINT id.
    const std::string headroomLine = "\ntelematics_receiver_table_id_headroom ";
    const auto at = metrics->body.find(headroomLine);
    ASSERT_NE(at, std::string::npos) << metrics->body;
    // strtod starts right after the name and stops at the end of the number. A signed BIGINT
    // reaches about 9.22e18, so a nearly empty table stays above 9e18, while an INT id could not
    // exceed about 4.3e9.
    EXPECT_GT(std::strtod(metrics->body.c_str() + at + headroomLine.size(), nullptr), 9e18) << metrics->body;
    // Loopback only by default: the admin port is not on the wildcard address.
    EXPECT_THROW(RawConnection v6(adminPort, true), std::exception);
}

// Plays systemd's side of the notification protocol: it binds a datagram socket in a temporary
// folder and collects what the service sends there. It has to exist before the service starts,
// since the first message may come at any time after that.
class NotifySocket {
public:
    // path_ is built from dir_, which works because dir_ is declared first. The reverse order on
    // destruction removes the folder only after the destructor body has closed the socket.
    NotifySocket() : path_(dir_.path() + "/notify") {
        // Close-on-exec keeps the service process from inheriting this end of the socket.
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind notify");
        // A receive gives up after 200 ms. Without this limit a silent service would block recv
        // for good and waitFor could never look at its deadline.
        timeval tv{0, 200000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~NotifySocket() { ::close(fd_); }
    const std::string& path() const { return path_; }
    // Messages until `want` arrives (true) or the time is up.
    bool waitFor(const std::string& want, std::chrono::milliseconds timeout = 10s) {
        for (auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;) {
            char buf[512];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            // A receive that timed out is not a failure; the loop goes round again until the
            // deadline, which can be overrun by about one 200 ms receive.
            if (n <= 0) continue;
            std::string msg(buf, static_cast<std::size_t>(n));
            // Messages that do not match are recorded too, but they are used up: a later waitFor
            // sees only what arrives after them, so calls must follow the order in which the
            // messages are expected.
            received.push_back(msg);
            // The whole datagram is compared, so a notification of several lines must arrive as
            // one message with its lines in this order.
            if (msg == want) return true;
        }
        return false;
    }
    std::vector<std::string> received;

private:
    TempDir dir_;
    std::string path_;
    int fd_;
};

TEST_F(Operations, SystemdHearsReadyWatchdogAndStopping) {
    NotifySocket notify;
    auto env = serviceEnv(db_, std::to_string(freePort()));
    env["NOTIFY_SOCKET"] = notify.path();
    // The watchdog interval is 0.2 s, so the 2 s waits below span ten intervals and leave room for
    // a slow machine.
    env["WATCHDOG_USEC"] = "200000";
    // The stop message expected below asks for 80000000 microseconds, that is 80 s: this 60 s
    // bound plus 20 s on top.
    env["SHUTDOWN_TIMEOUT"] = "60";
    ServiceProcess svc(env);
    ASSERT_TRUE(notify.waitFor("READY=1")) << svc.err();
    // Ready only once both listeners are up, after the banner.
    EXPECT_NE(svc.out().find("  - /tarvelo\n"), std::string::npos);
    EXPECT_NE(svc.out().find("Servidor UDP iniciado en puerto"), std::string::npos);
    ASSERT_TRUE(notify.waitFor("WATCHDOG=1", 2s));
    // The first message was used up by the previous wait, so this one proves that the signal is
    // repeated and not sent just once.
    ASSERT_TRUE(notify.waitFor("WATCHDOG=1", 2s));
    ::kill(svc.pid(), SIGTERM);
    // A drain allowed longer than the unit's stop timeout asks systemd to
    // wait for it rather than be killed in the middle.
    EXPECT_TRUE(notify.waitFor("STOPPING=1\nEXTEND_TIMEOUT_USEC=80000000"));
    // With no request under way the drain has nothing to wait for, so the exit comes long before
    // the 60 s allowed.
    EXPECT_EQ(svc.waitExit(10s), 0) << svc.err();
}

TEST_F(Operations, SigtermLetsTheRequestUnderWayFinishAndStoresIt) {
    const int port = freePort(), adminPort = freePort();
    // The service names its table after its intake port and has it ready by the time it serves,
    // which is why the trigger is created only after waitServing.
    const std::string table = "flespi_" + std::to_string(port);
    auto env = serviceEnv(db_, std::to_string(port));
    env["ADMIN_PORT"] = std::to_string(adminPort);
    ServiceProcess svc(env);
    ASSERT_TRUE(svc.waitServing(port)) << svc.err();
    DbClient root(db_, true);
    // Assigning to @pause is just a way to call SLEEP inside a trigger. Each 'slow' row takes one
    // second, so the batch of two holds its request open for about two seconds, long enough for
    // the checks made during the drain.
    root.exec("CREATE TRIGGER " + db_.name + "." + table + "_slow BEFORE INSERT ON " + db_.name + "." + table +
              " FOR EACH ROW SET @pause = IF(NEW.ident LIKE 'slow%', SLEEP(1), 0)");

    RawConnection idle(port);  // kept-alive and quiet: closed at once by the drain
    RawConnection busy(port);
    ASSERT_TRUE(busy.send(postRequest("/", R"([{"ident":"slow1","n":1},{"ident":"slow2","n":2}])")));
    // Wait until the insert is inside the trigger's pause.
    bool inside = false;
    for (int i = 0; i < 500 && !inside; ++i) {
        // 'User sleep' is the state the server shows for a thread inside SLEEP(), so a nonzero
        // count means the insert has begun. Signalling earlier could catch the request before it
        // reached the database.
        inside = root.scalar("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE STATE = 'User sleep'") != "0";
        if (!inside) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(inside);
    const auto t0 = std::chrono::steady_clock::now();
    ::kill(svc.pid(), SIGTERM);
    // The log line shows that the signal has been handled; asking /readyz before it could still
    // get the answer of a healthy service.
    ASSERT_TRUE(svc.waitForErr("Apagado: señal SIGTERM recibida"));
    auto ready = httpExchange(adminPort, "GET /readyz HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(ready);
    // The admin port goes on answering during the drain, and its 503 tells a load balancer to send
    // no more traffic here.
    EXPECT_EQ(ready->status, 503);
    EXPECT_EQ(ready->body, "apagando\n");
    EXPECT_TRUE(idle.waitClosed(2s));
    EXPECT_THROW(RawConnection late(port), std::exception);  // no longer accepting

    auto reply = busy.readResponse(10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << reply->raw;
    // The connection was kept alive until now; this header tells the client not to send another
    // request on it.
    EXPECT_EQ(reply->header("Connection"), "close");
    EXPECT_EQ(svc.waitExit(10s), 0) << svc.err();
    // The limit lies well under the default shutdown bound of 25 s, so the process must leave when
    // the work is done and not when the time is up.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
    EXPECT_NE(svc.err().find("Apagado: terminado en "), std::string::npos) << svc.err();
    // The rows are counted in the database itself, so the 200 is confirmed by what was really
    // stored.
    EXPECT_EQ(root.scalar("SELECT COUNT(*) FROM " + db_.name + "." + table + " WHERE ident LIKE 'slow%'"), "2");
}

TEST_F(Operations, SecondSignalEndsAtOnceAndTheBoundCutsTheDrain) {
    struct Case {
        const char* name;
        bool secondSignal;
        const char* timeout;
        int status;
        const char* err;
    };
    // Each row leaves one possible cause for the early exit: a 25 s bound cannot pass within the
    // test, so the second signal must end it, and with a 1 s bound no second signal is sent.
    // Cutting by the bound still exits with 0, the second signal with 1.
    const Case cases[] = {
        {"second signal", true, "25", 1, "Apagado: segunda señal SIGINT, se sale sin esperar"},
        {"bound passes", false, "1", 0, "Apagado: 1 conexiones HTTP sin terminar al vencer el plazo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int port = freePort();
        const std::string table = "flespi_" + std::to_string(port);
        auto env = serviceEnv(db_, std::to_string(port));
        env["SHUTDOWN_TIMEOUT"] = c.timeout;
        ServiceProcess svc(env);
        ASSERT_TRUE(svc.waitServing(port)) << svc.err();
        DbClient root(db_, true);
        // The row sleeps 5 s, longer than the 4 s limit checked below, so a process that waited
        // for the insert would fail the test.
        root.exec("CREATE TRIGGER " + db_.name + "." + table + "_slow BEFORE INSERT ON " + db_.name + "." + table +
                  " FOR EACH ROW SET @pause = SLEEP(5)");
        RawConnection busy(port);
        ASSERT_TRUE(busy.send(postRequest("/", R"({"ident":"stuck"})")));
        bool inside = false;
        for (int i = 0; i < 500 && !inside; ++i) {
            inside =
                root.scalar("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE STATE = 'User sleep'") != "0";
            if (!inside) std::this_thread::sleep_for(5ms);
        }
        ASSERT_TRUE(inside);
        const auto t0 = std::chrono::steady_clock::now();
        ::kill(svc.pid(), SIGTERM);
        ASSERT_TRUE(svc.waitForErr("Apagado: señal SIGTERM recibida"));
        // Sent only once the first signal has been logged, so it is sure to count as the second.
        // It is a different signal on purpose: either kind ends a drain already begun.
        if (c.secondSignal) ::kill(svc.pid(), SIGINT);
        EXPECT_EQ(svc.waitExit(10s), c.status) << svc.err();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
        EXPECT_NE(svc.err().find(c.err), std::string::npos) << svc.err();
        // Table names follow port numbers, and a later test may draw the same port; a trigger left
        // behind would slow its inserts.
        root.exec("DROP TRIGGER IF EXISTS " + db_.name + "." + table + "_slow");
    }
}

// Datagrams already read when SIGTERM arrives are stored before the exit,
// while the database is slow (a trigger that sleeps per row), also when the
// waiting group outlasts the 10 s store deadline and must be split; with a
// bound too short for that, what is left is counted in the log, never
// dropped silently, and with a dead-letter file those waiting (the table
// gone, say) are written there, none of them also stored.
TEST_F(Operations, SigtermStoresTheDatagramsAlreadyReceived) {
    struct Case {
        const char* name;
        const char* timeout;
        const char* rowPause;  // seconds the trigger sleeps per row; null: the table is renamed away
        int datagrams;
        bool allStored;
        bool deadLetters = false;
    };
    // The pauses set the outcome: 200 rows at 0.01 s need about 2 s of the 25 allowed, 200 at 0.03
    // s need about 6 s against a bound of 1. In the last row 60 at 0.25 s need 15 s, more than one
    // 10 s store deadline but well within 60.
    const Case cases[] = {
        {"drain finishes", "25", "0.01", 200, true},
        {"bound passes first", "1", "0.03", 200, false},
        {"table away, bound passes, with a dead-letter file", "1", nullptr, 200, false, true},
        {"groups slower than their deadline are split", "60", "0.25", 60, true},
    };
    for (const auto& c : cases) {
        const int datagrams = c.datagrams;
        SCOPED_TRACE(c.name);
        const int port = freePort(), adminPort = freePort();
        const std::string table = db_.name + ".flespi_" + std::to_string(port);
        DbClient root(db_, true);
        // A table named after a port an earlier test also drew holds its rows.
        root.exec("DROP TABLE IF EXISTS " + table);
        auto env = serviceEnv(db_, std::to_string(port));
        env["ADMIN_PORT"] = std::to_string(adminPort);
        env["SHUTDOWN_TIMEOUT"] = c.timeout;
        TempDir dir;
        const std::string deadLetterPath = dir.path() + "/rechazos.jsonl";
        if (c.deadLetters) env["DEAD_LETTER_FILE"] = deadLetterPath;
        ServiceProcess svc(env);
        ASSERT_TRUE(svc.waitServing(port)) << svc.err();
        // Either change needs the table that the service has ready when it serves. Renaming makes
        // the inserts fail but keeps the table, so it can be put back and counted afterwards.
        if (c.rowPause)
            root.exec("CREATE TRIGGER " + table + "_slow BEFORE INSERT ON " + table +
                      " FOR EACH ROW SET @pause = SLEEP(" + c.rowPause + ")");
        else
            root.exec("RENAME TABLE " + table + " TO " + table + "_away");

        std::vector<std::string> payloads;
        // Every datagram carries its own ident, drain-0, drain-1 and so on, which lets the checks
        // below tell lost, repeated and set-aside ones apart.
        for (int i = 0; i < datagrams; ++i) payloads.push_back(R"({"ident":"drain-)" + std::to_string(i) + R"("})");
        sendDatagrams(port, payloads);
        // Only what the service has read counts as received: wait for all of it.
        const std::string receivedLine =
            "\ntelematics_receiver_udp_datagrams_received_total " + std::to_string(datagrams) + "\n";
        bool allRead = false;
        for (int i = 0; i < 500 && !allRead; ++i) {
            auto m = httpExchange(adminPort, "GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n");
            // A metrics request that got no reply counts as not yet read and is tried again, for
            // at least 5 s in all.
            allRead = m && m->body.find(receivedLine) != std::string::npos;
            if (!allRead) std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(allRead);
        // If every row were already stored, the drain would have nothing to do and the test would
        // pass without testing it. With the table renamed there is nothing to query.
        if (c.rowPause) {
            ASSERT_EQ(root.scalar("SELECT COUNT(*) < " + std::to_string(datagrams) + " FROM " + table), "1")
                << "the database was meant to be still busy at the signal";
        }

        ::kill(svc.pid(), SIGTERM);
        // The wait follows the row's bound, for example 1 + 10 = 11 s, and the status is 0 even
        // when the bound cut the drain short.
        EXPECT_EQ(svc.waitExit(std::chrono::seconds(std::stoi(c.timeout) + 10)), 0) << svc.err();
        // The table returns only after the process has ended, so nothing can be stored in it late
        // and the counts below are final.
        if (!c.rowPause) root.exec("RENAME TABLE " + table + "_away TO " + table);
        const std::string err = svc.err();
        EXPECT_NE(err.find("Apagado: terminado en "), std::string::npos) << err;
        const int stored = std::stoi(root.scalar("SELECT COUNT(DISTINCT ident) FROM " + table));
        EXPECT_EQ(root.scalar("SELECT COUNT(*) FROM " + table), std::to_string(stored)) << "a datagram stored twice";
        // The count of an "Apagado: N <text>" line, when there is one.
        auto countOf = [&err](const std::string& text) -> std::optional<int> {
            const auto at = err.find(text);
            if (at == std::string::npos) return std::nullopt;
            // The search runs backwards from the text to the nearest prefix, whose length is 9.
            // For "Apagado: 57 datagramas UDP sin guardar" what lies between the two is "57".
            const auto start = err.rfind("Apagado: ", at) + 9;
            return std::stoi(err.substr(start, at - start));
        };
        // The newline is needed: the line about the dead-letter file begins with the same words
        // and would otherwise match here.
        const auto unsaved = countOf(" datagramas UDP sin guardar\n");
        if (c.allStored) {
            EXPECT_EQ(stored, datagrams) << err;
            EXPECT_FALSE(unsaved) << err;
        } else {
            ASSERT_TRUE(unsaved) << err;
            const int reported = *unsaved;
            EXPECT_GT(reported, 0);
            // Stored and reported may overlap, so the sum can exceed the number sent; it falls
            // short only if some datagram was neither stored nor reported.
            EXPECT_GE(stored + reported, datagrams) << "datagrams lost without a word";
            const auto setAside = countOf(" datagramas UDP sin guardar escritos en el archivo de rechazos");
            if (!c.deadLetters) {
                EXPECT_FALSE(setAside) << err;
            } else {
                ASSERT_TRUE(setAside) << err;
                const int written = *setAside;
                EXPECT_GT(written, 0);
                // What is written out is part of the unsaved count, not an addition to it.
                EXPECT_LE(written, reported);
                std::ifstream in(deadLetterPath, std::ios::binary);
                const std::string lines((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                // The raw string needs its own delimiter because the pattern contains a
                // parenthesis followed by a quote, which would end a plain one. The group captures
                // the ident.
                std::regex entry(
                    R"re("reason":"datagrama UDP sin guardar al vencer el plazo del apagado","record":\{"ident":"(drain-\d+)"\})re");
                std::set<std::string> kept;
                for (std::sregex_iterator it(lines.begin(), lines.end(), entry), end; it != end; ++it)
                    kept.insert((*it)[1]);
                // The set drops repeated idents, so the sizes agree only if each datagram counted
                // as written has an entry of its own.
                EXPECT_EQ(kept.size(), static_cast<std::size_t>(written)) << lines;
                for (const auto& ident : kept)
                    EXPECT_EQ(root.scalar("SELECT COUNT(*) FROM " + table + " WHERE ident = '" + ident + "'"), "0")
                        << ident << " both stored and written out";
            }
        }
        // IF EXISTS covers the row that renamed the table and never made a trigger.
        root.exec("DROP TRIGGER IF EXISTS " + table + "_slow");
    }
}

// Both receivers write what the database refused, and what could not be
// decoded, to the dead-letter file, with the record's own text; the rest of
// the batch is stored as usual.
TEST_F(Operations, RefusedRecordsAndUndecodablePayloadsReachTheDeadLetterFile) {
    const int port = freePort();
    const std::string table = db_.name + ".flespi_" + std::to_string(port);
    TempDir dir;
    const std::string path = dir.path() + "/rechazos.jsonl";
    auto env = serviceEnv(db_, std::to_string(port));
    env["DEAD_LETTER_FILE"] = path;
    ServiceProcess svc(env);
    ASSERT_TRUE(svc.waitServing(port)) << svc.err();

    const std::string httpLong(300, 'h'), udpLong(300, 'u');  // longer than the ident column
    auto batch = httpExchange(
        port, postRequest("/", R"([{"ident":"dl-h1"},{"ident":")" + httpLong + R"(","n":1},{"ident":"dl-h2"}])"));
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->status, 200) << batch->raw;
    EXPECT_NE(batch->body.find(R"("records_processed":2)"), std::string::npos) << batch->body;
    auto broken = httpExchange(port, postRequest("/", R"({"ident":)"));
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->status, 400);
    // The first datagram mixes a good record with one that is too long; the second is neither JSON
    // nor valid UTF-8. Datagrams get no reply, so the log line awaited next shows that the good
    // record was inserted.
    sendDatagrams(port, {R"([{"ident":"dl-u1"},{"ident":")" + udpLong + R"(","n":2}])", std::string("x\xff")});
    ASSERT_TRUE(svc.waitForOutCount("Datos UDP insertados en tabla", 1)) << svc.err();

    std::vector<std::string> lines;
    // The file is read afresh on each pass because the service may still be adding to it. Four
    // lines are due: one refused record and one undecodable payload from each transport.
    for (int i = 0; i < 500 && lines.size() < 4; ++i) {
        std::this_thread::sleep_for(10ms);
        std::ifstream in(path, std::ios::binary);
        lines.clear();
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 4u) << svc.err();
    struct Expected {
        const char* transport;
        std::string reasonStart, tail;
    };
    // 1406 is the server's error for data too long for a column and 22001 its SQLSTATE. The text
    // after them is not compared.
    const std::string refusedReason =
        "error al insertar datos en flespi_" + std::to_string(port) + ": Error 1406 (22001)";
    const Expected expected[] = {
        {"http", refusedReason, R"("record":{"ident":")" + httpLong + R"(","n":1}})"},
        {"http", "unexpected end of JSON input", R"("payload":"{\"ident\":"})"},
        {"udp", refusedReason, R"("record":{"ident":")" + udpLong + R"(","n":2}})"},
        {"udp", "invalid character 'x' looking for beginning of value", R"("payload":"x\udcff"})"},
    };
    // The two transports write from different threads: match each line to its entry.
    for (const auto& e : expected) {
        // Only the first 40 characters go into the trace, which keeps the 300-letter idents out of
        // failure messages.
        SCOPED_TRACE(e.tail.substr(0, 40));
        // The prefix stops at the colon because the sender's port changes with every run.
        const std::string head = std::string(R"("transport":")") + e.transport + R"(","sender":"127.0.0.1:)";
        // Lines are picked by transport and ending only; the reason is checked afterwards, so a
        // wrong reason is shown with its line instead of as a missing entry.
        auto line = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(head) != std::string::npos && l.ends_with(e.tail);
        });
        ASSERT_NE(line, lines.end()) << lines[0] << "\n" << lines[1] << "\n" << lines[2] << "\n" << lines[3];
        EXPECT_NE(line->find(R"("reason":")" + e.reasonStart), std::string::npos) << *line;
        EXPECT_TRUE(line->starts_with(R"({"time":")")) << *line;
    }
    DbClient root(db_, true);
    // Ordering by id gives the order of storing: the HTTP replies came before the datagrams were
    // sent. The exact match also shows that neither oversized record got into the table.
    EXPECT_EQ(root.scalar("SELECT GROUP_CONCAT(ident ORDER BY id) FROM " + table), "dl-h1,dl-h2,dl-u1");
}

}  // namespace
