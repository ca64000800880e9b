// Insert throughput of the storage pool against a plain Connector/C loop on
// the same server, side by side in one run, plus the latency of one caller.
// The machine is shared and noisy, so the two are interleaved over several
// rounds and the medians compared.
//
//   storage_bench [seconds-per-phase=3] [rounds=5]
//   storage_bench --plain-only THREADS [seconds=5]    prints only rows/s
//   storage_bench --pool-only CALLERS [seconds=5]     the same through the pool
//   storage_bench --plain-batch ROWS [seconds=5]      one connection writing
//       ROWS-record batches, each one transaction of one multi-row prepared
//       insert (kept prepared), one at a time; prints only rows/s
//
// Connection settings come from DB_HOST, DB_PORT, DB_USER, DB_PASSWORD and
// DB_NAME (the sandbox's `env` output). Rows go to a table of the bench's
// own, dropped at the end.
#include <mysql.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "storage/database.hpp"
#include "storage/record_table.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int callerCount = 25;

std::string envOr(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

storage::DbSettings settingsFromEnv() {
    return storage::DbSettings{envOr("DB_HOST", "localhost"), envOr("DB_PORT", "3306"), envOr("DB_USER", "root"),
                               envOr("DB_PASSWORD", ""), envOr("DB_NAME", "flespi_db")};
}

// A telematics record as the receivers store it: canonical JSON, keys sorted.
std::string sampleRecord() {
    return "{\"battery.level\":87,\"battery.voltage\":4.105,\"can.engine.rpm\":1450,\"can.fuel.level\":63.2,"
           "\"channel.id\":1234,\"device.id\":567890,\"device.name\":\"truck-042\",\"device.type.id\":12,"
           "\"engine.ignition.status\":true,\"external.powersource.voltage\":27.61,\"gnss.hdop\":0.8,"
           "\"gsm.mcc\":226,\"gsm.mnc\":10,\"gsm.signal.level\":87,\"ident\":\"352625691234567\","
           "\"movement.status\":true,\"peer\":\"203.0.113.7:40112\",\"position.altitude\":212,"
           "\"position.direction\":175,\"position.latitude\":47.158472,\"position.longitude\":27.601442,"
           "\"position.satellites\":12,\"position.speed\":54,\"position.valid\":true,\"protocol.id\":14,"
           "\"server.timestamp\":1700000000.123456,\"timestamp\":1700000000,\"vehicle.mileage\":123456.7}";
}

const std::string benchIdent = "352625691234567";

// One plain Connector/C connection doing what the pool does per insert:
// prepare, execute with two string parameters, close.
class PlainClient {
public:
    explicit PlainClient(const storage::DbSettings& s) : m_(mysql_init(nullptr)) {
        unsigned protocol = MYSQL_PROTOCOL_TCP;
        mysql_optionsv(m_, MYSQL_OPT_PROTOCOL, &protocol);
        mysql_optionsv(m_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
        if (!mysql_real_connect(m_, s.host.c_str(), s.user.c_str(), s.password.c_str(), s.name.c_str(),
                                static_cast<unsigned>(std::stoul(s.port)), nullptr, 0)) {
            std::fprintf(stderr, "plain connect: %s\n", mysql_error(m_));
            std::exit(1);
        }
        mysql_query(m_, "SET NAMES utf8mb4");
    }
    ~PlainClient() { mysql_close(m_); }
    MYSQL* handle() { return m_; }

    bool insert(const std::string& query, const std::string& ident, const std::string& json) {
        MYSQL_STMT* st = mysql_stmt_init(m_);
        bool ok = mysql_stmt_prepare(st, query.data(), query.size()) == 0;
        if (ok) {
            MYSQL_BIND b[2]{};
            unsigned long len[2] = {ident.size(), json.size()};
            const std::string* v[2] = {&ident, &json};
            for (int i = 0; i < 2; ++i) {
                b[i].buffer_type = MYSQL_TYPE_STRING;
                b[i].buffer = const_cast<char*>(v[i]->data());
                b[i].buffer_length = len[i];
                b[i].length = &len[i];
            }
            ok = mysql_stmt_bind_param(st, b) == 0 && mysql_stmt_execute(st) == 0;
        }
        if (!ok) std::fprintf(stderr, "plain insert: %s\n", mysql_stmt_error(st));
        mysql_stmt_close(st);
        return ok;
    }

private:
    MYSQL* m_;
};

// What a sender's batch costs at the least: one connection, one
// transaction per batch, one multi-row prepared insert kept prepared.
double plainBatchLoop(const storage::DbSettings& s, const std::string& table, int rows, double seconds) {
    mysql_thread_init();
    double rate = 0;
    {
        PlainClient c(s);
        MYSQL* m = c.handle();
        std::string query = storage::insertRowsStatement(table, static_cast<std::size_t>(rows));
        std::string json = sampleRecord();
        MYSQL_STMT* st = mysql_stmt_init(m);
        if (mysql_stmt_prepare(st, query.data(), query.size()) != 0) {
            std::fprintf(stderr, "plain batch prepare: %s\n", mysql_stmt_error(st));
            std::exit(1);
        }
        std::vector<MYSQL_BIND> binds(2 * static_cast<std::size_t>(rows));
        unsigned long lengths[2] = {benchIdent.size(), json.size()};
        for (std::size_t i = 0; i < binds.size(); ++i) {
            const std::string& v = i % 2 == 0 ? benchIdent : json;
            binds[i].buffer_type = MYSQL_TYPE_STRING;
            binds[i].buffer = const_cast<char*>(v.data());
            binds[i].buffer_length = v.size();
            binds[i].length = &lengths[i % 2];
        }
        long stored = 0;
        auto start = Clock::now();
        auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        while (Clock::now() < deadline) {
            bool ok = mysql_query(m, "START TRANSACTION") == 0 && mysql_stmt_bind_param(st, binds.data()) == 0 &&
                      mysql_stmt_execute(st) == 0 && mysql_query(m, "COMMIT") == 0;
            if (!ok) {
                std::fprintf(stderr, "plain batch: %s %s\n", mysql_error(m), mysql_stmt_error(st));
                std::exit(1);
            }
            stored += rows;
        }
        rate = static_cast<double>(stored) / std::chrono::duration<double>(Clock::now() - start).count();
        mysql_stmt_close(st);
    }
    mysql_thread_end();
    return rate;
}

double plainLoop(const storage::DbSettings& s, const std::string& table, int threads, double seconds) {
    std::string query = storage::insertStatement(table);
    std::string json = sampleRecord();
    std::atomic<long> rows{0};
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> pool;
    Clock::time_point start, deadline;
    for (int i = 0; i < threads; ++i) {
        pool.emplace_back([&] {
            mysql_thread_init();
            {
                PlainClient c(s);
                ++ready;
                while (!go) std::this_thread::yield();
                long n = 0;
                while (Clock::now() < deadline)
                    if (c.insert(query, benchIdent, json)) ++n;
                rows += n;
            }
            mysql_thread_end();
        });
    }
    while (ready < threads) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    start = Clock::now();
    deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    go = true;
    for (auto& t : pool) t.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    return rows / elapsed;
}

// The pool initDB opens for the pool phases.
std::unique_ptr<storage::Pool> benchPool;

boost::asio::awaitable<void> caller(std::string table, std::string json, Clock::time_point deadline,
                                    std::atomic<long>& rows, std::vector<double>* latencies) {
    while (Clock::now() < deadline) {
        auto t0 = Clock::now();
        auto r = co_await storage::insertData(*benchPool, table, benchIdent, json);
        if (!r) {
            std::fprintf(stderr, "pool insert: %s\n", r.error().message.c_str());
            continue;
        }
        if (latencies) latencies->push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        ++rows;
    }
}

// Rows per second through the pool: `callers` coroutines dealt out in turn
// to one single-threaded io_context per core, as the service deals out its
// HTTP connections. The success lines go to /dev/null during the run; they
// are part of every insert's cost.
double poolLoop(const std::string& table, int callers, double seconds, std::vector<double>* latencies) {
    std::string json = sampleRecord();
    std::atomic<long> rows{0};
    unsigned n = std::max(1u, std::thread::hardware_concurrency());
    if (const char* t = std::getenv("BENCH_IO_THREADS")) n = static_cast<unsigned>(std::max(1, std::atoi(t)));
    // Kept for the whole run, as the service keeps its own: connections stay
    // registered with the io_context they last worked on.
    static std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
    while (contexts.size() < n) contexts.push_back(std::make_unique<boost::asio::io_context>(1));
    for (auto& c : contexts) c->restart();
    auto start = Clock::now();
    auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (int i = 0; i < callers; ++i)
        boost::asio::co_spawn(*contexts[static_cast<unsigned>(i) % n], caller(table, json, deadline, rows, latencies),
                              boost::asio::detached);
    int saved = ::dup(1);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < n; ++i) threads.emplace_back([&, i] { contexts[i]->run(); });
    contexts[0]->run();
    for (auto& t : threads) t.join();
    ::dup2(saved, 1);
    ::close(saved);
    ::close(devnull);
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    return rows / elapsed;
}

// CPU time (user + system) this process has used, in seconds.
double cpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return sec(u.ru_utime) + sec(u.ru_stime);
}

