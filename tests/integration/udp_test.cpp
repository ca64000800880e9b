// UDP intake through the real binary on loopback against the sandbox
// database: what the console shows for each datagram, which rows land in the
// table, that no sender is ever answered, and the start-up failure when the
// UDP port cannot be bound.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <memory>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "support/db_client.hpp"
#include "support/service.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::countOccurrences;

// A UDP socket bound to a loopback address on an ephemeral port.
class Sender {
public:
    explicit Sender(bool ipv6) : ipv6_(ipv6) {
        fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (ipv6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
            socklen_t len = sizeof a;
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
            port_ = ntohs(a.sin6_port);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
            socklen_t len = sizeof a;
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
            port_ = ntohs(a.sin_port);
        }
    }
    ~Sender() { ::close(fd_); }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    void send(std::string_view payload, int servicePort) const {
        ssize_t n;
        if (ipv6_) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            a.sin6_port = htons(static_cast<uint16_t>(servicePort));
            n = ::sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(servicePort));
            n = ::sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        EXPECT_EQ(n, static_cast<ssize_t>(payload.size())) << "sendto failed";
    }

    // True when anything arrives on this socket within `wait`.
    bool receivesAnything(std::chrono::milliseconds wait) const {
        timeval tv{0, static_cast<suseconds_t>(std::chrono::microseconds(wait).count())};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[16];
        return ::recv(fd_, buf, sizeof buf, 0) >= 0;
    }

    std::string origin() const {
        return (ipv6_ ? "[::1]:" : "127.0.0.1:") + std::to_string(port_);
    }

private:
    bool ipv6_;
    int fd_ = -1;
    int port_ = 0;
};

std::string dump(const std::string& origin, const std::string& data) {
    return "========= RECEPTOR UDP =========\nOrigen: " + origin + "\nTamaño: " + std::to_string(data.size()) +
           " bytes\nDatos: " + data + "\n================================\n";
}

// One service for the whole suite; every case marks its records with a
// fresh nonce so the table's other rows never matter.
class UdpIntake : public ::testing::Test {
protected:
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
        if (service) service->kill();
        if (client) client->exec("DROP TABLE IF EXISTS " + table);
        service.reset();
        client.reset();
    }

    void SetUp() override {
        if (!db.available()) GTEST_SKIP() << "TEST_DB_HOST is not set (start the sandbox database)";
        ASSERT_TRUE(service->waitForOut("Servidor UDP iniciado en puerto " + std::to_string(port) + "\n"))
            << service->out() << service->err();
        // The banner may still be on its way; it is complete once HTTP is served.
        ASSERT_TRUE(service->waitServing(port)) << service->out() << service->err();
        markNow();
    }

    // Later checks see only what the service writes from now on.
    void markNow() {
        outBefore_ = service->out().size();
        errBefore_ = service->err().size();
    }

    // What the service wrote since this case began.
    std::string newOut() const { return service->out().substr(outBefore_); }
    std::string newErr() const { return service->err().substr(errBefore_); }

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

    std::string stored() const { return "Datos UDP insertados en tabla " + table + "\n"; }

    static std::string nonce() {
        static std::mt19937_64 rng(std::random_device{}());
        return std::to_string(rng());
    }

    // Rows whose JSON holds `marker`, as (ident, json_data) in insertion order.
    std::vector<std::pair<std::string, std::string>> rowsWith(const std::string& marker) const {
        std::vector<std::pair<std::string, std::string>> rows;
        for (auto& row : client->query("SELECT ident, json_data FROM " + table + " WHERE json_data LIKE '%" + marker +
                                       "%' ORDER BY id")) {
            rows.emplace_back(row[0].value_or("NULL"), row[1].value_or("NULL"));
        }
        return rows;
    }

    std::size_t outBefore_ = 0, errBefore_ = 0;
};

TEST_F(UdpIntake, DumpThenStorageLinesThenRowForIPv4AndIPv6Senders) {
    for (bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "IPv6 sender" : "IPv4 sender");
        markNow();
        Sender sender(ipv6);
        const std::string mark = nonce();
        const std::string payload = R"({"n":")" + mark + R"(","ident":"dev-1"})";
        sender.send(payload, port);
        ASSERT_TRUE(waitForNewOut(stored())) << newOut() << newErr();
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
    ASSERT_TRUE(waitForNewOut(stored(), 2)) << newOut() << newErr();
    using Rows = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(rowsWith(mark), (Rows{{"first", R"({"ident":"first","m":")" + mark + R"("})"},
                                    {"third", R"({"ident":"third","m":")" + mark + R"("})"}}));
    EXPECT_EQ(countOccurrences(newErr(), "No se encontró 'ident' en datos UDP\n"), 1u);
    // The missing-ident line comes between the two records' storage lines.
    const std::string storageLine = "Datos insertados correctamente en la tabla " + table + "\n";
    EXPECT_EQ(newOut(), dump(sender.origin(), payload) + storageLine + stored() + storageLine + stored());
}

TEST_F(UdpIntake, EmptyDatagramIsADecodingError) {
    Sender sender(false);
    sender.send("", port);
    ASSERT_TRUE(waitForNewErr("Error parseando JSON UDP: unexpected end of JSON input\n")) << newErr();
    EXPECT_EQ(newOut(), dump(sender.origin(), ""));
    EXPECT_NE(newOut().find("Tamaño: 0 bytes\nDatos: \n"), std::string::npos);
}

