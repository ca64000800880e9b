// Metrics: the exact exposition text for each kind of family (a table of
// registries and their expected rendering), value and label escaping, counts
// that stay exact under concurrent recording, and the /proc parsers.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <ctime>
#include <limits>
#include <thread>
#include <vector>

#include "common/metrics.hpp"
#include "common/process_metrics.hpp"
#include "common/service_metrics.hpp"

using namespace common;

namespace {

// Fills metric registries and compares the text they render, first through a table in which each
// row pairs a fill function with its full expected output. Later tests record from several threads
// while rendering, look for the service's own lines in a larger text, and feed the /proc parsers
// fixed input. The last two render the figures of the running test process, the final one with its
// descriptors used up, so it must put the descriptor limit back before it ends.
struct RenderCase {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing; all
    // they work on is the registry passed in.
    void (*fill)(MetricsRegistry&);
    const char* expected;
};

const RenderCase renderCases[] = {
    {"counter without labels, untouched", [](MetricsRegistry& r) { r.counter("a_total", "Things."); },
     "# HELP a_total Things.\n# TYPE a_total counter\na_total 0\n"},
    {"counter children in registration order, same labels same child",
     [](MetricsRegistry& r) {
         // Asking again for the same name and labels returns the existing child, so udp ends at 3
         // + 2 = 5. The help text of the first registration stays, and "ignored" is not rendered.
         r.counter("b_total", "B.", {{"transport", "udp"}}).add(3);
         r.counter("b_total", "ignored", {{"transport", "http"}}).add();
         r.counter("b_total", "B.", {{"transport", "udp"}}).add(2);
     },
     "# HELP b_total B.\n# TYPE b_total counter\nb_total{transport=\"udp\"} 5\nb_total{transport=\"http\"} 1\n"},
    {"label values and help escaped",
     [](MetricsRegistry& r) {
         // A label value has its backslash, quote and newline escaped; the help text here shows
         // the same for backslash and newline.
         r.counter("c_total", "Back\\slash\nline", {{"x", "q\"b\\n\nl"}, {"y", "2"}}).add(7);
     },
     "# HELP c_total Back\\\\slash\\nline\n# TYPE c_total counter\n"
     "c_total{x=\"q\\\"b\\\\n\\nl\",y=\"2\"} 7\n"},
    {"gauge values: integer, fraction, negative",
     [](MetricsRegistry& r) {
         r.gauge("g", "G.", {{"k", "a"}}).set(42);
         r.gauge("g", "G.", {{"k", "b"}}).set(0.25);
         // A new gauge starts at zero, so adding -1.5 gives -1.5.
         r.gauge("g", "G.", {{"k", "c"}}).add(-1.5);
     },
     "# HELP g G.\n# TYPE g gauge\ng{k=\"a\"} 42\ng{k=\"b\"} 0.25\ng{k=\"c\"} -1.5\n"},
    {"callback gauge read at render time",
     [](MetricsRegistry& r) {
         r.gaugeCallback("live", "Live.", {{"state", "idle"}}, [] { return 2147483647.0; });
     },
     "# HELP live Live.\n# TYPE live gauge\nlive{state=\"idle\"} 2147483647\n"},
    {"status codes seen, in numeric order",
     [](MetricsRegistry& r) {
         auto& s = r.statusCounter("req_total", "Requests.", "code");
         // 503 is recorded first but rendered after 200: the order is by code, not by first use.
         s.add(503);
         s.add(200);
         s.add(200);
         s.add(99);   // outside 100-599: ignored
         s.add(600);  // same
     },
     "# HELP req_total Requests.\n# TYPE req_total counter\nreq_total{code=\"200\"} 2\nreq_total{code=\"503\"} 1\n"},
    {"histogram buckets cumulative, bound inclusive, +Inf, sum and count",
     [](MetricsRegistry& r) {
         auto& h = r.histogram("h_seconds", "H.", {0.5, 1, 2.5});
         // 0.5 lands in the first bucket because the bound is inclusive; 0.7 and 1.0 raise the
         // next to 3. Nothing lies between 1 and 2.5, so that bucket repeats 3, and 3.0 and 100.0
         // appear only in +Inf, making 5.
         for (double v : {0.5, 0.7, 1.0, 3.0, 100.0}) h.observe(v);
     },
     "# HELP h_seconds H.\n# TYPE h_seconds histogram\n"
     "h_seconds_bucket{le=\"0.5\"} 1\nh_seconds_bucket{le=\"1\"} 3\nh_seconds_bucket{le=\"2.5\"} 3\n"
     "h_seconds_bucket{le=\"+Inf\"} 5\nh_seconds_sum 105.2\nh_seconds_count 5\n"},
    {"histogram with labels puts le last",
     [](MetricsRegistry& r) {
         r.histogram("hl", "HL.", {1}, {{"t", "udp"}}).observe(0);
     },
     "# HELP hl HL.\n# TYPE hl histogram\nhl_bucket{t=\"udp\",le=\"1\"} 1\nhl_bucket{t=\"udp\",le=\"+Inf\"} 1\n"
     "hl_sum{t=\"udp\"} 0\nhl_count{t=\"udp\"} 1\n"},
};

TEST(MetricsRender, ExactTextPerFamilyKind) {
    for (const auto& c : renderCases) {
        SCOPED_TRACE(c.name);
        // A fresh registry for each row, since families left by an earlier row would show up in
        // the exact text.
        MetricsRegistry r;
        c.fill(r);
        EXPECT_EQ(r.render(), c.expected);
    }
}

TEST(MetricsRender, ValueTexts) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double v;
        const char* text;
    };
    // Whole numbers such as 1e9 are written out in digits while 1e300 keeps its exponent.
    // Comparing text also lets NaN be checked, which as a number never equals itself.
    const Case cases[] = {{0, "0"},
                          {1e9, "1000000000"},
                          {0.001, "0.001"},
                          {1.0 / 3, "0.3333333333333333"},
                          {-2, "-2"},
                          {1e300, "1e+300"},
                          {inf, "+Inf"},
                          {-inf, "-Inf"},
                          {std::nan(""), "NaN"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(metricValueText(c.v), c.text);
    }
}

