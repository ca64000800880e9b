// UDP intake through the real binary on loopback against the sandbox
// database: what the console shows for each datagram, which rows land in the
// table, that no sender is ever answered, datagrams kept through a database
// outage, HTTP under a UDP flood, and the start-up failure when the UDP port
// cannot be bound.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <thread>

#include "support/db_client.hpp"
#include "support/raw_http.hpp"
#include "support/service.hpp"
#include "support/udp_sender.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::countOccurrences;

using Sender = testsupport::UdpSender;

// The exact block the service prints for one datagram. The size counts the bytes of the payload
// and the data follow unchanged, so "[]" gives "Tamaño: 2 bytes" and "Datos: []". Tests compare
// whole output with it, so a change of the format belongs here.
std::string dump(const std::string& origin, const std::string& data) {
    return "========= RECEPTOR UDP =========\nOrigen: " + origin + "\nTamaño: " + std::to_string(data.size()) +
           " bytes\nDatos: " + data + "\n================================\n";
}

// One service for the whole suite; every case marks its records with a
// fresh nonce so the table's other rows never matter.
class UdpIntake : public ::testing::Test {
protected:
    // Static because one service, table and client serve all cases. Without a database the
    // pointers stay null, and SetUp skips before a case can use them.
    static inline testsupport::DbEnv db;
    static inline std::unique_ptr<testsupport::ServiceProcess> service;
    static inline std::unique_ptr<testsupport::DbClient> client;
    static inline int port = 0;
    static inline std::string table;

    static void SetUpTestSuite() {
        db = testsupport::DbEnv::fromEnvironment();
        if (!db.available()) return;
        port = testsupport::freePort();
        table = "flespi_" + std::to_string(port);
        service = std::make_unique<testsupport::ServiceProcess>(testsupport::serviceEnv(db, std::to_string(port)));
        client = std::make_unique<testsupport::DbClient>(db);
    }
    static void TearDownTestSuite() {
        // The service is stopped before its table is dropped, so no late insert meets a missing
        // table. Both pointers are null when the suite was skipped.
        if (service) service->kill();
        if (client) client->exec("DROP TABLE IF EXISTS " + table);
        service.reset();
        client.reset();
    }

    void SetUp() override {
        if (!db.available()) GTEST_SKIP() << "TEST_DB_HOST is not set (start the sandbox database)";
        // The UDP line shows that the socket is bound; a datagram sent earlier could be lost
        // without a trace.
        ASSERT_TRUE(service->waitForOut("Servidor UDP iniciado en puerto " + std::to_string(port) + "\n"))
            << service->out() << service->err();
        // The banner may still be on its way; it is complete once HTTP is served.
        ASSERT_TRUE(service->waitServing(port)) << service->out() << service->err();
        // Comes last, so that the start-up lines do not count as output of the case.
        markNow();
    }

    // Later checks see only what the service writes from now on.
    void markNow() {
        // Only the current lengths are kept; newOut and newErr cut the service's growing output
        // there. A case that loops can call this again to start afresh.
        outBefore_ = service->out().size();
        errBefore_ = service->err().size();
    }

    // What the service wrote since this case began.
    std::string newOut() const { return service->out().substr(outBefore_); }
    std::string newErr() const { return service->err().substr(errBefore_); }

