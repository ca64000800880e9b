// The operations kit against the real tools: a scrape of the running service
// passes `promtool check metrics`; every expression of the Grafana dashboard
// and the alert rules names only metrics that scrape holds; and a real
// Prometheus (private data directory, loopback port) scraping the admin port
// sees the rows just stored and evaluates every alert rule without an error.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "json/document.hpp"
#include "support/raw_http.hpp"
#include "support/service.hpp"

using namespace testsupport;

namespace {

// A child process with both output streams in one file; SIGTERM when the
// object goes, SIGKILL when that is not enough within 15 s.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const std::string& outputPath,
                 const std::string& inputPath = "/dev/null") {
        // The argument array is built before the fork, so the child has nothing to allocate
        // between fork and exec. The pointers reach into argv's strings, which outlive the
        // constructor; the trailing null ends the list for execvp.
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            // These lines run in the child. Both files are opened before any descriptor is
            // replaced, and standard output and standard error share one open file, so their text
            // keeps the order in which it was written.
            int in = ::open(inputPath.c_str(), O_RDONLY);
            int out = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // A child that cannot set itself up ends with 126, and one whose program cannot be run
            // ends with 127; waitExit hands these to the caller as ordinary statuses. _exit is
            // used rather than exit so that the child does not flush stdio buffers or run exit
            // handlers copied from the test process.
            if (in < 0 || out < 0) ::_exit(126);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
    }
    ~ChildProcess() {
        // A set status means the child has been reaped, so its pid may already belong to another
        // process and must not be signalled.
        if (status_) return;
        ::kill(pid_, SIGTERM);
        // waitExit also reaps the child when SIGTERM is enough. After SIGKILL the blocking waitpid
        // does that, so no zombie is left behind.
        if (!waitExit(std::chrono::seconds(15))) {
            ::kill(pid_, SIGKILL);
            int st = 0;
            ::waitpid(pid_, &st, 0);
        }
    }
    // A copy would signal and reap the same pid a second time.
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The exit status (128 + signal for a signal), or nullopt on timeout.
    std::optional<int> waitExit(std::chrono::milliseconds timeout) {
        // The status is kept in status_, because waitpid can deliver it only once; a later call
        // skips the loop and returns the stored value whatever its timeout.
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (!status_) {
            int st = 0;
            // The child is asked before the clock is read, so even a zero timeout notices a child
            // that has already ended.
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                // A normal exit with 1 gives 1; an end by SIGTERM (15) gives 128 + 15 = 143.
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            } else if (std::chrono::steady_clock::now() >= until) {
                return std::nullopt;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        return status_;
    }

private:
    pid_t pid_ = -1;
    // Empty until waitExit has reaped the child; the destructor relies on it to know whether there
    // is still a process to stop.
    std::optional<int> status_;
};

// A file that cannot be opened reads as an empty string, not as an error. Callers notice through
// what they do next: an empty alert file, for example, yields no expressions, and the kit test
// asserts that there are some.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The temporary stream is closed at the end of the statement, so the text is on file before a
// child process started afterwards opens it.
void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The colon belongs to PromQL names, where recording rules use it. The cast is needed because
// isalpha is undefined for negative char values.
bool identStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':'; }
bool identChar(char c) { return identStart(c) || std::isdigit(static_cast<unsigned char>(c)); }