TEST(MetricsRender, OneNameTwoTypesIsRefused) {
    MetricsRegistry r;
    r.counter("x", "X.");
    // The name already belongs to a counter, so asking for it as a gauge throws instead of giving
    // one family two types.
    EXPECT_THROW(r.gauge("x", "X."), std::logic_error);
}

TEST(MetricsConcurrency, CountsStayExact) {
    MetricsRegistry r;
    // The three metrics are registered once, before any thread starts; the workers share these
    // references and only record.
    Counter& c = r.counter("n_total", "N.");
    Histogram& h = r.histogram("v", "V.", {1, 10});
    StatusCounter& s = r.statusCounter("s_total", "S.", "code");
    constexpr int threads = 4, perThread = 100000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                c.add();
                // Each thread observes its own index, so the totals can be worked out beforehand:
                // 0 and 1 fall under bound 1, 2 and 3 under bound 10.
                h.observe(t);
                s.add(200 + t);
            }
        });
    }
    // Scrapes while recording must not disturb the counts.
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(r.render().empty());
    // The totals are final only after every worker has been joined, so the exact checks come after
    // this.
    for (auto& w : workers) w.join();
    EXPECT_EQ(c.value(), std::uint64_t{threads} * perThread);
    EXPECT_EQ(h.count(), std::uint64_t{threads} * perThread);
    // 100000 * 6 = 600000. Whole numbers of this size are exact in a double, so the sum can be
    // compared for equality whatever order the threads added in.
    EXPECT_EQ(h.sum(), double{perThread} * (0 + 1 + 2 + 3));
    auto buckets = h.bucketCounts();
    // These counts are per bucket, not cumulative as in the rendered text: 200000, 200000, and 0
    // above the last bound.
    EXPECT_EQ(buckets, (std::vector<std::uint64_t>{2 * perThread, 2 * perThread, 0}));
    for (int t = 0; t < threads; ++t) EXPECT_EQ(s.value(200 + t), std::uint64_t{perThread});
}