    // Returns as soon as the text has appeared count times, so more may still follow. Cases that
    // need an exact number compare again afterwards.
    bool waitForNewOut(std::string_view text, std::size_t count = 1, std::chrono::milliseconds timeout = 10s) const {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (countOccurrences(newOut(), text) < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
    bool waitForNewErr(std::string_view text, std::chrono::milliseconds timeout = 10s) const {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (newErr().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    // Written once for each stored UDP record, so counting this line is how the cases learn that
    // their rows are in the table.
    std::string stored() const { return "Datos UDP insertados en tabla " + table + "\n"; }

    // A decimal number, free of quotes and of LIKE wildcards, so it can go into JSON and into the
    // query of rowsWith without escaping.
    static std::string nonce() {
        static std::mt19937_64 rng(std::random_device{}());
        return std::to_string(rng());
    }

    // Rows whose JSON holds `marker`, as (ident, json_data) in insertion order.
    std::vector<std::pair<std::string, std::string>> rowsWith(const std::string& marker) const {
        std::vector<std::pair<std::string, std::string>> rows;
        for (auto& row : client->query("SELECT ident, json_data FROM " + table + " WHERE json_data LIKE '%" + marker +
                                       "%' ORDER BY id")) {
            // An SQL NULL is shown as the text "NULL", which keeps it apart from an empty ident.
            rows.emplace_back(row[0].value_or("NULL"), row[1].value_or("NULL"));
        }
        return rows;
    }

    std::size_t outBefore_ = 0, errBefore_ = 0;
};

TEST_F(UdpIntake, DumpThenStorageLinesThenRowForIPv4AndIPv6Senders) {
    for (bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "IPv6 sender" : "IPv4 sender");
        // Without a new mark the second round would compare its output with the lines of the first
        // as well.
        markNow();
        Sender sender(ipv6);
        const std::string mark = nonce();
        // The keys are deliberately out of order: n comes first here, while the stored row below
        // must show ident first.
        const std::string payload = R"({"n":")" + mark + R"(","ident":"dev-1"})";
        sender.send(payload, port);
        ASSERT_TRUE(waitForNewOut(stored())) << newOut() << newErr();
        // Full equality, so an additional line or another order fails the case.
        EXPECT_EQ(newOut(), dump(sender.origin(), payload) + "Datos insertados correctamente en la tabla " + table +
                                "\n" + stored());
        EXPECT_EQ(newErr(), "");
        using Rows = std::vector<std::pair<std::string, std::string>>;
        EXPECT_EQ(rowsWith(mark), (Rows{{"dev-1", R"({"ident":"dev-1","n":")" + mark + R"("})"}}));
    }
}

TEST_F(UdpIntake, RecordWithoutIdentInTheMiddleIsSkipped) {
    Sender sender(false);
    const std::string mark = nonce();
    const std::string payload =
        R"([{"ident":"first","m":")" + mark + R"("},{"m":")" + mark + R"("},{"ident":"third","m":")" + mark + R"("}])";
    sender.send(payload, port);
    // Two lines for three records: the one in the middle has no ident and must not stop the third.
    ASSERT_TRUE(waitForNewOut(stored(), 2)) << newOut() << newErr();
    using Rows = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(rowsWith(mark), (Rows{{"first", R"({"ident":"first","m":")" + mark + R"("})"},
                                    {"third", R"({"ident":"third","m":")" + mark + R"("})"}}));
    EXPECT_EQ(countOccurrences(newErr(), "No se encontró 'ident' en datos UDP\n"), 1u);
    // The missing-ident line comes between the two records' storage lines.
    const std::string storageLine = "Datos insertados correctamente en la tabla " + table + "\n";
    // The error line goes to the other stream, so the standard output must show the two storage
    // pairs directly after each other.
    EXPECT_EQ(newOut(), dump(sender.origin(), payload) + storageLine + stored() + storageLine + stored());
}

TEST_F(UdpIntake, EmptyDatagramIsADecodingError) {
    Sender sender(false);
    // UDP allows a datagram without any data. It must be printed and reported like other input
    // that does not decode, not taken for the end of the stream.
    sender.send("", port);
    ASSERT_TRUE(waitForNewErr("Error parseando JSON UDP: unexpected end of JSON input\n")) << newErr();
    EXPECT_EQ(newOut(), dump(sender.origin(), ""));
    EXPECT_NE(newOut().find("Tamaño: 0 bytes\nDatos: \n"), std::string::npos);
}

TEST_F(UdpIntake, EmptyListAndNullGiveTheDumpOnly) {
    Sender sender(false);
    sender.send("[]", port);
    sender.send("null", port);
    // The closing rule appears once per dump, so two of them mean that both datagrams were printed
    // in full.
    ASSERT_TRUE(waitForNewOut("================================\n", 2)) << newOut();
    std::this_thread::sleep_for(300ms);  // nothing more may follow
    const std::string out = newOut();
    EXPECT_EQ(countOccurrences(out, "Datos: []\n"), 1u);
    EXPECT_EQ(countOccurrences(out, "Datos: null\n"), 1u);
    // Adding up the lengths shows that nothing but the two dumps was written, whichever of them
    // came first.
    EXPECT_EQ(out.size(), dump(sender.origin(), "[]").size() + dump(sender.origin(), "null").size()) << out;
    EXPECT_EQ(newErr(), "");
}

TEST_F(UdpIntake, EmptyAndNullIdentsAreStored) {
    Sender sender(false);
    const std::string mark = nonce();
    sender.send(R"({"ident":"","m":")" + mark + R"("})", port);
    // The first record is awaited before the second is sent, so the order of the rows is known.
    ASSERT_TRUE(waitForNewOut(stored())) << newOut() << newErr();
    sender.send(R"({"ident":null,"m":")" + mark + R"("})", port);
    ASSERT_TRUE(waitForNewOut(stored(), 2)) << newOut() << newErr();
    using Rows = std::vector<std::pair<std::string, std::string>>;
    // An empty ident stays empty, and a null one is stored as the text <nil> while the JSON keeps
    // its null. Only a record without the key is left out, as the case above shows.
    EXPECT_EQ(rowsWith(mark), (Rows{{"", R"({"ident":"","m":")" + mark + R"("})"},
                                    {"<nil>", R"({"ident":null,"m":")" + mark + R"("})"}}));
    EXPECT_EQ(newErr(), "");
}

TEST_F(UdpIntake, LargestIPv4DatagramIsStoredWhole) {
    Sender sender(false);
    const std::string mark = nonce();
    std::string payload = R"({"ident":"big","m":")" + mark + R"(","pad":")";
    // 65507 is the largest UDP payload over IPv4: 65535 less 20 bytes of IP header and 8 of UDP
    // header. The two bytes taken off leave room for the closing quote and brace added next.
    payload.append(65507 - payload.size() - 2, 'x');
    payload.append("\"}");
    ASSERT_EQ(payload.size(), 65507u);
    sender.send(payload, port);
    ASSERT_TRUE(waitForNewOut(stored())) << newErr();
    // The dump must also show the payload uncut.
    EXPECT_NE(newOut().find("Tamaño: 65507 bytes\nDatos: " + payload + "\n"), std::string::npos);
    auto rows = rowsWith(mark);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].second, payload);  // already in canonical form
}