// The metric names a PromQL expression selects: every identifier that is not
// a function (followed by "("), an aggregation, a keyword, a label inside
// {...}, by (...) or without (...), a range or a dashboard variable ($x).
std::set<std::string> metricNamesIn(std::string_view e) {
    // These names need a list of their own because the "(" test alone would miss them: in "sum by
    // (le) (...)" the word after sum is by, so sum would be taken for a metric.
    static const std::set<std::string_view> aggregations = {"sum",     "min",      "max",          "avg",
                                                            "count",   "stddev",   "stdvar",       "topk",
                                                            "bottomk", "quantile", "count_values", "group"};
    // Words that may be followed by a label list in parentheses. The list is skipped whole, or its
    // labels would be reported as metrics.
    static const std::set<std::string_view> labelLists = {"by",       "without",    "on",
                                                          "ignoring", "group_left", "group_right"};
    // Bare words that stand between or in place of operands and are neither functions nor metrics.
    static const std::set<std::string_view> keywords = {"bool", "and", "or", "unless", "offset", "inf", "nan"};
    std::set<std::string> names;
    // The scan position, shared by the lambdas below: each of them moves it forward. An
    // unterminated string can carry it past the end, so every loop compares it with e.size()
    // before reading.
    std::size_t i = 0;
    auto skipQuoted = [&] {
        // Called with i on the opening quote. A backslash takes the next character with it, so an
        // escaped quote does not end the string.
        const char quote = e[i++];
        while (i < e.size() && e[i] != quote) i += e[i] == '\\' ? 2 : 1;
        ++i;
    };
    // Called with i on the opening character, which raises depth to 1; it returns just behind the
    // matching closing one, or at the end of the text when there is none. Quoted strings are
    // stepped over, so the inner brace of {a='}'} does not close the block.
    auto skipBlock = [&](char open, char close) {
        int depth = 0;
        while (i < e.size()) {
            if (e[i] == '"' || e[i] == '\'') {
                skipQuoted();
                continue;
            }
            if (e[i] == open) ++depth;
            if (e[i++] == close && --depth == 0) return;
        }
    };
    // Moves past blanks and peeks at the next character without consuming it. The end of the text
    // gives '\0', which differs from '(', so a metric that ends the expression is still counted.
    auto nextNonBlank = [&] {
        while (i < e.size() && std::isspace(static_cast<unsigned char>(e[i]))) ++i;
        return i < e.size() ? e[i] : '\0';
    };
    while (i < e.size()) {
        const char c = e[i];
        if (c == '"' || c == '\'' || c == '`') {
            skipQuoted();
        } else if (c == '{') {
            skipBlock('{', '}');
        } else if (c == '[') {
            // A range holds durations or a variable, as in [5m] or [$__rate_interval], and no
            // metric names.
            skipBlock('[', ']');
        } else if (c == '$' || std::isdigit(static_cast<unsigned char>(c)) || c == '.') {
            // A variable, a number (1e3, 0.5) or a duration (10m): one word.
            for (++i; i < e.size() && (identChar(e[i]) || e[i] == '.'); ++i) {
            }
        } else if (identStart(c)) {
            // Takes the longest identifier, then decides by the list it is in and by the character
            // after it. For "rate(r[10m])" the word rate is followed by "(" and dropped, while r
            // is followed by "[" and kept.
            const std::size_t start = i;
            while (i < e.size() && identChar(e[i])) ++i;
            const std::string_view word = e.substr(start, i - start);
            const char next = nextNonBlank();
            if (labelLists.count(word)) {
                // group_left and group_right may stand without a list, as in "group_left b"; then
                // only the word itself is passed over and b is still read as a metric.
                if (next == '(') skipBlock('(', ')');
            } else if (!aggregations.count(word) && !keywords.count(word) && next != '(') {
                names.emplace(word);
            }
        } else {
            // Operators, parentheses, commas and blanks separate words and carry no name.
            // Parentheses are entered rather than skipped, which is how metrics inside function
            // calls are found.
            ++i;
        }
    }
    return names;
}

