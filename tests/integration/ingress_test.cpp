// Opening the intake port to the outside, as a peer sees it through the
// real binary: HTTPS (versions, client certificates, reload on SIGHUP),
// tokens, the source allow-list for TCP and UDP, UDP switched off, and
// compressed bodies up to the bomb. Certificates are made on every run.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/db_client.hpp"
#include "support/raw_http.hpp"
#include "support/service.hpp"
#include "support/tls_client.hpp"
#include "support/udp_sender.hpp"

using namespace testsupport;

namespace {

// Both tokens are 30 characters, over the minimum of 16 that the start-up check asks for. Tests
// also search logs and metrics for them verbatim, so they must not resemble anything the service
// prints by itself.
const std::string tokenA = "rotating-token-AAAA-0123456789";
const std::string tokenB = "rotating-token-BBBB-9876543210";

// Content-Length counts bytes, so compressed bodies holding zero bytes pass unharmed. Extra
// headers come without their line ending. HTTP/1.1 keeps the connection open by default, so a
// caller that reads until the peer closes has to pass "Connection: close".
std::string request(const std::string& body, const std::vector<std::string>& extraHeaders = {},
                    const std::string& method = "POST") {
    std::string r =
        method + " / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    for (const auto& h : extraHeaders) r += h + "\r\n";
    return r + "\r\n" + body;
}

// The ident goes in unescaped, so it must hold no quote or backslash. record("a") gives
// {"ident":"a","v":1}. Tests use a different ident for each request they want to count with
// rows().
std::string record(const std::string& ident) { return R"({"ident":")" + ident + R"(","v":1})"; }

// Compresses in a single deflate call. windowBits picks the wrapper around the data: MAX_WBITS
// alone gives a zlib stream, and 16 more gives a gzip member.
std::string encode(const std::string& text, int windowBits) {
    z_stream z{};
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
    // The bound depends on the stream's parameters, so it is asked for after the init. With room
    // for the worst case, Z_FINISH can complete in one call and needs no loop.
    std::string out(deflateBound(&z, text.size()), '\0');
    // The cast only satisfies zlib's non-const input pointer; deflate does not write to its input.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    // Cuts the buffer from the worst-case size to what was written; the leftover zeros would
    // otherwise be sent as part of the body.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}
std::string gzip(const std::string& text) { return encode(text, 16 + MAX_WBITS); }
// HTTP's "deflate" coding means this zlib wrapper, not a bare deflate stream.
std::string zlibStream(const std::string& text) { return encode(text, MAX_WBITS); }

// `bytes` copies of one byte as a gzip member, made a MiB at a time.
std::string gzipOfOneByte(std::size_t bytes) {
    z_stream z{};
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    const std::string block(1 << 20, 'a');
    std::string out;
    char buf[1 << 16];
    // `left` drops before deflate runs, so it is zero exactly on the last block and selects
    // Z_FINISH there. For 1 GiB that is 1023 blocks with Z_NO_FLUSH and one that ends the member.
    // With zero bytes the loop never runs and the result is empty.
    for (std::size_t left = bytes; left > 0;) {
        const std::size_t n = std::min(left, block.size());
        left -= n;
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block.data()));
        z.avail_in = static_cast<uInt>(n);
        // A completely filled output buffer means deflate may hold more, so it is called again
        // until it leaves some room. Moving on earlier would overwrite next_in while input is
        // still unread.
        do {
            z.next_out = reinterpret_cast<Bytef*>(buf);
            z.avail_out = sizeof buf;
            deflate(&z, left == 0 ? Z_FINISH : Z_NO_FLUSH);
            out.append(buf, sizeof buf - z.avail_out);
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    return out;
}

// A TCP connection to loopback `port` from the source address `from`.
int connectFrom(const char* from, int port) {
    // The caller owns the returned descriptor and closes it. Failures are recorded without
    // stopping, since the fatal ASSERT macros cannot be used in a function that returns a value.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "bind " << from;
    // The same struct now becomes the destination; the source was already taken by bind.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "connect from " << from;
    return fd;
}

// What arrives on `fd` until the peer closes (or 5 s pass); `closed` tells which.
std::string readUntilClosed(int fd, bool& closed) {
    std::string got;
    closed = false;
    // Bounds the whole read, so a peer that keeps the connection open ends in `closed` being false
    // and not in a hung test.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // Waits in slices of 100 ms so that the deadline is looked at again even when nothing
        // arrives.
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // Zero is an orderly close and a negative result covers a reset, which a peer can cause by
        // closing with input still unread. Both count as closed.
        if (n <= 0) {
            closed = true;
            break;
        }
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

// Sends datagrams from `from` to loopback `port`.
void sendDatagramFrom(const char* from, int port, const std::string& payload) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &a.sin_addr);
    // A fatal assertion returns from this helper only; the calling test carries on.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // Success means the kernel took the datagram, not that the service handled it, so callers wait
    // for its log output.
    EXPECT_EQ(::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
              static_cast<ssize_t>(payload.size()));
    ::close(fd);
}

// The peak resident memory of a process, in KiB.
long peakRssKib(pid_t pid) {
    // VmHWM is the kernel's high-water mark and does not fall when memory is freed, so a short
    // spike between two readings still shows.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    // Reached when the status file cannot be read or has no such line, for example after the
    // process has gone.
    return -1;
}

// A failed exchange turns into empty text, so a search that must find a series fails as an
// ordinary expectation.
std::string metricsText(int adminPort) {
    auto r = httpExchange(adminPort, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    return r ? r->body : std::string();
}

// The certificates are made once and shared by the whole suite, while each test gets its own
// database client and starts its own service. Tests stay apart because each service listens on a
// free port and its table is named after that port.
class Ingress : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Without a database every test skips itself in SetUp, so making certificates would be
        // wasted work.
        if (!DbEnv::fromEnvironment().available()) return;
        pkiDir_ = std::make_unique<TempDir>();
        pki_ = std::make_unique<TestPki>(pkiDir_->path());
    }
    static void TearDownTestSuite() {
        // Released in the reverse order of creation, because the PKI was built on the directory's
        // path.
        pki_.reset();
        pkiDir_.reset();
    }
    void SetUp() override {
        db_ = DbEnv::fromEnvironment();
        // The skip also returns from SetUp, so client_ stays null and the test body does not run.
        if (!db_.available()) GTEST_SKIP() << "TEST_DB_HOST not set: no sandbox database";
        client_ = std::make_unique<DbClient>(db_);
    }