// CPU seconds used so far by the process with this pid (the server), or -1.
double processCpuSeconds(long pid) {
    if (pid <= 0) return -1;
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return -1;
    char buf[1024];
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    const char* p = std::strrchr(buf, ')');
    if (!p) return -1;
    unsigned long utime = 0, stime = 0;
    // Fields after the command: state(3) ... utime(14) stime(15).
    if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) return -1;
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return 0;
    auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
    return v[i];
}

void dropTable(const storage::DbSettings& s, const std::string& table) {
    MYSQL* m = mysql_init(nullptr);
    unsigned protocol = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
    if (mysql_real_connect(m, s.host.c_str(), s.user.c_str(), s.password.c_str(), s.name.c_str(),
                           static_cast<unsigned>(std::stoul(s.port)), nullptr, 0)) {
        std::string q = "DROP TABLE IF EXISTS " + table;
        mysql_query(m, q.c_str());
    }
    mysql_close(m);
}

void createTable(const storage::DbSettings& s, const std::string& table) {
    MYSQL* m = mysql_init(nullptr);
    unsigned protocol = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
    if (!mysql_real_connect(m, s.host.c_str(), s.user.c_str(), s.password.c_str(), s.name.c_str(),
                            static_cast<unsigned>(std::stoul(s.port)), nullptr, 0) ||
        mysql_query(m, storage::createTableStatement(table).c_str()) != 0) {
        std::fprintf(stderr, "create table: %s\n", mysql_error(m));
        std::exit(1);
    }
    mysql_close(m);
}

}  // namespace