TEST(MetricNamesIn, FindsTheSelectedMetricsOnly) {
    struct Case {
        const char* name;
        std::string_view expr;
        std::set<std::string> names;
    };
    // Each case covers one way in which a word that is no metric could slip in. In the last, on
    // and its list (instance), group_left and its list (job), and unless are all dropped, which
    // leaves a, b and c.
    const Case cases[] = {
        {"plain comparison", "telematics_receiver_ready == 0", {"telematics_receiver_ready"}},
        {"labels and strings", R"(up{job="a b", code=~"5.."} == 0)", {"up"}},
        {"aggregation with a label list",
         "histogram_quantile(0.99, sum by (le) (rate(x_bucket{a='}'}[$__rate_interval])))",
         {"x_bucket"}},
        {"aggregation before its argument",
         "sum(rate(a_total[5m])) by (transport) / sum(rate(b_total[5m]))",
         {"a_total", "b_total"}},
        {"binary operators, offset and numbers",
         "sum without (transport) (rate(r[10m])) > 1/60 and sum without (t) (rate(r[1h] offset 10m)) > 2 * 1e3",
         {"r"}},
        {"function of time", "expiry_seconds - time() < 14 * 86400", {"expiry_seconds"}},
        {"matching modifiers", "a - on (instance) group_left (job) b unless c", {"a", "b", "c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(metricNamesIn(c.expr), c.names);
    }
}

// Every "expr" string anywhere in a JSON value.
void collectExpressions(const json::Value& v, std::vector<std::string>& out) {
    // Walks arrays and objects depth first, so expressions turn up in document order however
    // deeply panels are nested. Values of other kinds end the recursion.
    if (v.isArray()) {
        for (const auto& item : v.items()) collectExpressions(item, out);
    } else if (v.isObject()) {
        for (const auto& m : v.members()) {
            // The text is copied into out, so the expressions outlive the parsed document they
            // came from.
            if (m.key == "expr" && m.value.isString()) out.emplace_back(m.value.asString());
            // The walk also enters the value of an "expr" key; for a string this does nothing.
            collectExpressions(m.value, out);
        }
    }
}

// The kit is read from the source tree, so the tests check the files as they stand there.
std::string kitPath(const std::string& name) { return std::string(TR_SOURCE_DIR) + "/packaging/" + name; }

std::vector<std::string> dashboardExpressions() {
    const auto doc = json::Document::parse(readFile(kitPath("grafana-dashboard.json")));
    // A dashboard that does not parse throws, which fails the calling test instead of giving an
    // empty list.
    if (!doc) throw std::runtime_error("dashboard: " + doc.error().message);
    std::vector<std::string> out;
    collectExpressions(doc->root(), out);
    return out;
}

// The rules' expressions, each written on its `expr:` line.
std::vector<std::string> alertExpressions() {
    std::istringstream in(readFile(kitPath("prometheus-alerts.yml")));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
        // A blank line gives npos, and compare would throw for that position, hence the test
        // before it.
        const auto at = line.find_first_not_of(' ');
        // Only a line whose first word is "expr:" counts, so a rule must not open with "- expr:"
        // or put its expression on the following lines. A block marker would be read as the
        // expression "|", in which metricNamesIn finds no name, and the kit test would fail.
        if (at != std::string::npos && line.compare(at, 6, "expr: ") == 0) out.push_back(line.substr(at + 6));
    }
    return out;
}

// Names of the samples in a text-format scrape.
std::set<std::string> sampleNames(const std::string& scrape) {
    std::set<std::string> names;
    std::istringstream in(scrape);
    for (std::string line; std::getline(in, line);) {
        // HELP and TYPE lines are comments here, so a family that is declared but has no sample
        // does not count as exposed.
        if (line.empty() || line[0] == '#') continue;
        // The name ends at its labels or, without labels, at the blank before the value: both
        // `a_total{b="c"} 3` and `a_total 3` give a_total. The set folds the many series of one
        // family together.
        names.insert(line.substr(0, line.find_first_of("{ ")));
    }
    return names;
}

std::string urlEncode(std::string_view text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        // The unreserved characters of a URL stay as they are; each other byte becomes a percent
        // sign and two hex digits.
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // c is unsigned, so both halves lie between 0 and 15. For "{", which is 0x7B, the high
            // half 7 and the low half 11 give %7B.
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The whole seconds of an RFC 3339 UTC time ("2026-01-02T03:04:05.67Z"), or
// 0 when it does not read.
std::time_t rfc3339Seconds(std::string_view text) {
    std::tm t{};
    // The first 19 characters run up to the seconds, so the fraction and the Z are cut off: a time
    // ending in 05.67 counts as 05.
    const std::string s(text.substr(0, 19));
    if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
                    &t.tm_sec) != 6)
        return 0;
    // struct tm counts years from 1900 and months from 0, so 2026-01 becomes 126 and 0. timegm
    // reads the fields as UTC, whatever time zone the test machine is set to.
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    return ::timegm(&t);
}

// Polls `check` every 200 ms until it holds or `timeout` passes.
bool waitUntil(const std::function<bool()>& check, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    // The check runs before the deadline is looked at, so it is made at least once. A slow check
    // is not interrupted and can carry the wait past the timeout.
    while (!check()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return true;
}

// Gives each test its own service with an intake port and a separate admin port, so the counters a
// test reads come from its own requests. The service is held in an optional because its settings
// are known only in SetUp.
class OperationsKit : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = DbEnv::fromEnvironment();
        // A skip or a failed assertion in SetUp keeps the test body from running, so the bodies
        // may rely on a service that answers on both ports.
        if (!db_.available()) GTEST_SKIP() << "TEST_DB_HOST not set: no sandbox database";
        ASSERT_EQ(::system("command -v prometheus >/dev/null && command -v promtool >/dev/null"), 0)
            << "prometheus and promtool are needed (scripts/setup installs them)";
        adminPort_ = freePort();
        port_ = freePort();
        auto env = serviceEnv(db_, std::to_string(port_));
        env["ADMIN_PORT"] = std::to_string(adminPort_);
        service_.emplace(env);
        // Both ports are awaited, since one of them answering says nothing about the other.
        ASSERT_TRUE(service_->waitServing(port_)) << service_->err();
        ASSERT_TRUE(service_->waitServing(adminPort_)) << service_->err();
    }

    std::string scrape() {
        // HTTP/1.1 requires a Host header; its value does not matter to these tests.
        auto r = httpExchange(adminPort_, "GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n");
        if (!r || r->status != 200) throw std::runtime_error("no scrape");
        return r->body;
    }

    DbEnv db_;
    int port_ = 0, adminPort_ = 0;
    std::optional<ServiceProcess> service_;
    // Child processes are locals of the test bodies, so they have stopped before this directory
    // object, which holds their files, is destroyed.
    TempDir dir_;
};