    // Entries in `extra` win over the defaults from serviceEnv; this is how a test can point
    // DB_PORT at a socket of its own.
    std::map<std::string, std::string> env(int port, std::map<std::string, std::string> extra) {
        auto e = serviceEnv(db_, std::to_string(port));
        for (auto& [k, v] : extra) e[k] = v;
        return e;
    }
    // Gives a path only and is also used for files that do not exist, such as none.pem.
    std::string tls(const std::string& file) { return pki_->path(file); }
    std::map<std::string, std::string> tlsEnv(const std::string& server = "server-1") {
        return {{"TLS_CERT_FILE", tls(server + ".pem")}, {"TLS_KEY_FILE", tls(server + ".key")}};
    }
    // Trusts the test CA and offers no client certificate. Tests adjust the returned copy:
    // certFile and keyFile for mutual TLS, maxVersion for an old client.
    TlsClientOptions trusting() { return TlsClientOptions{tls("ca.pem"), "", "", 0}; }
    // The table name carries the service's port, so port 40000 is counted in flespi_40000. The
    // ident is pasted into the SQL as it is and must not contain a single quote.
    std::size_t rows(int port, const std::string& ident) {
        return std::stoul(
            client_->scalar("SELECT COUNT(*) FROM flespi_" + std::to_string(port) + " WHERE ident='" + ident + "'"));
    }

    static inline std::unique_ptr<TempDir> pkiDir_;
    static inline std::unique_ptr<TestPki> pki_;
    DbEnv db_;
    std::unique_ptr<DbClient> client_;
};

