// The real binary's start-up against the sandbox MariaDB: the order of its
// lines, the settings file, and the fatal exits with status 1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <regex>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

#include "support/db_client.hpp"
#include "support/service.hpp"

using namespace testsupport;

namespace {

// Logged when no settings file is found. The tests that supply none compare with it after
// logMessages has cut the timestamp off.
const char* warningLine = "Advertencia: No se pudo cargar el archivo .env, usando valores por defecto";

// The line breaks are dropped, and a last line without one still counts. Empty text gives an empty
// list, not one empty line.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Log lines without their "YYYY/MM/DD HH:MM:SS " prefix; fails the test when
// a line lacks the prefix.
std::vector<std::string> logMessages(const std::string& text) {
    static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    std::vector<std::string> out;
    for (auto& l : lines(text)) {
        EXPECT_TRUE(std::regex_search(l, prefix)) << "log line without timestamp: " << l;
        // The prefix is 10 characters of date, a blank, 8 of time and a blank, 20 in all. A
        // shorter line has already failed the check above and is kept whole, since substr would
        // throw beyond its end.
        out.push_back(l.size() >= 20 ? l.substr(20) : l);
    }
    return out;
}

// In the order in which they are printed, which the normal start compares line by line. The port
// is text because it is shown as it was configured.
std::vector<std::string> bannerLines(const std::string& port) {
    return {"Servidor HTTP/TCP escuchando en el puerto " + port + "...",
            "Servidor UDP escuchando en el puerto " + port + "...",
            "Endpoints HTTP disponibles:", "  - / (handler general)", "  - /tarvelo"};
}

// Each test starts its own service with its own settings; only the way to the database is shared.
class Startup : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = DbEnv::fromEnvironment();
        if (!db_.available()) GTEST_SKIP() << "TEST_DB_HOST not set: no sandbox database";
    }
    DbEnv db_;
};

TEST_F(Startup, NormalStartWritesItsLinesInOrder) {
    std::string port = std::to_string(freePort());
    ServiceProcess svc(serviceEnv(db_, port));
    ASSERT_TRUE(svc.waitForOut("  - /tarvelo\n")) << svc.out() << svc.err();
    // The UDP line is awaited on its own because it may be written after the banner's last line.
    // The output is read only when both are there.
    ASSERT_TRUE(svc.waitForOut("Servidor UDP iniciado en puerto " + port + "\n")) << svc.out();

    // The UDP receiver's own line may fall anywhere after the table line.
    std::vector<std::string> out;
    for (auto& l : lines(svc.out()))
        if (l != "Servidor UDP iniciado en puerto " + port) out.push_back(l);
    std::vector<std::string> expected{"Conexión a la base de datos establecida correctamente",
                                      "Tabla flespi_" + port + " verificada/creada correctamente"};
    // Conexión and Tabla come before the banner, so the table has been checked by the time the
    // ports are announced.
    for (auto& l : bannerLines(port)) expected.push_back(l);
    EXPECT_EQ(out, expected);
    EXPECT_EQ(logMessages(svc.err()), std::vector<std::string>{warningLine});

    DbClient client(db_);
    EXPECT_EQ(client.scalar("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA='" + db_.name +
                            "' AND TABLE_NAME='flespi_" + port + "'"),
              "1");
    // An empty result means that the process had not ended after 200 ms.
    EXPECT_FALSE(svc.waitExit(200ms)) << "the service must keep running";
}

TEST_F(Startup, SettingsFileFillsWhatTheEnvironmentLacks) {
    std::string filePort = std::to_string(freePort());
    std::string envPort = std::to_string(freePort());
    auto env = serviceEnv(db_, envPort);
    // Each line uses another form the file may have: a comment, a plain pair, an export, a colon
    // and a quoted value. The ports differ, so the table's name shows which source supplied the
    // port.
    std::string dotenv = "# sandbox database\nDB_HOST=" + db_.host + "\nexport DB_PORT=" + db_.port +
                         "\nDB_USER: " + db_.user + "\nDB_PASSWORD='" + db_.password + "'\nSERVER_PORT=" + filePort +
                         "\n";
    // With these gone from the environment, the service can reach the database only through the
    // values in the file.
    env.erase("DB_HOST");
    env.erase("DB_PORT");
    env.erase("DB_USER");
    env.erase("DB_PASSWORD");
    // SERVER_PORT stays in the environment, which wins over the file.
    ServiceProcess svc(env, {}, dotenv);
    ASSERT_TRUE(svc.waitForOut("  - /tarvelo\n")) << svc.out() << svc.err();
    EXPECT_NE(svc.out().find("Tabla flespi_" + envPort + " verificada/creada correctamente\n"), std::string::npos);
    EXPECT_EQ(svc.err(), "") << "no warning when the file loads";
}