TEST_F(UdpIntake, PercentSignsAndLineBreaksPrintedRaw) {
    Sender sender(false);
    const std::string mark = nonce();
    // Percent signs would change if the text were used as a format string, and the line breaks lie
    // outside the record, so the dump must show them while the stored JSON does not need them.
    const std::string payload = "[\n {\"ident\":\"pct %d %s %v 100%\",\"m\":\"" + mark + "\"}\r\n]\n";
    sender.send(payload, port);
    ASSERT_TRUE(waitForNewOut(stored())) << newOut() << newErr();
    // Only the beginning is compared, because the storage lines follow the dump.
    EXPECT_EQ(newOut().substr(0, dump(sender.origin(), payload).size()), dump(sender.origin(), payload));
    auto rows = rowsWith(mark);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].first, "pct %d %s %v 100%");
}

// The table goes away while the service runs (renamed away, as a drop
// looks to the service): the datagram is kept, the retry line shows the
// server's error, and once the table is back the record is stored once.
TEST_F(UdpIntake, MissingTableShowsTheServersErrorInTheRetryLine) {
    Sender sender(false);
    const std::string mark = nonce();
    // The service keeps running and keeps its settings; only its inserts start to fail with the
    // server's error 1146.
    client->exec("RENAME TABLE " + table + " TO " + table + "_away");
    sender.send(R"({"ident":"kept","m":")" + mark + R"("})", port);
    // The result is kept and not asserted at once: the table has to be renamed back first, or a
    // failure here would leave the later cases without it.
    const bool logged = waitForNewErr("Error insertando datos UDP: error al insertar datos en " + table +
                                      ": Error 1146 (42S02): Table '" + db.name + "." + table +
                                      "' doesn't exist; 1 registros UDP en espera\n");
    client->exec("RENAME TABLE " + table + "_away TO " + table);
    ASSERT_TRUE(logged) << newErr();
    ASSERT_TRUE(waitForNewOut(stored())) << newOut() << newErr();
    // One row after at least one failed attempt: the retry neither lost the record nor stored it
    // twice.
    EXPECT_EQ(rowsWith(mark).size(), 1u);
}