TEST_F(Ingress, HttpsServesAndRefusesPlainHttpAndOldTls) {
    const int port = freePort(), adminPort = freePort();
    auto e = env(port, tlsEnv());
    // The admin port serves /metrics and is read here over plain HTTP, although the intake port
    // speaks TLS.
    e["ADMIN_PORT"] = std::to_string(adminPort);
    ServiceProcess svc(e);
    ASSERT_TRUE(svc.waitServing(port)) << svc.err();
    ASSERT_TRUE(svc.waitServing(adminPort)) << svc.err();

    auto served = tlsExchange(port, trusting(), request(record("tls-served")));
    ASSERT_TRUE(served) << svc.err();
    EXPECT_EQ(served->status, 200) << served->raw;
    EXPECT_EQ(rows(port, "tls-served"), 1u);

    // A batch of many TLS records, larger than one read of the body: every
    // record arrives whole and is stored as it was sent (already canonical).
    const std::string large = R"({"ident":"tls-large","pad":")" + std::string(100, 'x') + R"(","v":1})";
    // Each record is 136 bytes, so the batch is 2500 * 136 plus 2499 commas and two brackets,
    // 342501 bytes. A TLS record carries at most 16384 bytes of data, so at least 21 of them are
    // needed.
    std::string batch = "[" + large;
    // Starts at 1 because the first record is already in the batch.
    for (int i = 1; i < 2500; ++i) batch += "," + large;
    batch += "]";
    auto stored = tlsExchange(port, trusting(), request(batch));
    ASSERT_TRUE(stored) << svc.err();
    EXPECT_EQ(stored->status, 200) << stored->raw;
    EXPECT_NE(stored->body.find("\"records_processed\":2500,"), std::string::npos) << stored->body;
    EXPECT_EQ(rows(port, "tls-large"), 2500u);
    // One distinct value means all 2500 rows are equal; the next check compares one of them with
    // the text sent. Together they cover every row without fetching them all.
    EXPECT_EQ(client_->scalar("SELECT COUNT(DISTINCT json_data) FROM flespi_" + std::to_string(port) +
                              " WHERE ident='tls-large'"),
              "1");
    EXPECT_EQ(
        client_->scalar("SELECT json_data FROM flespi_" + std::to_string(port) + " WHERE ident='tls-large' LIMIT 1"),
        large);

    // Plain HTTP gets no HTTP reply: the bytes fail the handshake and the connection closes.
    int plain = connectFrom("127.0.0.1", port);
    const std::string bytes = request(record("tls-plain"));
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the whole test program.
    ASSERT_EQ(::send(plain, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    bool closed = false;
    EXPECT_EQ(readUntilClosed(plain, closed).find("HTTP/"), std::string::npos);
    EXPECT_TRUE(closed);
    ::close(plain);

    TlsClientOptions old = trusting();
    // Caps the client at TLS 1.1, so the handshake can only succeed if the server accepts a
    // version that old.
    old.maxVersion = TLS1_1_VERSION;
    TlsConnection tls11(port, old);
    EXPECT_FALSE(tls11.established());
    EXPECT_EQ(rows(port, "tls-plain"), 0u);

    EXPECT_TRUE(svc.waitForErr("http: TLS handshake error from 127.0.0.1:"));
    const std::string metrics = metricsText(adminPort);
    // Shows that the series exists, so the next check cannot pass merely because it is absent. By
    // now two handshakes have failed, and the value is only required to differ from zero.
    EXPECT_NE(metrics.find("telematics_receiver_tls_handshake_failures_total "), std::string::npos);
    EXPECT_EQ(metrics.find("telematics_receiver_tls_handshake_failures_total 0\n"), std::string::npos) << metrics;
    // Only the leading digit is matched, as the certificate is new on every run and the exact
    // expiry changes with it. An unset value of 0 would not match.
    EXPECT_NE(metrics.find("telematics_receiver_tls_certificate_expiry_timestamp_seconds 1"), std::string::npos)
        << metrics;
    EXPECT_NE(svc.err().find("TLS: certificado " + tls("server-1.pem")), std::string::npos) << svc.err();
}

// Every wrong setting must end the process with code 1 and name the variable at fault, both when
// serving and under --check, so that a check beforehand predicts what the real start would do.
TEST_F(Ingress, BadSettingsStopTheStart) {
    // The temporary stream closes at the end of this statement, so the file is complete before any
    // service reads it.
    std::ofstream(pkiDir_->path() + "/garbage.pem") << "not a certificate\n";
    struct Case {
        const char* name;
        std::map<std::string, std::string> settings;
        // The text expected right after the common prefix "Error en la configuración: ".
        std::string err;
    };
    // List entries are numbered from 1 and blanks around them do not count. A valid token followed
    // by ",," is therefore reported at entry 2, and the list " , " already at entry 1.
    const Case cases[] = {
        {"certificate without key", {{"TLS_CERT_FILE", tls("server-1.pem")}}, "TLS_KEY_FILE: falta"},
        {"key without certificate", {{"TLS_KEY_FILE", tls("server-1.key")}}, "TLS_CERT_FILE: falta"},
        {"client CAs without TLS", {{"TLS_CLIENT_CA_FILE", tls("ca.pem")}}, "TLS_CLIENT_CA_FILE: requiere TLS"},
        {"missing certificate file",
         {{"TLS_CERT_FILE", tls("none.pem")}, {"TLS_KEY_FILE", tls("server-1.key")}},
         "TLS_CERT_FILE: open " + tls("none.pem") + ": No such file or directory"},
        {"certificate file of garbage",
         {{"TLS_CERT_FILE", tls("garbage.pem")}, {"TLS_KEY_FILE", tls("server-1.key")}},
         "TLS_CERT_FILE: " + tls("garbage.pem") + ": no se pudo leer el certificado PEM"},
        {"key of another certificate",
         {{"TLS_CERT_FILE", tls("server-1.pem")}, {"TLS_KEY_FILE", tls("server-2.key")}},
         "TLS_KEY_FILE: " + tls("server-2.key") + ": la clave no corresponde al certificado de TLS_CERT_FILE"},
        {"encrypted key",
         {{"TLS_CERT_FILE", tls("server-1.pem")}, {"TLS_KEY_FILE", tls("encrypted.key")}},
         "TLS_KEY_FILE: " + tls("encrypted.key") + ": no se pudo leer una clave privada PEM sin cifrar"},
        {"client CA file of garbage",
         {{"TLS_CERT_FILE", tls("server-1.pem")},
          {"TLS_KEY_FILE", tls("server-1.key")},
          {"TLS_CLIENT_CA_FILE", tls("garbage.pem")}},
         "TLS_CLIENT_CA_FILE: " + tls("garbage.pem") + ": no se pudo leer ningún certificado PEM de CA"},
        {"short token", {{"AUTH_TOKENS", tokenA + ",short-secret"}}, "AUTH_TOKENS: el token 2 tiene menos de 16"},
        {"empty token", {{"AUTH_TOKENS", tokenA + ",,"}}, "AUTH_TOKENS: el token 2 está vacío"},
        {"UDP switch", {{"UDP_ENABLED", "maybe"}}, "UDP_ENABLED: se esperaba true/false"},
        {"source host name", {{"ALLOWED_SOURCES", "localhost"}}, "ALLOWED_SOURCES: entrada 1 \"localhost\""},
        {"source malformed", {{"ALLOWED_SOURCES", "127.0.0.1, 10.0.0.300"}}, "ALLOWED_SOURCES: entrada 2"},
        {"IPv4 prefix",
         {{"ALLOWED_SOURCES", "10.0.0.0/33"}},
         "ALLOWED_SOURCES: entrada 1 \"10.0.0.0/33\": el prefijo pasa de 32"},
        {"IPv6 prefix",
         {{"ALLOWED_SOURCES", "::1/129"}},
         "ALLOWED_SOURCES: entrada 1 \"::1/129\": el prefijo pasa de 128"},
        {"empty source entry", {{"ALLOWED_SOURCES", "127.0.0.1,,::1"}}, "ALLOWED_SOURCES: entrada 2 vacía"},
        {"empty source list", {{"ALLOWED_SOURCES", " , "}}, "ALLOWED_SOURCES: entrada 1 vacía"},
    };
    for (const auto& c : cases) {
        for (const char* mode : {"serve", "--check"}) {
            SCOPED_TRACE(std::string(c.name) + " " + mode);
            const int port = freePort();
            ServiceProcess svc(
                env(port, c.settings), {}, std::nullopt,
                mode == std::string("serve") ? std::vector<std::string>{} : std::vector<std::string>{"--check"});
            // An exit code is required within the limit; a service that starts and keeps running
            // gives none and fails the comparison.
            EXPECT_EQ(svc.waitExit(10s), 1) << svc.err();
            EXPECT_NE(svc.err().find("Error en la configuración: " + c.err), std::string::npos) << svc.err();
            // The listening message must not appear, which shows that the settings are judged
            // before the port is announced.
            EXPECT_EQ(svc.out().find("escuchando"), std::string::npos) << svc.out();
            // A token is never repeated back, even when it is refused.
            EXPECT_EQ(svc.err().find(tokenA), std::string::npos);
            // The refused token is identified by its position in the list, never by its text.
            EXPECT_EQ(svc.err().find("short-secret"), std::string::npos);
        }
    }
}

TEST_F(Ingress, CheckReportsTheIngressSettings) {
    const int port = freePort();
    auto e = env(port, tlsEnv());
    e["AUTH_TOKENS"] = tokenA + "," + tokenB;
    e["ALLOWED_SOURCES"] = "127.0.0.1, ::1";
    e["UDP_ENABLED"] = "off";
    ServiceProcess svc(e, {}, std::nullopt, {"--check"});
    ASSERT_EQ(svc.waitExit(10s), 0) << svc.err();
    // The counts follow from the settings above: two tokens and two source entries. Tokens are
    // reported by number only, as the checks below confirm.
    for (const char* text : {"Comprobación: TLS con ", "Comprobación: 2 token(s)", "con 2 entrada(s)",
                             "Comprobación: UDP desactivado", "Comprobación correcta"})
        EXPECT_NE(svc.out().find(text), std::string::npos) << text << "\n" << svc.out();
    EXPECT_EQ(svc.out().find(tokenA), std::string::npos);
    EXPECT_EQ(svc.out().find(tokenB), std::string::npos);

    // Runs with the same environment, where UDP_ENABLED is "off", yet the text must show "true":
    // help prints defaults and not the current values.
    ServiceProcess help(e, {}, std::nullopt, {"--help"});
    ASSERT_EQ(help.waitExit(10s), 0);
    for (const char* name : {"TLS_CERT_FILE", "TLS_KEY_FILE", "TLS_CLIENT_CA_FILE", "AUTH_TOKENS", "ALLOWED_SOURCES",
                             "UDP_ENABLED         true"})
        EXPECT_NE(help.out().find(name), std::string::npos) << name;
    EXPECT_EQ(help.out().find(tokenA), std::string::npos);
}

TEST_F(Ingress, MutualTls) {
    const int port = freePort();
    auto settings = tlsEnv();
    settings["TLS_CLIENT_CA_FILE"] = tls("ca.pem");
    ServiceProcess svc(env(port, settings));
    ASSERT_TRUE(svc.waitServing(port)) << svc.err();
    struct Case {
        const char* name;
        std::string cert;
        // Decides both the expected reply and the expected number of rows.
        bool served;
    };
    const Case cases[] = {
        {"client certificate from the CA", "client", true},
        {"no client certificate", "", false},
        {"self-signed client certificate", "stranger", false},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TlsClientOptions options = trusting();
        // An empty name leaves the options without a certificate, which is the anonymous client.
        if (!c.cert.empty()) {
            options.certFile = tls(c.cert + ".pem");
            options.keyFile = tls(c.cert + ".key");
        }
        const std::string ident = "mtls-" + std::to_string(i++);
        auto r = tlsExchange(port, options, request(record(ident)));
        // In TLS 1.3 a client can finish its side of the handshake before the server rejects its
        // certificate. The test therefore judges by the reply and the stored row, not by whether
        // the connection seemed established.
        EXPECT_EQ(r.has_value() && r->status == 200, c.served) << svc.err();
        EXPECT_EQ(rows(port, ident), c.served ? 1u : 0u);
    }
}

TEST_F(Ingress, SighupReloadsTheCertificateAndKeepsTheLastGoodOne) {
    TempDir dir;
    const std::string cert = dir.path() + "/cert.pem", key = dir.path() + "/key.pem";
    // The service keeps reading the same two paths while their contents change. Both files are
    // replaced before the signal, because a certificate with the other server's key would be
    // refused.
    auto install = [&](const std::string& server) {
        std::filesystem::copy_file(tls(server + ".pem"), cert, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::copy_file(tls(server + ".key"), key, std::filesystem::copy_options::overwrite_existing);
    };
    install("server-1");
    const int port = freePort();
    ServiceProcess svc(env(port, {{"TLS_CERT_FILE", cert}, {"TLS_KEY_FILE", key}}));
    ASSERT_TRUE(svc.waitServing(port)) << svc.err();

    // Opened before the reload and left idle, to be used again once the certificate has changed.
    TlsConnection before(port, trusting());
    ASSERT_TRUE(before.established()) << before.error();
    EXPECT_EQ(before.peerCommonName(), "server-1");

    install("server-2");
    ASSERT_EQ(::kill(svc.pid(), SIGHUP), 0);
    // The signal is handled asynchronously. Without waiting for this message the next connection
    // could still be given the old certificate.
    ASSERT_TRUE(svc.waitForErr("certificado recargado")) << svc.err();
    TlsConnection after(port, trusting());
    ASSERT_TRUE(after.established()) << after.error();
    EXPECT_EQ(after.peerCommonName(), "server-2");
    // The connection opened before keeps its session and is still served.
    ASSERT_TRUE(before.send(request(record("reload-before"))));
    auto r = before.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);

    // Breaks the certificate only; the key file still belongs to server-2. The error must
    // therefore name TLS_CERT_FILE.
    std::ofstream(cert, std::ios::trunc) << "-----BEGIN CERTIFICATE-----\nbroken\n";
    ASSERT_EQ(::kill(svc.pid(), SIGHUP), 0);
    ASSERT_TRUE(svc.waitForErr("no se pudo recargar, se mantiene el certificado anterior: TLS_CERT_FILE")) << svc.err();
    TlsConnection kept(port, trusting());
    ASSERT_TRUE(kept.established()) << kept.error();
    // New connections get server-2, the last pair that loaded, and not server-1 from the start.
    EXPECT_EQ(kept.peerCommonName(), "server-2");
    // A zero wait just asks whether the process has ended; the failed reload must not have stopped
    // it.
    EXPECT_FALSE(svc.waitExit(0ms).has_value());
}

// A reload asked while the service still waits for its database (a
// renewal hook at the wrong moment) does not end it.
TEST_F(Ingress, SighupWhileStartingIsNotFatal) {
    // A database that takes the connection and never says a word.
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port is left at zero for the kernel to choose; getsockname reads it back below so that
    // it can be passed on as DB_PORT.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Nothing ever calls accept. The kernel completes connections into the backlog by itself, so
    // the service connects and then waits for a greeting that never comes.
    ASSERT_EQ(::listen(silent, 4), 0);
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &length), 0);
    auto e = env(freePort(), tlsEnv());
    e["DB_PORT"] = std::to_string(ntohs(a.sin_port));
    ServiceProcess svc(e);
    // A listening socket becomes readable when a connection is pending. That moment proves the
    // service has reached the database step and is still starting up.
    pollfd waiting{silent, POLLIN, 0};
    ASSERT_EQ(::poll(&waiting, 1, 5000), 1) << "the service never reached its database";
    // The default action of SIGHUP ends a process, so surviving depends on the service having
    // dealt with the signal before it contacts the database.
    ASSERT_EQ(::kill(svc.pid(), SIGHUP), 0);
    EXPECT_FALSE(svc.waitExit(500ms).has_value()) << svc.err();
    // The service is still waiting for a database that will not answer, so it is ended here before
    // the socket is closed.
    svc.kill();
    ::close(silent);
}

