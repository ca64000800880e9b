// Load generator for the UDP intake, and the plain Connector/C insert loop
// it is measured against. Every mode is bounded in time and talks only to
// loopback addresses and the database named by DB_* in the environment.
//
//   udp_sender send  PORT RATE SECONDS MARK  one-record datagrams at RATE per second
//   udp_sender flood PORT SECONDS MARK       as fast as one socket can send
//   udp_sender plain THREADS SECONDS TABLE   rows/s of THREADS threads each running
//                                            prepare/execute/close on its own connection,
//                                            and this client's CPU microseconds per row
//   udp_sender http  PORT COUNT INTERVAL_MS MARK
//                                            COUNT one-record HTTP POSTs, one every INTERVAL_MS,
//                                            each on a new connection; prints the latency p50
//                                            and p99 in ms and how many were answered 200
//   udp_sender freeport                      a port free for TCP and UDP right now
//
// The record is the same in every mode (in canonical form, so the service
// stores the bytes it was sent), so the database does the same work per row.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mysql.h>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A realistic one-record payload of about 550 bytes; keys in byte order.
std::string record(const std::string& mark, unsigned long sequence) {
    char buf[1024];
    int n = std::snprintf(
        buf, sizeof buf,
        "{\"battery.voltage\":4.112,\"channel.id\":1187,\"device.id\":%lu,\"device.name\":\"truck-%lu\","
        "\"engine.ignition.status\":true,\"external.powersource.voltage\":27.813,\"gnss.satellites.count\":11,"
        "\"gsm.signal.level\":78,\"ident\":\"35209308123%04lu\",\"mark\":\"%s\",\"movement.status\":true,"
        "\"peer\":\"192.0.2.44:41235\",\"position.altitude\":412,\"position.direction\":273.5,"
        "\"position.hdop\":0.8,\"position.latitude\":40.416775,\"position.longitude\":-3.70379,"
        "\"position.satellites\":11,\"position.speed\":57,\"position.valid\":true,\"protocol.id\":14,"
        "\"seq\":%lu,\"server.timestamp\":1741356309.123456,\"timestamp\":1741356308}",
        sequence % 5000, sequence % 5000, sequence % 10000, mark.c_str(), sequence);
    return std::string(buf, static_cast<std::size_t>(n));
}

int udpSocketTo(int port, sockaddr_in& to) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int size = 4 * 1024 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    return fd;
}

// Sends at `rate` per second (0: unpaced) for `seconds`; returns how many
// datagrams the kernel accepted.
unsigned long sendPaced(int port, double rate, double seconds, const std::string& mark) {
    sockaddr_in to;
    int fd = udpSocketTo(port, to);
    unsigned long sent = 0;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (auto now = start; now < end; now = Clock::now()) {
        unsigned long due = rate > 0
                                ? static_cast<unsigned long>(std::chrono::duration<double>(now - start).count() * rate)
                                : sent + 64;
        if (sent >= due) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        while (sent < due) {
            std::string payload = record(mark, sent);
            if (::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
                if (errno == ENOBUFS || errno == EAGAIN) break;  // local queue full: retry on the next round
                std::perror("sendto");
                std::exit(1);
            }
            ++sent;
        }
    }
    ::close(fd);
    return sent;
}

const char* env(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

MYSQL* connect() {
    MYSQL* conn = mysql_init(nullptr);
    unsigned port = static_cast<unsigned>(std::atoi(env("DB_PORT", "3306")));
    if (!mysql_real_connect(conn, env("DB_HOST", "127.0.0.1"), env("DB_USER", "root"), env("DB_PASSWORD", ""),
                            env("DB_NAME", "flespi_db"), port, nullptr, 0)) {
        std::fprintf(stderr, "connect: %s\n", mysql_error(conn));
        std::exit(1);
    }
    mysql_query(conn, "SET NAMES utf8mb4");
    return conn;
}

double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct PlainResult {
    double rowsPerSecond;
    double cpuMicrosPerRow;  // this client's CPU time, for comparison with the service's
};

// Each thread: its own connection, and per row the statement is prepared,
// executed and closed, as the service's pool does.
PlainResult plainLoop(int threads, double seconds, const std::string& table) {
    const std::string sql = "\n        INSERT INTO " + table + " (ident, json_data) \n        VALUES (?, ?)\n    ";
    std::atomic<unsigned long> rows{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            mysql_thread_init();
            MYSQL* conn = connect();
            unsigned long seq = static_cast<unsigned long>(t) * 100000000UL;
            while (!stop.load(std::memory_order_relaxed)) {
                std::string json = record("plain", seq++);
                std::string ident = json.substr(json.find("\"ident\":\"") + 9, 15);
                MYSQL_STMT* stmt = mysql_stmt_init(conn);
                MYSQL_BIND bind[2];
                std::memset(bind, 0, sizeof bind);
                unsigned long lengths[2] = {ident.size(), json.size()};
                bind[0].buffer_type = MYSQL_TYPE_STRING;
                bind[0].buffer = ident.data();
                bind[0].length = &lengths[0];
                bind[1].buffer_type = MYSQL_TYPE_STRING;
                bind[1].buffer = json.data();
                bind[1].length = &lengths[1];
                if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) || mysql_stmt_bind_param(stmt, bind) ||
                    mysql_stmt_execute(stmt)) {
                    std::fprintf(stderr, "insert: %s\n", mysql_stmt_error(stmt));
                    std::exit(1);
                }
                mysql_stmt_close(stmt);
                rows.fetch_add(1, std::memory_order_relaxed);
            }
            mysql_close(conn);
            mysql_thread_end();
        });
    }
    auto start = Clock::now();
    double cpuStart = cpuSeconds();
    unsigned long rowsStart = rows.load();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    unsigned long done = rows.load() - rowsStart;
    double cpu = cpuSeconds() - cpuStart;
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    stop = true;
    for (auto& w : workers) w.join();
    return {static_cast<double>(done) / elapsed, done ? cpu * 1e6 / static_cast<double>(done) : 0.0};
}