int main(int argc, char** argv) {
    storage::initClientLibrary();
    storage::DbSettings s = settingsFromEnv();
    std::string table = "bench_storage_" + std::to_string(::getpid());

    if (argc >= 3 && std::string(argv[1]) == "--plain-only") {
        int threads = std::atoi(argv[2]);
        double seconds = argc >= 4 ? std::atof(argv[3]) : 5.0;
        createTable(s, table);
        double rate = plainLoop(s, table, threads, seconds);
        dropTable(s, table);
        std::printf("%.0f\n", rate);
        return 0;
    }

    if (argc >= 3 && std::string(argv[1]) == "--plain-batch") {
        int rows = std::atoi(argv[2]);
        double seconds = argc >= 4 ? std::atof(argv[3]) : 5.0;
        createTable(s, table);
        double rate = plainBatchLoop(s, table, rows, seconds);
        dropTable(s, table);
        std::printf("%.0f\n", rate);
        return 0;
    }

    if (argc >= 3 && std::string(argv[1]) == "--pool-only") {
        int callers = std::atoi(argv[2]);
        double seconds = argc >= 4 ? std::atof(argv[3]) : 5.0;
        createTable(s, table);
        int saved = ::dup(1);
        int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 1);
        auto init = storage::initDB(s, benchPool);
        ::dup2(saved, 1);
        if (!init) {
            std::fprintf(stderr, "initDB: %s\n", init.error().message.c_str());
            return 1;
        }
        double rate = poolLoop(table, callers, seconds, nullptr);
        benchPool->close();
        dropTable(s, table);
        std::printf("%.0f\n", rate);
        return 0;
    }

    double seconds = argc >= 2 ? std::atof(argv[1]) : 3.0;
    int rounds = argc >= 3 ? std::atoi(argv[2]) : 5;
    createTable(s, table);
    std::fprintf(stderr, "record size %zu bytes, %d callers, %.1f s per phase, %d rounds\n", sampleRecord().size(),
                 callerCount, seconds, rounds);

    int saved = ::dup(1);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    auto init = storage::initDB(s, benchPool);
    ::dup2(saved, 1);
    ::close(devnull);
    ::close(saved);
    if (!init) {
        std::fprintf(stderr, "initDB: %s\n", init.error().message.c_str());
        return 1;
    }

    long serverPid = std::atol(envOr("DB_SERVER_PID", "0").c_str());
    struct Phase {
        double rate, clientUs, serverUs;
    };
    // Runs one phase and charges the CPU time of this process and of the
    // server to the rows it stored.
    auto measure = [&](auto&& fn) {
        double c0 = cpuSeconds(), s0 = processCpuSeconds(serverPid);
        auto t0 = Clock::now();
        double rate = fn();
        double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
        double rows = rate * elapsed;
        double s1 = processCpuSeconds(serverPid);
        return Phase{rate, (cpuSeconds() - c0) * 1e6 / rows, s0 < 0 ? -1 : (s1 - s0) * 1e6 / rows};
    };
    auto show = [](const char* name, const Phase& p) {
        std::printf("%s %.0f rows/s (client %.0f us CPU/row", name, p.rate, p.clientUs);
        if (p.serverUs >= 0) std::printf(", server %.0f us CPU/row", p.serverUs);
        std::printf(")");
    };

    // The third phase puts twice as many callers on the same 25 connections:
    // with a queue of waiting callers a worker goes straight on to the next
    // insert, so the hand-off to and from the callers' threads no longer
    // leaves a connection idle.
    std::vector<double> plain, pooled, pooledBusy, plainCpu, pooledCpu, ratio, busyRatio;
    for (int r = 0; r < rounds; ++r) {
        Phase a = measure([&] { return plainLoop(s, table, callerCount, seconds); });
        Phase b = measure([&] { return poolLoop(table, callerCount, seconds, nullptr); });
        Phase c = measure([&] { return poolLoop(table, 2 * callerCount, seconds, nullptr); });
        plain.push_back(a.rate);
        pooled.push_back(b.rate);
        pooledBusy.push_back(c.rate);
        ratio.push_back(b.rate / a.rate);
        busyRatio.push_back(c.rate / a.rate);
        plainCpu.push_back(a.clientUs);
        pooledCpu.push_back(b.clientUs);
        std::printf("round %d: ", r + 1);
        show("plain", a);
        std::printf(", ");
        show("pool", b);
        std::printf(" -> %.1f%%; pool with %d callers %.0f rows/s -> %.1f%%\n", 100.0 * b.rate / a.rate,
                    2 * callerCount, c.rate, 100.0 * c.rate / a.rate);
        std::fflush(stdout);
    }
    double pm = median(plain), qm = median(pooled), bm = median(pooledBusy);
    std::printf(
        "median: plain %.0f rows/s, pool %.0f rows/s (%.1f%%), pool with %d callers %.0f rows/s (%.1f%%); "
        "client CPU/row plain %.0f us, pool %.0f us\n",
        pm, qm, 100.0 * qm / pm, 2 * callerCount, bm, 100.0 * bm / pm, median(plainCpu), median(pooledCpu));
    // Each round's phases ran back to back, so their ratio is the figure
    // least disturbed by other load on the machine.
    std::printf("median of the rounds' ratios: pool %.1f%%, pool with %d callers %.1f%%\n", 100.0 * median(ratio),
                2 * callerCount, 100.0 * median(busyRatio));

    std::vector<double> latencies;
    double single = poolLoop(table, 1, seconds, &latencies);
    double plainSingle = plainLoop(s, table, 1, seconds);
    std::printf("single caller: pool %.0f rows/s, latency median %.0f us, p99 %.0f us; plain loop %.0f rows/s\n",
                single, median(latencies), percentile(latencies, 0.99), plainSingle);

    benchPool->close();
    dropTable(s, table);
    return 0;
}