TEST_F(Ingress, TokensAreCheckedBeforeTheBody) {
    const int port = freePort(), adminPort = freePort();
    // The blanks around the tokens are deliberate: the cases below only pass if they are trimmed.
    ServiceProcess svc(
        env(port, {{"AUTH_TOKENS", " " + tokenA + " , " + tokenB}, {"ADMIN_PORT", std::to_string(adminPort)}}));
    ASSERT_TRUE(svc.waitServing(port)) << svc.err();
    // Base64 by hand: `bits` collects bytes and `count` says how many low bits are still to be
    // written. For "Hi", H gives S and leaves 2 bits, i makes 10 and gives G, the last 4 bits are
    // filled with zeros to give k, and one = completes "SGk=".
    auto basic = [](const std::string& userAndToken) {
        static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        unsigned bits = 0;
        int count = 0;
        for (unsigned char c : userAndToken) {
            // Older bits run off the top of the unsigned value harmlessly, as no more than 12 are
            // pending at a time.
            bits = (bits << 8) | c;
            count += 8;
            while (count >= 6) out += alphabet[(bits >> (count -= 6)) & 63];
        }
        if (count > 0) out += alphabet[(bits << (6 - count)) & 63];
        while (out.size() % 4) out += '=';
        return out;
    };
    struct Case {
        const char* name;
        std::vector<std::string> headers;
        bool accepted;
    };
    // The scheme name matches in any case. With Basic the token is the password and the user name
    // does not matter, so a token in the user's place is refused. Two Authorization headers are
    // refused even when both carry a valid token.
    const Case cases[] = {
        {"bearer, first token", {"Authorization: Bearer " + tokenA}, true},
        {"bearer, second token", {"Authorization: Bearer " + tokenB}, true},
        {"scheme in lower case", {"authorization: bearer " + tokenB}, true},
        {"basic with a user", {"Authorization: Basic " + basic("flespi:" + tokenA)}, true},
        {"basic with an empty user", {"Authorization: BASIC " + basic(":" + tokenB)}, true},
        {"no header", {}, false},
        {"wrong token", {"Authorization: Bearer " + tokenA.substr(0, tokenA.size() - 1) + "X"}, false},
        {"token without scheme", {"Authorization: " + tokenA}, false},
        {"token as the basic user", {"Authorization: Basic " + basic(tokenA + ":")}, false},
        {"two headers", {"Authorization: Bearer " + tokenA, "Authorization: Bearer " + tokenA}, false},
        {"other header", {"X-Token: " + tokenA}, false},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string ident = "auth-" + std::to_string(i++);
        auto r = httpExchange(port, request(record(ident), c.headers));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.accepted ? 200 : 401) << r->raw;
        EXPECT_EQ(rows(port, ident), c.accepted ? 1u : 0u);
        if (!c.accepted) {
            EXPECT_NE(r->raw.find("Www-Authenticate: Bearer realm=\"telematics-receiver\"\r\n"), std::string::npos);
            EXPECT_NE(r->raw.find("Www-Authenticate: Basic realm=\"telematics-receiver\""), std::string::npos);
            // The connection has to end after a refusal, since unread body bytes would otherwise
            // be taken for the next request.
            EXPECT_EQ(r->header("Connection"), "close");
        }
    }

    // A refusal for a 50 MB body comes at once, and the body is never read.
    RawConnection big(port);
    const auto started = std::chrono::steady_clock::now();
    // Promises 50000000 bytes but sends only 65536. A server that waited for the whole body before
    // checking the token would not answer at all.
    ASSERT_TRUE(big.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 50000000\r\n\r\n" + std::string(65536, '[')));
    auto r = big.readResponse(5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_TRUE(big.waitClosed(5s));

    EXPECT_TRUE(svc.waitForErr("http: petición sin autorización de 127.0.0.1:"));
    const std::string metrics = metricsText(adminPort);
    EXPECT_EQ(metrics.find("telematics_receiver_auth_refusals_total 0\n"), std::string::npos) << metrics;
    // The checks above used both tokens in accepted and refused requests, so this covers what the
    // service writes in either case.
    for (const std::string* token : {&tokenA, &tokenB}) {
        EXPECT_EQ(svc.err().find(*token), std::string::npos);
        EXPECT_EQ(svc.out().find(*token), std::string::npos);
        EXPECT_EQ(metrics.find(*token), std::string::npos);
    }
}

TEST_F(Ingress, AllowListClosesTcpAtAcceptAndDropsDatagrams) {
    const int port = freePort(), adminPort = freePort();
    ServiceProcess svc(
        env(port, {{"ALLOWED_SOURCES", "10.0.0.0/8, 127.0.0.1 ,::1"}, {"ADMIN_PORT", std::to_string(adminPort)}}));
    ASSERT_TRUE(svc.waitServing(port)) << svc.err();
    // UDP starts separately from the HTTP port, and a datagram sent before it is bound would be
    // lost without a trace.
    ASSERT_TRUE(svc.waitForOut("Servidor UDP iniciado"));

    struct Case {
        const char* from;
        bool allowed;
    };
    for (const Case& c : {Case{"127.0.0.1", true}, Case{"127.0.0.2", false}}) {
        SCOPED_TRACE(c.from);
        const std::string ident = std::string("src-tcp-") + c.from;
        // Connecting works for the refused address too, because the kernel completes the
        // connection before the service accepts it. The refusal only shows afterwards, as a close
        // without a single byte.
        int fd = connectFrom(c.from, port);
        // Asks the server to close after its reply; otherwise the allowed case would sit in
        // readUntilClosed until the deadline.
        const std::string bytes = request(record(ident), {"Connection: close"});
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        bool closed = false;
        const std::string reply = readUntilClosed(fd, closed);
        ::close(fd);
        EXPECT_TRUE(closed);
        EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK", 0) == 0, c.allowed) << reply;
        if (!c.allowed) {
            EXPECT_EQ(reply, "");
        }
        EXPECT_EQ(rows(port, ident), c.allowed ? 1u : 0u);
    }

    // The refused datagram goes first. Once the allowed one appears in the output, the absence of
    // the other means it was dropped and not merely still waiting.
    sendDatagramFrom("127.0.0.2", port, record("src-udp-refused"));
    sendDatagramFrom("127.0.0.1", port, record("src-udp-allowed"));
    ASSERT_TRUE(svc.waitForOut("src-udp-allowed"));
    ASSERT_TRUE(svc.waitForErr("Datagrama UDP de 127.0.0.2:"));
    EXPECT_EQ(svc.out().find("src-udp-refused"), std::string::npos);
    EXPECT_EQ(svc.out().find("127.0.0.2"), std::string::npos);
    EXPECT_TRUE(svc.waitForErr("http: conexión de 127.0.0.2:"));
    const std::string metrics = metricsText(adminPort);
    // One refused connection and one refused datagram were sent, so each transport must count
    // exactly 1.
    EXPECT_NE(metrics.find("telematics_receiver_source_refusals_total{transport=\"http\"} 1\n"), std::string::npos)
        << metrics;
    EXPECT_NE(metrics.find("telematics_receiver_source_refusals_total{transport=\"udp\"} 1\n"), std::string::npos)
        << metrics;
}

TEST_F(Ingress, UdpSwitchedOff) {
    const int port = freePort();
    ServiceProcess svc(env(port, {{"UDP_ENABLED", "No"}}));
    ASSERT_TRUE(svc.waitServing(port)) << svc.err();
    // Nothing holds the UDP port: this test can bind it itself.
    int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Binding fails if another socket already holds this UDP port on the wildcard address. The
    // service's own TCP listener does not interfere, as TCP and UDP ports are separate.
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << errno;
    ::close(fd);
    auto r = httpExchange(port, request(record("udp-off-http")));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // With the switch off, normal output must not mention UDP at all, not even a start-up line.
    EXPECT_EQ(svc.out().find("UDP"), std::string::npos) << svc.out();
}

TEST_F(Ingress, ContentCodings) {
    const int port = freePort();
    ServiceProcess svc(env(port, {}));
    ASSERT_TRUE(svc.waitServing(port)) << svc.err();
    struct Case {
        const char* name;
        std::string coding;
        std::string body;
        int status;
        bool stored;
    };
    const std::string list = "[" + record("coding-gzip-1") + "," + record("coding-gzip-2") + "]";
    const std::string gz = gzip(list);
    // Content-Encoding lists codings in the order they were applied, so "deflate, gzip" is built
    // with gzip outermost and undone from the right. The corrupt body keeps the 10-byte gzip
    // header and the total length but overwrites bytes 10 to 29, so the fault lies past the
    // header. Undecodable data gives 400, an unknown coding 415.
    const Case cases[] = {
        {"gzip", "gzip", gz, 200, true},
        {"x-gzip in capitals", "X-GZIP", gzip(record("coding-xgzip")), 200, true},
        {"deflate", "deflate", zlibStream(record("coding-deflate")), 200, true},
        {"identity", "identity", record("coding-identity"), 200, true},
        {"identity and gzip", "identity, gzip", gzip(record("coding-both")), 200, true},
        {"deflate, then gzip", "deflate, gzip", gzip(zlibStream(record("coding-stacked"))), 200, true},
        {"corrupt", "gzip", gz.substr(0, 10) + std::string(20, 'x') + gz.substr(30), 400, false},
        {"truncated", "gzip", gzip(record("coding-truncated")).substr(0, 20), 400, false},
        {"plain JSON named gzip", "gzip", record("coding-plain"), 400, false},
        {"br", "br", record("coding-br"), 415, false},
        {"list with an unknown coding", "gzip, zstd", gzip(record("coding-zstd")), 415, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = httpExchange(port, request(c.body, {"Content-Encoding: " + c.coding}));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << r->raw;
        // All the decoding failures share one reply, which does not tell the sender what went
        // wrong.
        if (c.status == 400) {
            EXPECT_EQ(r->body, "Error al leer la petición\n");
        }
    }
    // The corrupt body was made from the same two records, so a total of exactly 2 also shows that
    // it stored nothing.
    EXPECT_EQ(rows(port, "coding-gzip-1") + rows(port, "coding-gzip-2"), 2u);
    for (const char* stored : {"coding-xgzip", "coding-deflate", "coding-identity", "coding-both", "coding-stacked"})
        EXPECT_EQ(rows(port, stored), 1u) << stored;
    for (const char* refused : {"coding-truncated", "coding-plain", "coding-br", "coding-zstd"})
        EXPECT_EQ(rows(port, refused), 0u) << refused;
}

TEST_F(Ingress, CompressionBombGets413QuicklyAndSmall) {
    // Deflate shrinks a run of one byte by roughly 1000 to 1, so 1 GiB becomes about 1 MiB. The
    // check below keeps the body under 2 MiB, so it is the unpacked size that has to trigger the
    // 413.
    const std::string bomb = gzipOfOneByte(std::size_t{1} << 30);
    ASSERT_LT(bomb.size(), 2u << 20);
    const int port = freePort();
    ServiceProcess svc(env(port, {}));
    ASSERT_TRUE(svc.waitServing(port)) << svc.err();
    // Warm up: one ordinary request, so the peak before counts the usual working set.
    ASSERT_TRUE(httpExchange(port, request(record("bomb-warmup"))));
    const long before = peakRssKib(svc.pid());

    RawConnection c(port);
    const auto started = std::chrono::steady_clock::now();
    // The headers go on their own and must be accepted; only the sending of the body is allowed to
    // fail.
    ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Encoding: gzip\r\nContent-Length: " +
                       std::to_string(bomb.size()) + "\r\n\r\n"));
    c.send(bomb);  // the server may stop reading part way
    auto r = c.readResponse(10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    const long after = peakRssKib(svc.pid());
    // Both readings are peaks in KiB, so the limit is 32 MiB of growth. Unpacking the whole 1 GiB
    // body in memory would exceed it many times over.
    EXPECT_LT(after - before, 32 * 1024) << "peak RSS rose from " << before << " KiB to " << after << " KiB";
    // The service still serves.
    auto next = httpExchange(port, request(record("bomb-after")));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
}

}  // namespace