TEST_F(UdpIntake, EmptyListAndNullGiveTheDumpOnly) {
    Sender sender(false);
    sender.send("[]", port);
    sender.send("null", port);
    ASSERT_TRUE(waitForNewOut("================================\n", 2)) << newOut();
    std::this_thread::sleep_for(300ms);  // nothing more may follow
    const std::string out = newOut();
    EXPECT_EQ(countOccurrences(out, "Datos: []\n"), 1u);
    EXPECT_EQ(countOccurrences(out, "Datos: null\n"), 1u);
    EXPECT_EQ(out.size(), dump(sender.origin(), "[]").size() + dump(sender.origin(), "null").size()) << out;
    EXPECT_EQ(newErr(), "");
}

TEST_F(UdpIntake, EmptyAndNullIdentsAreStored) {
    Sender sender(false);
    const std::string mark = nonce();
    sender.send(R"({"ident":"","m":")" + mark + R"("})", port);
    ASSERT_TRUE(waitForNewOut(stored())) << newOut() << newErr();
    sender.send(R"({"ident":null,"m":")" + mark + R"("})", port);
    ASSERT_TRUE(waitForNewOut(stored(), 2)) << newOut() << newErr();
    using Rows = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(rowsWith(mark), (Rows{{"", R"({"ident":"","m":")" + mark + R"("})"},
                                    {"<nil>", R"({"ident":null,"m":")" + mark + R"("})"}}));
    EXPECT_EQ(newErr(), "");
}

TEST_F(UdpIntake, LargestIPv4DatagramIsStoredWhole) {
    Sender sender(false);
    const std::string mark = nonce();
    std::string payload = R"({"ident":"big","m":")" + mark + R"(","pad":")";
    payload.append(65507 - payload.size() - 2, 'x');
    payload.append("\"}");
    ASSERT_EQ(payload.size(), 65507u);
    sender.send(payload, port);
    ASSERT_TRUE(waitForNewOut(stored())) << newErr();
    EXPECT_NE(newOut().find("Tamaño: 65507 bytes\nDatos: " + payload + "\n"), std::string::npos);
    auto rows = rowsWith(mark);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].second, payload);  // already in canonical form
}

TEST_F(UdpIntake, PercentSignsAndLineBreaksPrintedRaw) {
    Sender sender(false);
    const std::string mark = nonce();
    const std::string payload = "[\n {\"ident\":\"pct %d %s %v 100%\",\"m\":\"" + mark + "\"}\r\n]\n";
    sender.send(payload, port);
    ASSERT_TRUE(waitForNewOut(stored())) << newOut() << newErr();
    EXPECT_EQ(newOut().substr(0, dump(sender.origin(), payload).size()), dump(sender.origin(), payload));
    auto rows = rowsWith(mark);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].first, "pct %d %s %v 100%");
}

TEST_F(UdpIntake, RefusedInsertIsLoggedAndTheNextRecordStored) {
    Sender sender(false);
    const std::string mark = nonce();
    const std::string longIdent(300, 'i');  // longer than the ident column
    sender.send(R"([{"ident":")" + longIdent + R"("},{"ident":"after","m":")" + mark + R"("}])", port);
    ASSERT_TRUE(waitForNewOut(stored())) << newOut() << newErr();
    EXPECT_NE(newErr().find("Error insertando datos UDP: error al insertar datos en " + table + ": Error 1406 (22001): "),
              std::string::npos)
        << newErr();
    EXPECT_EQ(rowsWith(mark).size(), 1u);
}

TEST_F(UdpIntake, BurstOfDatagramsAllStored) {
    Sender v4(false), v6(true);
    const std::string mark = nonce();
    constexpr int count = 200;
    for (int i = 0; i < count; ++i) {
        (i % 2 ? v6 : v4).send(R"({"ident":"burst-)" + std::to_string(i) + R"(","m":")" + mark + R"("})", port);
    }
    ASSERT_TRUE(waitForNewOut(stored(), count, 20s)) << newErr();
    EXPECT_EQ(client->scalar("SELECT COUNT(DISTINCT ident) FROM " + table + " WHERE json_data LIKE '%" + mark + "%'"),
              std::to_string(count));
    EXPECT_EQ(countOccurrences(newOut(), "========= RECEPTOR UDP =========\n"), static_cast<std::size_t>(count));
}

TEST_F(UdpIntake, NoDatagramIsEverAnswered) {
    Sender v4(false), v6(true);
    for (const Sender* sender : {&v4, &v6}) {
        sender->send(R"({"ident":"answer-me"})", port);
        sender->send("not json", port);
        sender->send("", port);
    }
    ASSERT_TRUE(waitForNewOut("RECEPTOR UDP", 6)) << newOut();
    ASSERT_TRUE(waitForNewOut(stored(), 2)) << newErr();
    EXPECT_FALSE(v4.receivesAnything(300ms));
    EXPECT_FALSE(v6.receivesAnything(300ms));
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
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

    testsupport::ServiceProcess service(testsupport::serviceEnv(db, std::to_string(port)));
    auto status = service.waitExit(15s);
    ::close(holder);
    ASSERT_TRUE(status.has_value()) << "the service kept running";
    EXPECT_EQ(*status, 1);
    EXPECT_NE(service.err().find(" Error al iniciar servidor UDP:listen udp 0.0.0.0:" + std::to_string(port) +
                                 ": bind: address already in use\n"),
              std::string::npos)
        << service.err();
    EXPECT_EQ(service.out().find("Servidor UDP iniciado"), std::string::npos);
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
    if (err.find("Error al iniciar servidor UDP:") != std::string::npos) {
        EXPECT_NE(err.find(udpLine), std::string::npos) << err;
    } else {
        EXPECT_NE(service.out().find("  - /tarvelo\n"), std::string::npos) << "only the HTTP listen may fail first";
    }
    EXPECT_EQ(service.out().find("Servidor UDP iniciado"), std::string::npos);
    testsupport::DbClient(db).exec("DROP TABLE IF EXISTS flespi__1");
}

}  // namespace