// A datagram that a trigger refuses (not for its data) is kept and retried
// alone: the datagrams stored with it in one group are stored all the same,
// once, and it is stored once the trigger is gone.
TEST_F(UdpIntake, DatagramRefusedByATriggerDoesNotHoldBackItsGroup) {
    // The trigger is created and dropped through the root connection.
    if (db.rootSocket.empty()) GTEST_SKIP() << "no root access to the sandbox";
    Sender sender(false);
    const std::string mark = nonce();
    testsupport::DbClient root(db, true);
    const std::string qualified = db.name + "." + table;
    // The trigger refuses a single ident with SQLSTATE 45000, which MariaDB reports as error 1644.
    // It looks at the row being inserted, so the neighbours of that row are not affected.
    root.exec("CREATE TRIGGER " + qualified + "_guard BEFORE INSERT ON " + qualified +
              " FOR EACH ROW BEGIN IF NEW.ident = 'udp-poison' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = "
              "'poisoned'; END IF; END");
    for (const char* ident : {"udp-a", "udp-poison", "udp-b"})
        sender.send(std::string(R"({"ident":")") + ident + R"(","m":")" + mark + R"("})", port);
    // Both results are collected before the trigger is dropped and asserted only afterwards, so a
    // failure does not leave the trigger on the shared table.
    const bool stored2 = waitForNewOut(stored(), 2);
    const bool logged = waitForNewErr(": Error 1644 (45000): poisoned; ");
    root.exec("DROP TRIGGER " + qualified + "_guard");
    ASSERT_TRUE(stored2) << newOut() << newErr();
    ASSERT_TRUE(logged) << newErr();
    // The third line can come only from a retry after the trigger is gone.
    ASSERT_TRUE(waitForNewOut(stored(), 3)) << newErr();
    std::vector<std::string> idents;
    for (auto& row : rowsWith(mark)) idents.push_back(row.first);
    // Sorted because the refused record is stored after the others; here it matters that each is
    // present once.
    std::sort(idents.begin(), idents.end());
    EXPECT_EQ(idents, (std::vector<std::string>{"udp-a", "udp-b", "udp-poison"}));
}

TEST_F(UdpIntake, RefusedRecordIsLoggedOnceAndTheOthersStoredOnce) {
    Sender sender(false);
    const std::string mark = nonce();
    const std::string longIdent(300, 'i');  // longer than the ident column
    // Three records in one datagram, so the refusal of the middle one must not affect its
    // neighbours.
    sender.send(R"([{"ident":"before","m":")" + mark + R"("},{"ident":")" + longIdent + R"(","m":")" + mark +
                    R"("},{"ident":"after","m":")" + mark + R"("}])",
                port);
    ASSERT_TRUE(waitForNewOut(stored(), 2)) << newOut() << newErr();
    ASSERT_TRUE(waitForNewErr("Error insertando datos UDP: ")) << newErr();
    std::this_thread::sleep_for(500ms);  // a retry, were there one, would come within this
    // Error 1406 means that the data are too long for the column. Another attempt would fail in
    // the same way, so this record is given up after one line, unlike the record refused by the
    // trigger above.
    EXPECT_EQ(countOccurrences(newErr(), "Error insertando datos UDP: error al insertar datos en " + table +
                                             ": Error 1406 (22001): "),
              1u)
        << newErr();
    EXPECT_EQ(countOccurrences(newErr(), "registros UDP en espera"), 0u) << newErr();
    using Rows = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(rowsWith(mark), (Rows{{"before", R"({"ident":"before","m":")" + mark + R"("})"},
                                    {"after", R"({"ident":"after","m":")" + mark + R"("})"}}));
    // The refused record's line comes between the other two records' lines.
    const std::string storageLines = "Datos insertados correctamente en la tabla " + table + "\n" + stored();
    // The two storage lines of a record stand directly together, once for each of the two records
    // that were accepted.
    EXPECT_EQ(countOccurrences(newOut(), storageLines), 2u) << newOut();
}