// A port the kernel hands out for TCP that is also free for a dual-stack UDP bind.
int freePort() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        int tcp = ::socket(AF_INET6, SOCK_STREAM, 0);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        socklen_t len = sizeof a;
        if (::bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(tcp, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ::close(tcp);
            continue;
        }
        int udp = ::socket(AF_INET6, SOCK_DGRAM, 0);
        int off = 0;
        ::setsockopt(udp, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        bool free = ::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(udp);
        ::close(tcp);
        if (free) return ntohs(a.sin6_port);
    }
    return -1;
}

// One POST of one record on a new loopback connection; the status code, or
// 0 when no reply came within 20 s.
int postOne(int port, const std::string& body) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return 0;
    }
    std::string request = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        ::close(fd);
        return 0;
    }
    std::string reply;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    // "HTTP/1.1 200 OK": the status code follows the first space; the whole
    // body must have come (the service closes after it).
    if (reply.size() < 12 || reply.find("\r\n\r\n") == std::string::npos) return 0;
    return std::atoi(reply.c_str() + 9);
}

int httpSamples(int port, int count, int intervalMs, const std::string& mark) {
    std::vector<double> latencies;
    int ok = 0;
    auto next = Clock::now();
    for (int i = 0; i < count; ++i) {
        std::this_thread::sleep_until(next);
        next += std::chrono::milliseconds(intervalMs);
        const std::string body = "{\"ident\":\"http-" + mark + "-" + std::to_string(i) + "\"}";
        auto start = Clock::now();
        int status = postOne(port, body);
        latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (status == 200) ++ok;
    }
    std::sort(latencies.begin(), latencies.end());
    auto at = [&](double q) {
        return latencies[static_cast<std::size_t>(q * static_cast<double>(latencies.size() - 1))];
    };
    std::printf("%.1f %.1f %d\n", at(0.50), at(0.99), ok);
    return 0;
}

int usage() {
    std::fprintf(stderr,
                 "usage: udp_sender send PORT RATE SECONDS MARK | flood PORT SECONDS MARK | "
                 "plain THREADS SECONDS TABLE | http PORT COUNT INTERVAL_MS MARK | freeport\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    std::string mode = argv[1];
    if (mode == "send" && argc == 6) {
        unsigned long sent = sendPaced(std::atoi(argv[2]), std::atof(argv[3]), std::atof(argv[4]), argv[5]);
        std::printf("%lu\n", sent);
        return 0;
    }
    if (mode == "flood" && argc == 5) {
        unsigned long sent = sendPaced(std::atoi(argv[2]), 0, std::atof(argv[3]), argv[4]);
        std::printf("%lu\n", sent);
        return 0;
    }
    if (mode == "plain" && argc == 5) {
        mysql_library_init(0, nullptr, nullptr);
        PlainResult r = plainLoop(std::atoi(argv[2]), std::atof(argv[3]), argv[4]);
        std::printf("%.0f %.1f\n", r.rowsPerSecond, r.cpuMicrosPerRow);
        mysql_library_end();
        return 0;
    }
    if (mode == "http" && argc == 6) {
        return httpSamples(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), argv[5]);
    }
    if (mode == "freeport" && argc == 2) {
        int port = freePort();
        if (port < 0) return 1;
        std::printf("%d\n", port);
        return 0;
    }
    return usage();
}