TEST(ServiceMetricsNames, EveryFamilyCarriesThePrefixAndTheLabelsDashboardsUse) {
    MetricsRegistry r;
    ServiceMetrics m(r);
    // Few metrics are touched here; the other counters looked for below must already render as 0
    // without any recording.
    m.httpRequests.add(200);
    m.rowsStored.of(true).add(4);
    m.liveGauge("pool_connections", "Pool connections.", {{"state", "in_use"}}, [] { return 3.0; });
    const std::string text = r.render();
    for (const char* line : {
             "telematics_receiver_http_requests_total{code=\"200\"} 1\n",
             "telematics_receiver_records_received_total{transport=\"http\"} 0\n",
             "telematics_receiver_rows_stored_total{transport=\"udp\"} 4\n",
             "telematics_receiver_rows_refused_total{transport=\"udp\"} 0\n",
             "telematics_receiver_records_skipped_total{reason=\"no_ident\"} 0\n",
             "telematics_receiver_records_skipped_total{reason=\"empty_ident\"} 0\n",
             "telematics_receiver_records_skipped_total{reason=\"not_encodable\"} 0\n",
             "telematics_receiver_batches_rolled_back_total 0\n",
             "telematics_receiver_transaction_retries_total 0\n",
             "telematics_receiver_udp_datagrams_received_total 0\n",
             "telematics_receiver_udp_datagrams_dropped_total 0\n",
             "telematics_receiver_received_bytes_total{transport=\"udp\"} 0\n",
             "# TYPE telematics_receiver_batch_records histogram\n",
             "# TYPE telematics_receiver_batch_store_seconds histogram\n",
             "# TYPE telematics_receiver_pool_wait_seconds histogram\n",
             "telematics_receiver_pool_connections{state=\"in_use\"} 3\n",
         }) {
        // The newline that ends each expected line pins the whole value: without it, a count of 1
        // would also match 10.
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
}

TEST(ProcessMetrics, ParsesStatWithAwkwardCommandNames) {
    // Fields 14, 15, 22, 23, 24 (utime, stime, starttime, vsize, rss).
    const std::string tail =
        " S 1 2 3 4 5 6 7 8 9 10 111 222 13 14 15 16 17 18 3333 44444 55 20 21 22 23 24 25 26 27 28 29 30 31 32 33 "
        "34 35 36 37 38 39 40 41 42 43 44 45\n";
    struct Case {
        const char* name;
        std::string text;
        bool ok;
    };
    // The name may itself hold spaces and parentheses, so the fields have to be counted from the
    // last closing one. Stopping at the first in "(a) b (c)" would shift them all. The state
    // letter S is field 3, which makes 111 field 14. The cut short row ends at field 15, before
    // the start time.
    const Case cases[] = {
        {"plain", "1234 (telematics-rece)" + tail, true},
        {"spaces and parentheses in the name", "1234 (a) b (c)" + tail, true},
        {"no name", "1234 telematics" + tail, false},
        {"cut short", "1234 (x) S 1 2 3 4 5 6 7 8 9 10 111 222", false},
        {"not a number", "1234 (x) S 1 2 3 4 5 6 7 8 9 10 11x 222 13 14 15 16 17 18 3333 44444 55", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto st = parseProcStat(c.text);
        // This must stop the test on a mismatch, because the checks below dereference the result.
        ASSERT_EQ(st.has_value(), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(st->utimeTicks, 111u);
        EXPECT_EQ(st->stimeTicks, 222u);
        EXPECT_EQ(st->startTicks, 3333u);
        EXPECT_EQ(st->virtualBytes, 44444u);
        EXPECT_EQ(st->residentPages, 55u);
    }
    EXPECT_EQ(parseBootTime("cpu  1 2 3\nintr 5\nbtime 1765000000\nprocesses 9\n"), 1765000000u);
    EXPECT_EQ(parseBootTime("cpu  1 2 3\n"), std::nullopt);
}

// Enough CPU time to pass a clock tick, which a test run alone may not.
void burnCpu() {
    // std::clock counts processor time, not elapsed time, so the loop has to spin: sleeping would
    // hardly advance it. A twentieth of CLOCKS_PER_SEC is 50 ms.
    for (auto until = std::clock() + CLOCKS_PER_SEC / 20; std::clock() < until;) {
    }
}

TEST(ProcessMetrics, ThisProcessReportsPlausibleValues) {
    burnCpu();
    MetricsRegistry r;
    registerProcessMetrics(r);
    const std::string text = r.render();
    for (const char* name : {"process_cpu_seconds_total ", "process_resident_memory_bytes ", "process_open_fds ",
                             "process_max_fds ", "process_start_time_seconds ", "process_virtual_memory_bytes "}) {
        // The leading newline skips the HELP and TYPE lines, where the name is not at the start of
        // the line.
        auto at = text.find(std::string("\n") + name);
        ASSERT_NE(at, std::string::npos) << name;
        double v = std::stod(text.substr(at + 1 + std::string(name).size()));
        EXPECT_GT(v, 0) << name;
    }
}

// With every descriptor taken, a scrape (on a connection already open)
// still reads the process's figures instead of zeros.
TEST(ProcessMetrics, ReadWhenDescriptorsRunOut) {
    burnCpu();
    MetricsRegistry r;
    registerProcessMetrics(r);
    auto valueOf = [](const std::string& text, const std::string& name) {
        // A missing metric gives -1, which fails the checks for a value above zero. The 2 added to
        // the name's length covers the newline before it and the space after it.
        auto at = text.find("\n" + name + " ");
        return at == std::string::npos ? -1.0 : std::stod(text.substr(at + name.size() + 2));
    };
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const double before = valueOf(r.render(), "process_open_fds");
    ASSERT_GT(before, 0);
    rlimit low = saved;
    // Only the soft limit is lowered, so it can be raised again without privileges. Eight above
    // the current count keeps the loop below short: with descriptors 0 to 4 open the limit is 13,
    // and 5 to 12 get taken.
    low.rlim_cur = static_cast<rlim_t>(before) + 8;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> taken;
    for (int fd; (fd = ::dup(0)) >= 0;) taken.push_back(fd);
    // errno is saved at once, since rendering and closing may overwrite it.
    const int exhausted = errno;
    const std::string text = r.render();
    // The descriptors and the limit are given back before the results are checked, so a failed
    // check does not leave later tests short of them.
    for (int fd : taken) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

    EXPECT_EQ(exhausted, EMFILE);
    // Both renders must count alike: the earlier figure plus the duplicates taken since.
    EXPECT_EQ(valueOf(text, "process_open_fds"), before + static_cast<double>(taken.size()));
    // The text was rendered while the lowered limit was in force, so that is the maximum it
    // reports.
    EXPECT_EQ(valueOf(text, "process_max_fds"), static_cast<double>(low.rlim_cur));
    for (const char* name :
         {"process_cpu_seconds_total", "process_resident_memory_bytes", "process_virtual_memory_bytes"})
        EXPECT_GT(valueOf(text, name), 0) << name;
}

}  // namespace