TEST_F(OperationsKit, ScrapePassesPromtoolAndHoldsEveryMetricTheKitNames) {
    // A request and a datagram first, so that every family has children.
    auto r = httpExchange(port_, postRequest("/", R"([{"ident":"kit-1"},{"ident":"kit-2"}])"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // promtool and the name check below both use this one text, so they judge the same scrape.
    const std::string text = scrape();
    const std::string scrapePath = dir_.path() + "/scrape.txt", outPath = dir_.path() + "/promtool.txt";
    writeFile(scrapePath, text);
    // promtool reads the metrics from standard input, hence the scrape file as the third argument.
    ChildProcess check({"promtool", "check", "metrics"}, outPath, scrapePath);
    // A timeout gives an empty optional, which does not equal 0 and so fails too. The output file
    // is read only after this wait, when it is complete.
    EXPECT_EQ(check.waitExit(std::chrono::seconds(30)), 0) << readFile(outPath);
    EXPECT_EQ(readFile(outPath), "") << "promtool's lint of the scrape";

    const auto exposed = sampleNames(text);
    // `up` is Prometheus's own; the certificate's expiry exists only when the
    // intake port serves TLS.
    const std::set<std::string> notInThisScrape = {"up",
                                                   "telematics_receiver_tls_certificate_expiry_timestamp_seconds"};
    struct Source {
        const char* name;
        std::vector<std::string> expressions;
    };
    const Source sources[] = {{"dashboard", dashboardExpressions()}, {"alert rules", alertExpressions()}};
    for (const auto& source : sources) {
        SCOPED_TRACE(source.name);
        // Without this a file from which no expression could be read would pass, as the loop below
        // would have nothing to check.
        ASSERT_FALSE(source.expressions.empty());
        for (const auto& expr : source.expressions) {
            const auto names = metricNamesIn(expr);
            // An expression without a metric points to a wrong reading of the file or of the
            // expression, which the loop below would let through unnoticed.
            EXPECT_FALSE(names.empty()) << expr;
            for (const auto& name : names) {
                EXPECT_TRUE(exposed.count(name) || notInThisScrape.count(name))
                    << name << " (in " << expr << ") is not in the scrape";
            }
        }
    }
    // The dashboard shows each family the operators asked for.
    std::string all;
    // The line break keeps a family name from being matched across the end of one expression and
    // the start of the next.
    for (const auto& e : dashboardExpressions()) all += e + "\n";
    // The names are given without their common prefix. This is a text search, so a longer name
    // that starts with the family also satisfies it.
    for (const char* family : {"rows_stored_total", "http_requests_total", "batch_records_bucket",
                               "batch_store_seconds_bucket", "pool_connections", "pool_waiting_callers",
                               "udp_backlog_bytes", "udp_datagrams_dropped_total", "table_id_headroom"}) {
        EXPECT_NE(all.find(std::string("telematics_receiver_") + family), std::string::npos) << family;
    }
}

TEST_F(OperationsKit, RealPrometheusSeesTheStoredRowsAndEvaluatesEveryRule) {
    const int promPort = freePort();
    const std::string config = dir_.path() + "/prometheus.yml";
    // One-second intervals let the first scrape and rule evaluation happen within the waits below.
    // The job name becomes the job label that the queries select.
    writeFile(config,
              "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
              "rule_files:\n  - " +
                  kitPath("prometheus-alerts.yml") +
                  "\n"
                  "scrape_configs:\n  - job_name: telematics-receiver\n    static_configs:\n"
                  "      - targets: ['127.0.0.1:" +
                  std::to_string(adminPort_) + "']\n");
    const std::string log = dir_.path() + "/prometheus.log";
    // The data directory lies in the test's own temporary directory, and the object stops the
    // server at the end of the test, also when an assertion returns early.
    ChildProcess prometheus({"prometheus", "--config.file=" + config, "--storage.tsdb.path=" + dir_.path() + "/data",
                             "--web.listen-address=127.0.0.1:" + std::to_string(promPort)},
                            log);

    auto r = httpExchange(port_, postRequest("/", R"([{"ident":"p-1"},{"ident":"p-2"},{"ident":"p-3"}])"));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);

    // The first sample value of an instant query, or "" while there is none.
    auto query = [&](const std::string& promql) -> std::string {
        // The failures of a server that is still starting all lead to "", so waitUntil simply asks
        // again.
        std::optional<RawResponse> reply;
        try {
            reply = httpExchange(promPort, "GET /api/v1/query?query=" + urlEncode(promql) +
                                               " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        } catch (const std::exception&) {
            return "";  // not listening yet
        }
        if (!reply || reply->status != 200) return "";
        auto doc = json::Document::parse(reply->body);
        if (!doc) return "";
        const auto* data = doc->root().find("data");
        // The reply nests the sample as data.result[0].value, a pair of time and value such as
        // [1700000000.5,"3"]. Prometheus sends the value as a string, which is why the callers
        // compare with "3" and "1".
        const auto* result = data ? data->find("result") : nullptr;
        if (!result || result->items().empty()) return "";
        const auto* value = result->items()[0].find("value");
        if (!value || value->items().size() != 2) return "";
        return std::string(value->items()[1].asString());
    };
    EXPECT_TRUE(waitUntil(
        [&] {
            // Three records were posted and the service is new, so the counter for HTTP must read
            // exactly 3.
            return query(R"(telematics_receiver_rows_stored_total{job="telematics-receiver",transport="http"})") == "3";
        },
        std::chrono::seconds(60)))
        << readFile(log);
    // Asked once without waiting: rows that are visible mean that a scrape of this job has already
    // succeeded.
    EXPECT_EQ(query(R"(up{job="telematics-receiver"})"), "1");
    EXPECT_TRUE(waitUntil([&] { return query("telematics_receiver_ready") == "1"; }, std::chrono::seconds(10)));

    // Every rule evaluated against the real series, none with an error (a
    // label mismatch in `and` or `-` shows only on real data). Evaluations
    // from before the first scrape see no series and pass, so only those
    // that began after the rows were seen count.
    const std::time_t rowsSeen = std::time(nullptr);
    // Kept outside the lambda so that a failure can show the last reply.
    std::string rules;
    std::size_t fresh = 0, healthy = 0;
    const bool evaluated = waitUntil(
        [&] {
            std::optional<RawResponse> reply;
            try {
                reply = httpExchange(promPort,
                                     "GET /api/v1/rules HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                     "Connection: close\r\n\r\n");
            } catch (const std::exception&) {
                return false;
            }
            if (!reply || reply->status != 200) return false;
            rules = reply->body;
            auto doc = json::Document::parse(rules);
            const auto* data = doc ? doc->root().find("data") : nullptr;
            const auto* groups = data ? data->find("groups") : nullptr;
            if (!groups) return false;
            // Each poll counts afresh; otherwise the rules of earlier polls would add up.
            fresh = healthy = 0;
            for (const auto& group : groups->items()) {
                const auto* list = group.find("rules");
                if (!list) continue;
                for (const auto& rule : list->items()) {
                    const auto* last = rule.find("lastEvaluation");
                    const auto* health = rule.find("health");
                    // Both times are whole seconds, so an evaluation within the same second may
                    // have begun before the rows were seen and is passed over. With rowsSeen at
                    // 100, one at 100.9 reads as 100 and is skipped, and one at 101.2 counts.
                    if (!last || !health || rfc3339Seconds(last->asString()) <= rowsSeen) continue;
                    ++fresh;
                    if (health->asString() == "ok") ++healthy;
                }
            }
            // Waits for each rule of the file to be evaluated, whatever its health, so a rule in
            // error is reported by the comparison below and not by running out of time.
            return fresh == alertExpressions().size();
        },
        std::chrono::seconds(30));
    EXPECT_TRUE(evaluated) << rules;
    // Alone this would also hold for 0 and 0; the check before it rules that out.
    EXPECT_EQ(healthy, fresh) << rules;
}

}  // namespace