TEST_F(UdpIntake, BurstOfDatagramsAllStored) {
    Sender v4(false), v6(true);
    const std::string mark = nonce();
    constexpr int count = 200;
    // Even numbers go out over IPv4 and odd ones over IPv6, 100 each, so both kinds of sender
    // press on the service at the same time.
    for (int i = 0; i < count; ++i) {
        (i % 2 ? v6 : v4).send(R"({"ident":"burst-)" + std::to_string(i) + R"(","m":")" + mark + R"("})", port);
    }
    ASSERT_TRUE(waitForNewOut(stored(), count, 20s)) << newErr();
    // Counting distinct idents shows that each of the 200 arrived; a duplicate could not stand in
    // for a lost one.
    EXPECT_EQ(client->scalar("SELECT COUNT(DISTINCT ident) FROM " + table + " WHERE json_data LIKE '%" + mark + "%'"),
              std::to_string(count));
    EXPECT_EQ(countOccurrences(newOut(), "========= RECEPTOR UDP =========\n"), static_cast<std::size_t>(count));
}

TEST_F(UdpIntake, NoDatagramIsEverAnswered) {
    Sender v4(false), v6(true);
    // A valid record, text that does not decode and an empty datagram: three from each of two
    // senders make the 6 dumps awaited below, and the valid ones make the 2 stored lines.
    for (const Sender* sender : {&v4, &v6}) {
        sender->send(R"({"ident":"answer-me"})", port);
        sender->send("not json", port);
        sender->send("", port);
    }
    ASSERT_TRUE(waitForNewOut("RECEPTOR UDP", 6)) << newOut();
    ASSERT_TRUE(waitForNewOut(stored(), 2)) << newErr();
    // Asked only after all six have been handled, when an answer would already have been sent.
    EXPECT_FALSE(v4.receivesAnything(300ms));
    EXPECT_FALSE(v6.receivesAnything(300ms));
}

// A MariaDB of the test's own (scripts/mariadb-sandbox in a fresh directory),
// which the test may kill and bring back on the same port and data.
class PrivateDatabase {
public:
    PrivateDatabase() : dir_(testsupport::makeTempDir()) {}
    ~PrivateDatabase() {
        (void)run("stop");
        // The server is stopped first, because its data lie in this directory.
        std::filesystem::remove_all(dir_);
    }
    // A copy would stop the same server and remove the same directory a second time.
    PrivateDatabase(const PrivateDatabase&) = delete;
    PrivateDatabase& operator=(const PrivateDatabase&) = delete;

    // Starts it, on `port` when given; false when the script fails.
    bool start(int port = 0) { return run("start", port); }

    testsupport::DbEnv env() const {
        testsupport::DbEnv e;
        std::FILE* f = ::popen((script() + " env " + dir_ + " 2>/dev/null").c_str(), "r");
        // When the script cannot be run, the defaults are returned; the test then asserts that the
        // result is available().
        if (f == nullptr) return e;
        char line[512];
        while (std::fgets(line, sizeof line, f) != nullptr) {
            std::string l(line);
            if (!l.empty() && l.back() == '\n') l.pop_back();
            // Gives the rest of a line that starts with the key, as in "export DB_PORT=3307" to
            // "3307". The equals sign is part of the prefix, so a longer key with the same
            // beginning does not match.
            auto value = [&](const char* key) -> std::optional<std::string> {
                std::string prefix = std::string("export ") + key + "=";
                if (l.rfind(prefix, 0) != 0) return std::nullopt;
                return l.substr(prefix.size());
            };
            if (auto v = value("DB_HOST")) e.host = *v;
            if (auto v = value("DB_PORT")) e.port = *v;
            if (auto v = value("DB_USER")) e.user = *v;
            if (auto v = value("DB_PASSWORD")) e.password = *v;
            if (auto v = value("DB_NAME")) e.name = *v;
            if (auto v = value("DB_ROOT_SOCKET")) e.rootSocket = *v;
        }
        ::pclose(f);
        return e;
    }

