// Cluster test helpers: sandbox settings and node control, the platform-like
// load of senders, and per-node row checks.
#include "cluster_support.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mysql.h>

#include "support/raw_http.hpp"

namespace clustertest {

using testsupport::DbClient;
using testsupport::DbEnv;

namespace {
// An unset variable and an empty one look the same to callers.
std::string getenvOr(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return v ? v : "";
}
}  // namespace

ClusterEnv ClusterEnv::fromEnvironment() {
    ClusterEnv c;
    c.haproxy = DbEnv{getenvOr("TEST_CLUSTER_HOST"),     getenvOr("TEST_CLUSTER_PORT"), getenvOr("TEST_CLUSTER_USER"),
                      getenvOr("TEST_CLUSTER_PASSWORD"), getenvOr("TEST_CLUSTER_NAME"), ""};
    c.sandboxDir = getenvOr("TEST_CLUSTER_SANDBOX_DIR");
    // Variables are numbered from 1 but the vectors from 0: TEST_CLUSTER_NODE1_PORT lands at index
    // 0.
    for (int n = 1; n <= 3; ++n) {
        c.nodePorts.push_back(getenvOr("TEST_CLUSTER_NODE" + std::to_string(n) + "_PORT"));
        c.nodePidFiles.push_back(getenvOr("TEST_CLUSTER_NODE" + std::to_string(n) + "_PID_FILE"));
    }
    return c;
}

// Only the port differs from the HAProxy settings, so the nodes must share its host, user,
// password and database. An index outside the list throws.
DbEnv ClusterEnv::node(size_t i) const {
    DbEnv e = haproxy;
    e.port = nodePorts.at(i);
    return e;
}

// Callers must check for a positive result before signalling: kill() with -1 addresses every
// process the user may signal.
pid_t ClusterEnv::nodePid(size_t i) const {
    std::ifstream in(nodePidFiles.at(i));
    long pid = -1;
    if (!(in >> pid)) return -1;
    return static_cast<pid_t>(pid);
}

size_t ClusterEnv::writer() const {
    // Its own connection with time limits: HAProxy may still lead to a hung node.
    MYSQL* conn = mysql_init(nullptr);
    // Both limits are in seconds.
    unsigned connectTimeout = 5, readTimeout = 10;
    mysql_options(conn, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
    mysql_options(conn, MYSQL_OPT_READ_TIMEOUT, &readTimeout);
    std::string port;
    // Each step runs only if the one before worked; any failure leaves `port` empty, which is what
    // the check after the close looks for.
    if (mysql_real_connect(conn, haproxy.host.c_str(), haproxy.user.c_str(), haproxy.password.c_str(),
                           haproxy.name.c_str(), static_cast<unsigned>(std::stoul(haproxy.port)), nullptr, 0) &&
        mysql_query(conn, "SELECT @@port") == 0) {
        if (MYSQL_RES* res = mysql_store_result(conn)) {
            if (MYSQL_ROW row = mysql_fetch_row(res); row && row[0]) port = row[0];
            mysql_free_result(res);
        }
    }
    // Copied before the close, since the message lives inside the connection object.
    std::string error = mysql_error(conn);
    mysql_close(conn);
    if (port.empty()) throw std::runtime_error("no answer through HAProxy: " + error);
    // Ports are compared as text, so the environment must give them as the server prints @@port,
    // without leading zeros.
    auto it = std::find(nodePorts.begin(), nodePorts.end(), port);
    if (it == nodePorts.end()) throw std::runtime_error("HAProxy leads to an unknown port " + port);
    return static_cast<size_t>(it - nodePorts.begin());
}

bool ClusterEnv::heal() const {
    // Only the script's standard output is discarded; its errors still show in the test's output.
    std::string cmd = std::string(TR_SOURCE_DIR) + "/scripts/galera-sandbox start '" + sandboxDir + "' >/dev/null";
    return std::system(cmd.c_str()) == 0;
}

std::unique_ptr<DbClient> causalClient(const DbEnv& env) {
    auto c = std::make_unique<DbClient>(env);
    // The setting belongs to the session, so it covers just the connection this client has open
    // now.
    c->exec("SET SESSION wsrep_sync_wait = 1");
    return c;
}

ContinueGuard::~ContinueGuard() {
    // Zero or a negative pid would address a whole group of processes. SIGCONT does nothing to a
    // node that is already running.
    if (pid_ > 0) ::kill(pid_, SIGCONT);
}

// The ends of the window count as well: with 200s at 2 s and 5 s in a window from 0 to 12 s, the
// gaps are 2, 3 and 7, so the result is 7 s. Without any 200 it is the whole window.
Clock::duration LoadReport::longestGap(Clock::time_point from, Clock::time_point to) const {
    std::vector<Clock::time_point> times;
    for (auto t : okTimes)
        if (t >= from && t <= to) times.push_back(t);
    // Senders take the time before they get the lock, so okTimes can be slightly out of order.
    std::sort(times.begin(), times.end());
    Clock::duration longest{};
    Clock::time_point last = from;
    for (auto t : times) {
        longest = std::max(longest, t - last);
        last = t;
    }
    return std::max(longest, to - last);
}

Load::Load(int port, std::string prefix, int senders, int batchSize)
    : port_(port), batchSize_(batchSize), prefix_(std::move(prefix)) {
    // The threads use the other members at once, so they start in the body, after all of those are
    // initialised.
    for (int s = 0; s < senders; ++s) threads_.emplace_back([this, s] { run(s); });
}

Load::~Load() {
    // An empty list means stop() has already joined the senders. Otherwise no drain is given, but
    // a sender waiting for a reply still finishes that wait first.
    if (!threads_.empty()) stop(0ms);
}

bool Load::waitForMoreBatches(size_t n, std::chrono::milliseconds timeout) const {
    size_t target = acked_.load() + n;
    auto deadline = Clock::now() + timeout;
    while (acked_.load() < target) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

LoadReport Load::stop(std::chrono::milliseconds drain) {
    // Until this store the limit is the clock's maximum, so senders retry without end while the
    // load is running.
    giveUpAtTicks_ = (Clock::now() + drain).time_since_epoch().count();
    stopping_ = true;
    // The limit is checked between attempts and a reply may take up to 30 s, so joining can
    // outlast `drain`.
    for (auto& t : threads_) t.join();
    threads_.clear();
    std::lock_guard lock(mutex_);
    return report_;
}

// Each sender keeps one connection and one batch at a time. stopping_ is looked at only between
// batches, so a batch already begun ends acknowledged or abandoned.
void Load::run(int sender) {
    std::unique_ptr<testsupport::RawConnection> conn;
    auto givenUp = [&] { return Clock::now().time_since_epoch().count() >= giveUpAtTicks_.load(); };
    for (int batch = 0; !stopping_; ++batch) {
        std::vector<std::string> idents;
        std::string body = "[";
        for (int r = 0; r < batchSize_; ++r) {
            // Sender 3's first batch under "kill" starts with "kill-3-0-0". No two records of a
            // load share an ident, so an ident found twice in the table was stored twice.
            idents.push_back(prefix_ + "-" + std::to_string(sender) + "-" + std::to_string(batch) + "-" +
                             std::to_string(r));
            if (r) body += ",";
            body += R"({"ident":")" + idents.back() + R"(","seq":)" + std::to_string(batch) +
                    R"(,"position":{"latitude":40.4168,"longitude":-3.7038},"speed":42})";
        }
        body += "]";
        std::string request = testsupport::postRequest("/", body);
        while (true) {
            if (givenUp()) {
                std::lock_guard lock(mutex_);
                ++report_.abandonedBatches;
                return;
            }
            std::optional<testsupport::RawResponse> reply;
            // Taken before any new connection is opened, so the reply wait includes the time to
            // connect.
            auto sent = Clock::now();
            try {
                if (!conn) conn = std::make_unique<testsupport::RawConnection>(port_);
                if (conn->send(request)) reply = conn->readResponse(30s);
            } catch (const std::exception&) {
            }
            auto now = Clock::now();
            bool acknowledged = reply && reply->status == 200;
            // A reply arriving late on the old connection would be taken for the answer to the
            // next request, so a new one is opened.
            if (!reply) conn.reset();
            {
                std::lock_guard lock(mutex_);
                if (reply) report_.replyWaits.push_back(now - sent);
                if (acknowledged) {
                    ++report_.ok;
                    report_.okTimes.push_back(now);
                    report_.acknowledged.insert(idents.begin(), idents.end());
                    // Kept apart from the report as an atomic so that waitForMoreBatches can poll
                    // it without the mutex.
                    ++acked_;
                } else if (!reply) {
                    ++report_.noReply;
                } else if (reply->status == 503) {
                    ++report_.unavailable;
                } else {
                    ++report_.otherStatus;
                }
            }
            if (acknowledged) break;
            // The platform waits a moment before it sends the same batch again.
            std::this_thread::sleep_for(200ms);
        }
    }
}

// An ident stored three times adds 3 to `rows`, one entry to `idents` and one to `duplicated`. The
// dash after the prefix keeps "kill" from matching idents such as "killer-0-0-0".
Stored storedRows(DbClient& db, const std::string& table, const std::string& prefix) {
    Stored s;
    for (auto& row :
         db.query("SELECT ident, COUNT(*) FROM " + table + " WHERE ident LIKE '" + prefix + "-%' GROUP BY ident")) {
        size_t n = std::stoul(*row[1]);
        s.rows += n;
        s.idents.insert(*row[0]);
        if (n > 1) s.duplicated.push_back(*row[0]);
    }
    return s;
}

}  // namespace clustertest