TEST_F(Startup, UnreachableDatabaseIsFatalBeforeAnythingElse) {
    auto env = serviceEnv(db_, std::to_string(freePort()));
    env["DB_HOST"] = "127.0.0.1";
    env["DB_PORT"] = std::to_string(freePort());  // nothing listens there
    ServiceProcess svc(env);
    EXPECT_EQ(svc.waitExit(), 1);
    EXPECT_EQ(svc.out(), "");
    auto messages = logMessages(svc.err());
    // The warning and the fatal line and nothing else; an empty standard output shows that neither
    // table nor banner was reached.
    ASSERT_EQ(messages.size(), 2u) << svc.err();
    EXPECT_EQ(messages[0], warningLine);
    // rfind with position 0 matches only at the start of the message.
    EXPECT_EQ(messages[1].rfind("Error al conectar con la base de datos:", 0), 0u) << messages[1];
    EXPECT_NE(messages[1].find("127.0.0.1:" + env["DB_PORT"]), std::string::npos) << "names the address";
    EXPECT_EQ(messages[1].find(db_.password), std::string::npos) << "never shows the password";
}

TEST_F(Startup, UnknownDatabaseShowsTheServerError) {
    auto env = serviceEnv(db_, std::to_string(freePort()));
    env["DB_NAME"] = "no_such_db";
    ServiceProcess svc(env);
    EXPECT_EQ(svc.waitExit(), 1);
    auto messages = logMessages(svc.err());
    ASSERT_EQ(messages.size(), 2u) << svc.err();
    // The server's own code, SQLSTATE and text must come through unchanged, directly after the
    // colon.
    EXPECT_EQ(messages[1], "Error al conectar con la base de datos:Error 1049 (42000): Unknown database 'no_such_db'");
    EXPECT_EQ(svc.out(), "");
}

TEST_F(Startup, TakenHttpPortIsFatalAfterTheWholeBanner) {
    int port = freePort();
    // An IPv6 socket that also takes IPv4 holds the TCP port for both families, so the service
    // cannot listen on either. UDP ports are separate, so the UDP receiver is not hindered by it.
    int blocker = ::socket(AF_INET6, SOCK_STREAM, 0);
    int off = 0, on = 1;
    ::setsockopt(blocker, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    ::setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);

    std::string portText = std::to_string(port);
    ServiceProcess svc(serviceEnv(db_, portText));
    // The output is read only after the process has ended, so it is complete.
    EXPECT_EQ(svc.waitExit(), 1);
    ::close(blocker);

    std::string out = svc.out();
    // The line break is part of the search, so a banner line with anything after its text does not
    // match.
    for (auto& l : bannerLines(portText)) EXPECT_NE(out.find(l + "\n"), std::string::npos) << l;
    EXPECT_NE(out.find("Tabla flespi_" + portText + " verificada/creada correctamente\n"), std::string::npos);
    auto messages = logMessages(svc.err());
    ASSERT_EQ(messages.size(), 2u) << svc.err();
    EXPECT_NE(messages[1].find(":" + portText), std::string::npos) << messages[1];
    EXPECT_NE(messages[1].find("address already in use"), std::string::npos) << messages[1];
}

TEST_F(Startup, PortTextThatIsNoPortGetsItsTableThenFails) {
    ServiceProcess svc(serviceEnv(db_, "no port"));
    EXPECT_EQ(svc.waitExit(), 1);
    std::string out = svc.out();
    // The blank in the port text has become an underscore in the table's name.
    EXPECT_NE(out.find("Tabla flespi_no_port verificada/creada correctamente\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  - /tarvelo\n"), std::string::npos) << out;
    auto messages = logMessages(svc.err());
    // At least two, because other lines may stand between the warning and the fatal one; the last
    // must name the port text.
    ASSERT_GE(messages.size(), 2u) << svc.err();
    EXPECT_NE(messages.back().find("no port"), std::string::npos) << messages.back();
}

}  // namespace