    // Kills the server process outright (no shutdown) and waits for it to go.
    bool killServer() {
        std::ifstream in(dir_ + "/mysqld.pid");
        pid_t pid = 0;
        // The check matters: kill with 0 or a negative number would signal a whole group of
        // processes.
        if (!(in >> pid) || pid <= 0) return false;
        ::kill(pid, SIGKILL);
        // Signal 0 sends nothing and only asks whether the process still exists. With 500 rounds
        // of 10 ms the wait ends after about 5 s.
        for (int i = 0; i < 500; ++i) {
            if (::kill(pid, 0) != 0) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

private:
    static std::string script() { return std::string(TR_SOURCE_DIR) + "/scripts/mariadb-sandbox"; }
    bool run(const std::string& command, int port = 0) const {
        // For a port this gives "SANDBOX_PORT=3307 <script> start <dir>"; with 0 the setting is
        // left out and the script chooses. The script's output is appended to a log in the
        // directory, and the call returns when the script has ended.
        std::string line = (port != 0 ? "SANDBOX_PORT=" + std::to_string(port) + " " : std::string()) + script() + " " +
                           command + " " + dir_ + " >>" + dir_ + "/script.log 2>&1";
        return std::system(line.c_str()) == 0;
    }
    std::string dir_;
};

// The service against a database that goes away and comes back: nothing a
// sender sent meanwhile may be lost or stored twice.
TEST(UdpDatabaseOutage, DatagramsSentWhileTheDatabaseIsDownAreStoredOnceInOrder) {
    // The shared database is not used here; its setting only tells whether the sandbox is at hand
    // on this machine.
    if (!testsupport::DbEnv::fromEnvironment().available()) {
        GTEST_SKIP() << "TEST_DB_HOST is not set (start the sandbox database)";
    }
    // Declared before the service and therefore destroyed after it. Its directory goes with it, so
    // the table needs no drop.
    PrivateDatabase database;
    ASSERT_TRUE(database.start());
    const testsupport::DbEnv db = database.env();
    ASSERT_TRUE(db.available());
    const int port = testsupport::freePort();
    const std::string table = "flespi_" + std::to_string(port);
    testsupport::ServiceProcess service(testsupport::serviceEnv(db, std::to_string(port)));
    ASSERT_TRUE(service.waitForOut("Servidor UDP iniciado en puerto " + std::to_string(port) + "\n"))
        << service.out() << service.err();
    const std::string storedLine = "Datos UDP insertados en tabla " + table + "\n";

    Sender first(false), second(true);
    // A first stored record shows that the whole path works, so what happens next is due to the
    // outage.
    first.send(R"({"ident":"warm-up"})", port);
    ASSERT_TRUE(service.waitForOutCount(storedLine, 1)) << service.err();

    ASSERT_TRUE(database.killServer());
    constexpr int perSender = 150;
    // The sequence number of each sender lets the end of the test check the order as well as the
    // number.
    for (int i = 0; i < perSender; ++i) {
        for (const Sender* s : {&first, &second}) {
            const std::string who = s == &first ? "first" : "second";
            s->send(R"({"ident":")" + who + R"(","seq":)" + std::to_string(i) + "}", port);
        }
        // Pauses after 50, 100 and 150 rounds give the receiver time to empty its socket, as UDP
        // drops what does not fit.
        if (i % 50 == 49) std::this_thread::sleep_for(100ms);
    }
    // The summary shows that the service has noticed the outage and holds the records.
    ASSERT_TRUE(service.waitForErr(" registros UDP en espera\n")) << service.err();
    EXPECT_EQ(countOccurrences(service.out(), storedLine), 1u) << "nothing can be stored while the server is away";

    // The same port is needed because the running service was given its address at the start.
    ASSERT_TRUE(database.start(std::stoi(db.port))) << "the server did not come back on its port";
    // The warm-up record and 2 × 150 kept ones make 301 lines.
    ASSERT_TRUE(service.waitForOutCount(storedLine, 1 + 2 * perSender, 60s))
        << countOccurrences(service.out(), storedLine) << " stored\n"
        << service.err();

    testsupport::DbClient client(db);
    // The order is checked for each sender on its own; nothing is asked of the order between the
    // two.
    for (const std::string who : {"first", "second"}) {
        SCOPED_TRACE(who);
        std::vector<std::string> seqs;
        // JSON_VALUE gives the number as text, hence the comparison with strings. Sorting by id
        // gives the order of insertion.
        for (auto& row : client.query("SELECT JSON_VALUE(json_data, '$.seq') FROM " + table + " WHERE ident = '" + who +
                                      "' ORDER BY id")) {
            seqs.push_back(row[0].value_or("NULL"));
        }
        std::vector<std::string> expected;
        for (int i = 0; i < perSender; ++i) expected.push_back(std::to_string(i));
        EXPECT_EQ(seqs, expected) << "each datagram once, in the order sent";
    }
    const std::string err = service.err();
    // No line per record: only the paced summaries, each with its cause;
    // far fewer than attempts, never two within a second.
    const auto summaries = countOccurrences(err, "registros UDP en espera");
    // Equal counts mean that there is no insert error outside a summary, and so no line for a
    // single record.
    EXPECT_EQ(countOccurrences(err, "Error insertando datos UDP"), summaries) << err;
    EXPECT_GE(summaries, 1u) << err;
    EXPECT_LT(summaries, 30u) << err;
}

// A UDP flood must not starve HTTP: UDP storing holds a few of the pool's
// connections at most, so a one-record HTTP request waits behind those few.
TEST(UdpFlood, HttpRequestsStayQuickAndAcknowledgedRecordsAreStored) {
    const testsupport::DbEnv db = testsupport::DbEnv::fromEnvironment();
    if (!db.available()) GTEST_SKIP() << "TEST_DB_HOST is not set (start the sandbox database)";
    const int port = testsupport::freePort();
    const std::string table = "flespi_" + std::to_string(port);
    testsupport::ServiceProcess service(testsupport::serviceEnv(db, std::to_string(port)));
    ASSERT_TRUE(service.waitServing(port)) << service.err();
    ASSERT_TRUE(service.waitForOut("Servidor UDP iniciado en puerto")) << service.err();

    // Shared between the two threads: the main one clears flooding to end the loop, and the sender
    // counts in sent.
    std::atomic<bool> flooding{true};
    std::atomic<long> sent{0};
    // No ASSERT may stand between here and the join: it would return from the test and destroy a
    // running thread, which ends the whole program.
    std::thread flood([&] {
        Sender sender(false);
        const std::string payload = R"({"ident":"flood","pad":")" + std::string(200, 'x') + R"("})";
        const auto end = std::chrono::steady_clock::now() + 5s;  // bounded even if the main thread stalls
        while (flooding && std::chrono::steady_clock::now() < end) {
            sender.send(payload, port);
            ++sent;
        }
    });
    std::this_thread::sleep_for(500ms);  // the flood is under way

    // Marks the HTTP records of this run, so the query at the end finds them among the flood's
    // rows.
    const std::string mark = std::to_string(std::random_device{}());
    std::vector<double> latenciesMs;
    std::vector<std::string> acknowledged;
    for (int i = 0; i < 8; ++i) {
        const std::string ident = "http-" + mark + "-" + std::to_string(i);
        const auto start = std::chrono::steady_clock::now();
        auto reply = testsupport::httpExchange(port, testsupport::postRequest("/", R"({"ident":")" + ident + R"("})"));
        const auto took = std::chrono::steady_clock::now() - start;
        latenciesMs.push_back(std::chrono::duration<double, std::milli>(took).count());
        // Only a 200 counts as a promise that the record is stored, and the table is compared with
        // exactly these.
        if (reply && reply->status == 200) acknowledged.push_back(ident);
        // Keeps the requests about 500 ms apart: after one of 40 ms it sleeps 460 ms. The minimum
        // keeps the pause from becoming negative when a request took longer than that.
        std::this_thread::sleep_for(500ms - std::min<std::chrono::nanoseconds>(took, 500ms));
    }
    flooding = false;
    flood.join();
    // Stop the service before reading its output: the flood's dump is large.
    service.kill();

    std::sort(latenciesMs.begin(), latenciesMs.end());
    // With 8 values the index is 0.99 × 7 = 6.93, cut to 6, so this is the second slowest request
    // and a single outlier does not fail the test.
    const double p99 = latenciesMs[static_cast<std::size_t>(0.99 * static_cast<double>(latenciesMs.size() - 1))];
    std::string all;
    for (double l : latenciesMs) all += std::to_string(l) + " ";
    RecordProperty("http_latencies_ms", all);
    RecordProperty("datagrams_sent", std::to_string(sent));
    EXPECT_LT(p99, 250.0) << "HTTP latencies (ms) under a flood of " << sent << " datagrams: " << all;
    // An unanswered or refused request is missing from acknowledged, so the latency limit cannot
    // be met by failing quickly.
    EXPECT_EQ(acknowledged.size(), latenciesMs.size()) << "every request should be answered 200";

    testsupport::DbClient client(db);
    std::vector<std::string> storedIdents;
    for (auto& row :
         client.query("SELECT ident FROM " + table + " WHERE ident LIKE 'http-" + mark + "-%' ORDER BY id")) {
        storedIdents.push_back(row[0].value_or("NULL"));
    }
    // The requests were made one after another, so the order of the rows must match too; a lost or
    // doubled record makes the lists differ.
    EXPECT_EQ(storedIdents, acknowledged) << "every acknowledged record is stored, once";
    client.exec("DROP TABLE IF EXISTS " + table);
}

// Start-up failures: each case runs its own short-lived service.
class UdpBindFailure : public ::testing::Test {
protected:
    void SetUp() override {
        db = testsupport::DbEnv::fromEnvironment();
        if (!db.available()) GTEST_SKIP() << "TEST_DB_HOST is not set (start the sandbox database)";
    }
    testsupport::DbEnv db;
};

TEST_F(UdpBindFailure, PortAlreadyTakenEndsTheProcess) {
    const int port = testsupport::freePort();
    // Hold the UDP port on IPv4 only; TCP stays free for the HTTP listener.
    int holder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // A bind is enough to hold a UDP port. It is done before the service starts, so the service's
    // own bind must fail.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

    testsupport::ServiceProcess service(testsupport::serviceEnv(db, std::to_string(port)));
    auto status = service.waitExit(15s);
    ::close(holder);
    // Stops here on a timeout, as the status read next would not exist.
    ASSERT_TRUE(status.has_value()) << "the service kept running";
    EXPECT_EQ(*status, 1);
    // The blank at the front follows the timestamp, and the line must name both the address and
    // the cause.
    EXPECT_NE(service.err().find(" Error al iniciar servidor UDP:listen udp 0.0.0.0:" + std::to_string(port) +
                                 ": bind: address already in use\n"),
              std::string::npos)
        << service.err();
    EXPECT_EQ(service.out().find("Servidor UDP iniciado"), std::string::npos);
    // The table may have been created before the process ended; IF EXISTS covers both cases.
    testsupport::DbClient(db).exec("DROP TABLE IF EXISTS flespi_" + std::to_string(port));
}

TEST_F(UdpBindFailure, NegativePortEndsTheProcess) {
    testsupport::ServiceProcess service(testsupport::serviceEnv(db, "-1"));
    auto status = service.waitExit(15s);
    ASSERT_TRUE(status.has_value()) << "the service kept running";
    EXPECT_EQ(*status, 1);
    // The HTTP listener refuses the same text after the banner, and the UDP
    // bind runs beside the banner, so either fatal line may come first; the
    // process ends at the first one. Almost always it is the UDP one.
    const std::string err = service.err();
    const std::string udpLine = " Error al iniciar servidor UDP:listen udp 0.0.0.0:-1: address -1: invalid port\n";
    // When the UDP line is there, it must have exactly this text; otherwise the complete banner
    // must be there, since the HTTP listener starts only after it.
    if (err.find("Error al iniciar servidor UDP:") != std::string::npos) {
        EXPECT_NE(err.find(udpLine), std::string::npos) << err;
    } else {
        EXPECT_NE(service.out().find("  - /tarvelo\n"), std::string::npos) << "only the HTTP listen may fail first";
    }
    EXPECT_EQ(service.out().find("Servidor UDP iniciado"), std::string::npos);
    // The minus sign has become an underscore in the table's name, hence the two in a row.
    testsupport::DbClient(db).exec("DROP TABLE IF EXISTS flespi__1");
}

}  // namespace
