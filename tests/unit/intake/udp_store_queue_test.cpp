// The UDP store queue against a stand-in store: which datagrams ride
// together, one sender's order across concurrent groups, the bound on groups
// in flight, the back-off while the store reports rows not stored, and the
// receiver's drain of admitted datagrams.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <map>
#include <optional>
#include <random>

#include "fake_batch_store.hpp"
#include "intake/udp_receiver.hpp"
#include "intake/udp_store_queue.hpp"
#include "transcript.hpp"

namespace {

namespace asio = boost::asio;
namespace ip = asio::ip;
using namespace std::chrono_literals;
using intake::DecodedDatagram;
using intake::UdpStoreQueue;
using Idents = std::vector<std::string>;

// Turns each ident into one record whose JSON is just that ident, so sizes are easy to predict:
// "a1" gives 2 bytes of ident and 14 bytes of {"ident":"a1"}, 16 in all. The byte-bound case and
// the comparisons of stored rows rest on this shape.
DecodedDatagram datagramOf(const Idents& idents) {
    DecodedDatagram d;
    for (const auto& ident : idents) d.records.push_back({ident, R"({"ident":")" + ident + R"("})"});
    return d;
}

// Test senders share one address and differ in the port alone, so the queue has to tell senders
// apart by the whole endpoint. Port 40000 + n must fit in 16 bits, which holds for n up to 25535.
ip::udp::endpoint sender(int n) { return {ip::make_address("192.0.2.1"), static_cast<unsigned short>(40000 + n)}; }

// The sender of an ident written "<sender>-<sequence>".
std::string senderOf(const std::string& ident) { return ident.substr(0, ident.find('-')); }

// The order of the members matters: the store takes its executor from io, and the queue takes
// both, so io must be built first and destroyed last. Each test sets the store's behaviour after
// building the rig and before its first push.
struct QueueRig {
    explicit QueueRig(UdpStoreQueue::Options options) : queue(io.get_executor(), store, options) {}
    asio::io_context io;
    intaketest::FakeBatchStore store{io.get_executor()};
    UdpStoreQueue queue;
};

TEST(UdpStoreQueue, WaitingDatagramsRideTogetherWithinTheBounds) {
    struct Case {
        std::string name;
        std::size_t writers, groupRecords, groupBytes;
        // Pushed while the store holds its first call: {sender, idents}.
        std::vector<std::pair<int, Idents>> pushes;
        // Groups in the order the store received them, each with its idents in order, so both the
        // grouping and the sequence of calls are checked.
        std::vector<Idents> expectedCalls;
    };
    // Under the 40-byte bound, a2 and a3 make 32 bytes and a4 would make 48, so a4 goes in the
    // next call. Under the bound of 3 records, a2 to a4 fill a group exactly, and a5 and a6 go
    // without the five-record datagram that would bring them to 7. With one writer, b2 is grouped
    // next to b1 although c1 arrived between them: order is kept within a sender, not across
    // senders.
    const Case cases[] = {
        {"a lone datagram goes at once; those waiting meanwhile go together, in arrival order",
         4,
         1000,
         1 << 20,
         {{1, {"a1", "a2"}}, {1, {"a3"}}, {1, {"a4", "a5"}}},
         {{"a1", "a2"}, {"a3", "a4", "a5"}}},
        {"the record bound splits groups; a datagram never splits, and a larger one goes alone",
         4,
         3,
         1 << 20,
         {{1, {"a1"}}, {1, {"a2", "a3"}}, {1, {"a4"}}, {1, {"a5", "a6"}}, {1, {"a7", "a8", "a9", "a10", "a11"}}},
         {{"a1"}, {"a2", "a3", "a4"}, {"a5", "a6"}, {"a7", "a8", "a9", "a10", "a11"}}},
        {"the byte bound splits groups (each record is 16 bytes of ident and JSON)",
         4,
         1000,
         40,
         {{1, {"a1"}}, {1, {"a2"}}, {1, {"a3"}}, {1, {"a4"}}},
         {{"a1"}, {"a2", "a3"}, {"a4"}}},
        {"one writer: datagrams of several senders share a group",
         1,
         1000,
         1 << 20,
         {{1, {"a1"}}, {2, {"b1"}}, {3, {"c1"}}, {2, {"b2"}}},
         {{"a1"}, {"b1", "b2", "c1"}}},
        {"a sender with a group in flight waits; the others take free writers",
         4,
         1000,
         1 << 20,
         {{1, {"a1"}}, {1, {"a2"}}, {2, {"b1"}}, {1, {"a3"}}},
         {{"a1"}, {"b1"}, {"a2", "a3"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UdpStoreQueue::Options options;
        options.writers = c.writers;
        options.groupRecords = c.groupRecords;
        options.groupBytes = c.groupBytes;
        QueueRig rig(options);
        // The gate must be closed before the first push. The first call then stays in flight, and
        // what is pushed afterwards either waits or takes another writer.
        rig.store.closeGate();
        intaketest::Transcript transcript;
        for (const auto& [from, idents] : c.pushes) {
            rig.queue.push(sender(from), datagramOf(idents), {});
            // Runs what is ready without blocking, so a group that can start reaches the store
            // before the next datagram is pushed. This makes the sequence of recorded calls
            // repeatable.
            rig.io.poll();
        }
        rig.store.openGate();
        // The polls above may have left the context stopped for lack of work, in which case run()
        // would return at once and the held groups would not finish.
        rig.io.restart();
        // Returns only when no work is left, so the calls and counters below are final.
        rig.io.run();
        transcript.finish();
        std::vector<Idents> calls;
        for (const auto& call : rig.store.calls) calls.push_back(call.idents);
        EXPECT_EQ(calls, c.expectedCalls);
        // Datagrams and records are counted separately, and both counts have to come back to zero
        // once the groups are stored.
        EXPECT_EQ(rig.queue.datagramsWaiting(), 0u);
        EXPECT_EQ(rig.queue.recordsWaiting(), 0u);
    }
}

// A repeatable random load: 600 datagrams of 7 senders through 3 writers. It checks four things
// together: nothing is lost or repeated, each sender's order holds, the writers are used at the
// same time, and no sender is in two overlapping calls.
TEST(UdpStoreQueue, ManySendersKeepTheirOrderWithBoundedConcurrentGroups) {
    UdpStoreQueue::Options options;
    options.writers = 3;
    options.groupRecords = 20;
    QueueRig rig(options);
    // Gives the calls a length in time. Without it they could finish too quickly for groups of
    // different senders to overlap, which is checked below.
    rig.store.delay = 2ms;
    std::mt19937 rng(7);
    constexpr int senderCount = 7, datagramCount = 600;
    std::map<std::string, Idents> sent;
    intaketest::Transcript transcript;
    for (int i = 0; i < datagramCount; ++i) {
        const int from = static_cast<int>(rng() % senderCount);
        Idents idents;
        // The bound is drawn again on every pass. The first pass always runs, since the bound is
        // at least 1; a second needs a draw of 1 or 2, a third needs a 2, and a fourth cannot
        // happen. A datagram therefore has one to three records.
        for (unsigned r = 0; r < 1 + rng() % 3; ++r) {
            // The sequence number is how many idents this sender has sent so far, read before the
            // new one is added. Idents are therefore unique, and the map ends up holding the
            // expected order for each sender.
            idents.push_back(std::to_string(from) + "-" + std::to_string(sent[std::to_string(from)].size()));
            sent[std::to_string(from)].push_back(idents.back());
        }
        rig.queue.push(sender(from), datagramOf(idents), {});
        // Only about one push in eight lets the loop run, and then briefly. Datagrams pile up
        // between runs, so groups form, and new ones also arrive while calls are in flight.
        if (rng() % 8 == 0) {
            // An io_context that ran out of work stays stopped until restarted.
            rig.io.restart();
            rig.io.run_for(1ms);
        }
    }
    rig.io.restart();
    rig.io.run();
    const std::string text = transcript.finish();

    std::map<std::string, Idents> stored;
    // Splitting the stored rows by sender drops the interleaving between senders, which depends on
    // timing, and keeps the order within each sender, which must not change.
    for (const auto& [ident, json] : rig.store.stored) stored[senderOf(ident)].push_back(ident);
    EXPECT_EQ(stored, sent) << "every record once, each sender's in the order sent";
    EXPECT_LE(rig.store.maxInFlight, options.writers);
    EXPECT_GT(rig.store.maxInFlight, 1u) << "groups of different senders should overlap";
    // With 600 datagrams this asks for fewer than 300 calls, so on average more than two datagrams
    // have to share a call.
    EXPECT_LT(rig.store.calls.size(), static_cast<std::size_t>(datagramCount) / 2) << "waiting datagrams should group";
    const auto& calls = rig.store.calls;
    for (std::size_t x = 0; x < calls.size(); ++x) {
        // Visits the later calls that began before call x ended. Stopping at the first one that
        // began after it relies on the calls being recorded in the order they began.
        for (std::size_t y = x + 1; y < calls.size() && calls[y].begin < calls[x].end; ++y) {
            for (const auto& a : calls[x].idents) {
                for (const auto& b : calls[y].idents) {
                    ASSERT_NE(senderOf(a), senderOf(b)) << "one sender in two groups at once: " << a << ", " << b;
                }
            }
        }
    }
    // The insert line is written once per stored record, not once per group or datagram.
    EXPECT_EQ(testsupport::countOccurrences(text, "Datos UDP insertados en tabla flespi_test\n"),
              rig.store.stored.size());
}

// The store fails five calls and takes the sixth. The test follows the waits between attempts,
// what each attempt carries and how little is logged meanwhile.
TEST(UdpStoreQueue, NotStoredGroupsWaitWithCappedDoublingBackoffThenGoInOrder) {
    UdpStoreQueue::Options options;
    options.retryFirst = 20ms;
    options.retryMax = 40ms;
    QueueRig rig(options);
    rig.store.wholeFailures = 5;
    intaketest::Transcript transcript;
    rig.queue.push(sender(1), datagramOf({"a-0", "a-1"}), {});
    // Long enough for the first attempt to fail and shorter than the 20 ms wait that follows. That
    // is why the first call carries only a-0 and a-1, and the next three pushes fall inside the
    // back-off.
    rig.io.run_for(5ms);
    // Datagrams arriving during the outage wait behind the first.
    rig.queue.push(sender(1), datagramOf({"a-2"}), {});
    rig.queue.push(sender(2), datagramOf({"b-0"}), {});
    rig.queue.push(sender(3), datagramOf({"c-0"}), {});
    // Records of a failed group still count as waiting: the two kept ones and the three new ones
    // make 5.
    EXPECT_EQ(rig.queue.recordsWaiting(), 5u);
    // No restart is needed here: the earlier run ended because its time was up, with the retry
    // still pending, so the context did not stop.
    rig.io.run();
    const std::string text = transcript.finish();

    const auto& calls = rig.store.calls;
    ASSERT_EQ(calls.size(), 6u);
    // The wait starts at 20 ms and doubles to 40 ms, which is the cap; the next doubling to 80 ms
    // is cut back to 40 ms, and so on. These are lower bounds, since a timer can fire late.
    const std::chrono::milliseconds least[] = {20ms, 40ms, 40ms, 40ms, 40ms};
    for (std::size_t i = 1; i < calls.size(); ++i) {
        SCOPED_TRACE("attempt " + std::to_string(i + 1));
        auto gap = calls[i].at - calls[i - 1].at;
        EXPECT_GE(gap, least[i - 1]);
        EXPECT_EQ(calls[i].inFlight, 1u) << "after a failure one group probes alone";
    }
    // Without the cap the fifth wait would be 20 ms doubled four times, 320 ms. The limit of 150
    // ms tells this from 40 ms and leaves room for a slow machine.
    EXPECT_LT(calls[5].at - calls[4].at, 150ms) << "the back-off stops doubling at its cap";
    EXPECT_EQ(calls[0].idents, (Idents{"a-0", "a-1"}));
    for (std::size_t i = 1; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].idents, (Idents{"a-0", "a-1", "a-2", "b-0", "c-0"})) << "kept rows go first";
    }

    using Rows = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(rig.store.stored, (Rows{{"a-0", R"({"ident":"a-0"})"},
                                      {"a-1", R"({"ident":"a-1"})"},
                                      {"a-2", R"({"ident":"a-2"})"},
                                      {"b-0", R"({"ident":"b-0"})"},
                                      {"c-0", R"({"ident":"c-0"})"}}));
    // One summary within the interval, with the store's first error; no
    // per-record failure lines.
    EXPECT_EQ(testsupport::countOccurrences(text,
                                            "Error insertando datos UDP: error al insertar datos en flespi_test: Error "
                                            "2002 (HY000): Can't connect; 2 registros UDP en espera\n"),
              1u)
        << text;
    // Five attempts failed but one line was written. It says 2 records because it dates from the
    // first failure, before the other three had arrived.
    EXPECT_EQ(testsupport::countOccurrences(text, "Error insertando datos UDP"), 1u) << text;
    EXPECT_EQ(testsupport::countOccurrences(text, "Datos UDP insertados en tabla flespi_test\n"), 5u);
}

// A datagram the database refuses every time while it takes the others (a
// trigger's SIGNAL) is kept, but only its own sender waits for it: the
// others are stored at once, never again in a group with it, and it is
// tried alone after resting like a back-off.
TEST(UdpStoreQueue, ADatagramThatAlwaysFailsHoldsBackOnlyItsSender) {
    UdpStoreQueue::Options options;
    // The rest is longer than the first 60 ms of running below, so whatever is stored in that time
    // cannot have waited for a back-off.
    options.retryFirst = 100ms;
    options.retryMax = 200ms;
    QueueRig rig(options);
    intaketest::Transcript transcript;
    rig.queue.push(sender(1), datagramOf({"poison-0"}), {});
    for (int n = 2; n <= 5; ++n) rig.queue.push(sender(n), datagramOf({std::to_string(n) + "-0"}), {});
    rig.io.run_for(30ms);
    // More arrive while the poisoned datagram waits: the other senders' do
    // not wait for any back-off; its own sender's waits behind it, in order.
    const auto later = std::chrono::steady_clock::now();
    rig.queue.push(sender(1), datagramOf({"1-1"}), {});
    for (int n = 2; n <= 5; ++n) rig.queue.push(sender(n), datagramOf({std::to_string(n) + "-1"}), {});
    rig.io.run_for(30ms);
    // Four other senders with two datagrams each make 8. The poisoned datagram and 1-1 behind it
    // are the two left out.
    EXPECT_EQ(rig.store.stored.size(), 8u) << "every other datagram stored within 60 ms";
    std::optional<std::chrono::steady_clock::time_point> storedLater;
    for (const auto& call : rig.store.calls)
        if (std::find(call.idents.begin(), call.idents.end(), "2-1") != call.idents.end()) storedLater = call.at;
    ASSERT_TRUE(storedLater);
    // Measured at the call that carried 2-1. The limit is far below the 100 ms rest, so a datagram
    // that waited for the poisoned one's timer would fail here.
    EXPECT_LT(*storedLater - later, 20ms);

    // Leaves time for the rests of 100 ms and then 200 ms, so that at least three tries can be
    // seen.
    rig.io.run_for(600ms);
    const std::string text = transcript.finish();
    // Once it failed beside others, it is tried again only alone.
    std::vector<std::chrono::steady_clock::time_point> tries;
    for (const auto& call : rig.store.calls) {
        if (std::find(call.idents.begin(), call.idents.end(), "poison-0") == call.idents.end()) continue;
        if (!tries.empty()) {
            EXPECT_EQ(call.idents, Idents{"poison-0"}) << "tried again alone";
        }
        // Recording starts with the first call that held the datagram beside others. A first call
        // that held it alone is left out, because after that one it may still be grouped once
        // before it is singled out.
        if (!tries.empty() || call.idents.size() > 1) tries.push_back(call.at);
    }
    ASSERT_GE(tries.size(), 3u);
    // tries[0] is the failure in company, so the first rest runs from there to the first try
    // alone.
    EXPECT_GE(tries[1] - tries[0], 100ms);
    EXPECT_GE(tries[2] - tries[1], 200ms) << "its rest doubles";
    EXPECT_EQ(rig.queue.datagramsWaiting(), 2u) << "kept, with its sender's later datagram behind it";
    for (const auto& [ident, json] : rig.store.stored) EXPECT_NE(ident, "1-1");
    EXPECT_NE(text.find("Error insertando datos UDP: error al insertar datos en flespi_test: Error 1644 (45000): "
                        "refused by trigger; "),
              std::string::npos)
        << text;
    for (const auto& call : rig.store.calls) EXPECT_LE(call.inFlight, options.writers);
}

// One that is still refused once its time is up is given up like a row
// refused for its data, and its sender's later datagrams go on.
TEST(UdpStoreQueue, ADatagramRefusedOnItsOwnIsGivenUpInTime) {
    UdpStoreQueue::Options options;
    options.retryFirst = 20ms;
    options.retryMax = 40ms;
    // Counts against the tries of a datagram refused on its own: at waits of 20 to 40 ms there is
    // room for several before the 200 ms are over.
    options.giveUpAlone = 200ms;
    QueueRig rig(options);
    intaketest::Transcript transcript;
    // This datagram mixes a record that is refused with one that can be stored. Giving it up must
    // cost only the refused record, so 1-0 still has to appear in the store exactly once.
    rig.queue.push(sender(1), datagramOf({"poison-0", "1-0"}), {});
    rig.queue.push(sender(1), datagramOf({"1-1"}), {});
    rig.queue.push(sender(2), datagramOf({"2-0"}), {});
    rig.io.run_for(150ms);
    // The two are the mixed datagram and 1-1 behind it. 2-0 belongs to another sender and is
    // already stored by now.
    EXPECT_EQ(rig.queue.datagramsWaiting(), 2u) << "kept until its time is up";
    rig.io.run_for(250ms);
    const std::string text = transcript.finish();
    EXPECT_EQ(rig.queue.datagramsWaiting(), 0u);
    std::vector<std::string> stored;
    for (const auto& [ident, json] : rig.store.stored) stored.push_back(ident);
    ASSERT_EQ(stored.size(), 3u) << "every other record once";
    EXPECT_EQ(stored.back(), "1-1") << "its sender's next, after it was given up";
    EXPECT_EQ(std::count(stored.begin(), stored.end(), "1-0"), 1);
    EXPECT_EQ(std::count(stored.begin(), stored.end(), "2-0"), 1);
    std::size_t tries = 0;
    for (const auto& call : rig.store.calls)
        if (std::find(call.idents.begin(), call.idents.end(), "poison-0") != call.idents.end()) ++tries;
    EXPECT_GE(tries, 4u) << "tried again alone until then";
    // The message ends right after the database's error. The summary line goes on with "; " and
    // the number of waiting records, so this text matches only the line for the record given up.
    const std::string refused =
        "LOG Error insertando datos UDP: error al insertar datos en flespi_test: Error 1644 (45000): refused by trigger\n";
    const auto at = text.find(refused);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(testsupport::countOccurrences(text, refused), 1u) << text;
    // 1-1 is the last row stored, so the last success line in the log belongs to it, and the
    // refusal has to stand before that.
    EXPECT_LT(at, text.rfind("Datos insertados correctamente")) << "before its sender's next datagram's lines";
}

// Retries every 5 ms against a store that keeps failing, so there are many more failures than the
// summary interval has room for lines.
TEST(UdpStoreQueue, SummaryLineAtMostOncePerInterval) {
    UdpStoreQueue::Options options;
    options.retryFirst = 5ms;
    options.retryMax = 5ms;
    options.summaryInterval = 100ms;
    QueueRig rig(options);
    // More than can be used up: at one retry every 5 ms, 450 ms hold about 90 attempts.
    rig.store.wholeFailures = 1000;
    intaketest::Transcript transcript;
    rig.queue.push(sender(1), datagramOf({"a-0"}), {});
    const auto start = std::chrono::steady_clock::now();
    rig.io.run_for(450ms);
    // The real time is measured because run_for can overrun on a busy machine, and the number of
    // lines allowed below depends on it.
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const std::string text = transcript.finish();
    const auto lines = testsupport::countOccurrences(text, "Can't connect; 1 registros UDP en espera\n");
    EXPECT_GE(rig.store.calls.size(), 10u);
    EXPECT_GE(lines, 2u) << text;
    // One line at the start and one per full interval: 450 ms divided by 100 ms gives 4 in whole
    // numbers, so at most 5 lines.
    EXPECT_LE(lines, static_cast<std::size_t>(elapsed / 100ms) + 1) << text;
    EXPECT_EQ(rig.queue.datagramsWaiting(), 1u) << "kept while the store fails";
}

TEST(UdpStoreQueue, UnknownCommitOutcomeIsLoggedAndRetried) {
    UdpStoreQueue::Options options;
    options.retryFirst = 1ms;
    QueueRig rig(options);
    rig.store.wholeFailures = 1;
    // The single failure is reported as a commit whose outcome is not known. The group is still
    // sent again, accepting a possible duplicate row over a lost one.
    rig.store.failWithUnknownCommit = true;
    intaketest::Transcript transcript;
    rig.queue.push(sender(1), datagramOf({"a-0"}), {});
    rig.io.run();
    const std::string text = transcript.finish();
    // One call with the unknown outcome and one retry. The fake kept nothing from the first, so a
    // single row is stored.
    ASSERT_EQ(rig.store.calls.size(), 2u);
    EXPECT_EQ(rig.store.stored.size(), 1u);
    // The store looked into the table for as long again as the group's own
    // deadline before the outcome was called unknown.
    EXPECT_EQ(rig.store.calls[0].commitCheckDeadline - rig.store.calls[0].deadline, options.batchTimeout);
    EXPECT_NE(text.find("LOG Resultado del commit desconocido; se reintentan 1 registros UDP (pueden quedar "
                        "duplicados)\n"),
              std::string::npos)
        << text;
}

// A group that outlasts its deadline is halved, down to single records (a
// datagram's records too), until groups fit; every record is stored once,
// in order, and the log names the deadline.
TEST(UdpStoreQueue, GroupsOutlastingTheDeadlineAreHalvedUntilTheyFit) {
    struct Case {
        std::string name;
        std::vector<Idents> datagrams;  // of one sender, pushed at once
        // The store reports its deadline exceeded for a call with more records than this.
        std::size_t deadlineAbove;
        // Sizes of the calls in order, including those that ran out of time.
        std::vector<std::size_t> callSizes;
    };
    // In the first case 1 goes alone, the 5 waiting exceed 2 and fail, half of 5 rounds down to 2,
    // and the five then go as 2, 2 and 1. In the second, 8 and 4 fail and four calls of 2 follow.
    // In the third, half of 3 is 1, so three single records follow.
    const Case cases[] = {
        {"single-record datagrams: the first goes alone, the others shrink to fit",
         {{"a-0"}, {"a-1"}, {"a-2"}, {"a-3"}, {"a-4"}, {"a-5"}},
         2,
         {1, 5, 2, 2, 1}},
        {"one datagram larger than the deadline allows is cut into smaller groups",
         {{"a-0", "a-1", "a-2", "a-3", "a-4", "a-5", "a-6", "a-7"}},
         2,
         {8, 4, 2, 2, 2, 2}},
        {"down to one record", {{"a-0", "a-1", "a-2"}}, 1, {3, 1, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UdpStoreQueue::Options options;
        options.retryFirst = 1ms;
        options.retryMax = 1ms;
        QueueRig rig(options);
        rig.store.deadlineAbove = c.deadlineAbove;
        intaketest::Transcript transcript;
        Idents all;
        for (const auto& d : c.datagrams) {
            rig.queue.push(sender(1), datagramOf(d), {});
            all.insert(all.end(), d.begin(), d.end());
        }
        // The 5 s are only a limit: the run returns as soon as the queue has no work left.
        rig.io.run_for(5s);
        const std::string text = transcript.finish();
        std::vector<std::size_t> sizes;
        for (const auto& call : rig.store.calls) sizes.push_back(call.idents.size());
        EXPECT_EQ(sizes, c.callSizes);
        Idents stored;
        for (const auto& [ident, json] : rig.store.stored) stored.push_back(ident);
        // Equality with the pushed list shows that cutting a datagram neither repeats, drops nor
        // reorders its records.
        EXPECT_EQ(stored, all);
        EXPECT_EQ(rig.queue.datagramsWaiting(), 0u);
        EXPECT_EQ(testsupport::countOccurrences(text, "Datos UDP insertados en tabla flespi_test\n"), all.size());
        EXPECT_NE(text.find("LOG Error insertando datos UDP: error al insertar datos en flespi_test: context deadline "
                            "exceeded; "),
                  std::string::npos)
            << text;
    }
}

// A loopback UDP socket that sends to the receiver.
void sendTo(std::uint16_t port, const std::string& payload) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // A UDP datagram is sent whole or not at all, so the result must equal the payload size.
    // ASSERT_EQ leaves by a bare return, which works only in a function returning void.
    ASSERT_EQ(::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
              static_cast<ssize_t>(payload.size()));
    ::close(fd);
}

TEST(UdpReceiver, DrainWaitsForAdmittedDatagramsUntilTheDeadline) {
    asio::io_context io;
    intaketest::FakeBatchStore store{io.get_executor()};
    // Port "0" lets the system choose a free port, so the test cannot collide with a port in use.
    intake::UdpReceiver receiver(io, "0", store);
    store.closeGate();
    intaketest::Transcript transcript;
    receiver.start();
    // The port reads 0 until the socket is bound. The loop waits for that in steps of 10 ms, for
    // one second at most.
    for (int i = 0; i < 100 && receiver.localPort() == 0; ++i) io.run_for(10ms);
    ASSERT_NE(receiver.localPort(), 0);
    for (int i = 0; i < 3; ++i) sendTo(receiver.localPort(), R"({"ident":"d-)" + std::to_string(i) + R"("})");
    // Cannot be decoded, so it has no record to store. It must not be counted among the datagrams
    // the drain waits for.
    sendTo(receiver.localPort(), "not json");
    // Goes on once a first call is held at the closed gate, so the drain below starts with work
    // that cannot finish.
    for (int i = 0; i < 200 && store.calls.size() < 1; ++i) io.run_for(5ms);

    std::optional<std::size_t> left;
    // Runs one drain to its end and leaves in "left" the number of datagrams still unfinished. The
    // value is cleared first, so an empty one afterwards means that the drain did not return
    // within the loop's 500 steps of 5 ms.
    auto drain = [&](std::chrono::milliseconds within) {
        left.reset();
        asio::co_spawn(io, receiver.awaitDrained(std::chrono::steady_clock::now() + within),
                       [&](std::exception_ptr, std::size_t n) { left = n; });
        for (int i = 0; i < 500 && !left; ++i) io.run_for(5ms);
    };
    // The gate is still closed, so this drain can end only by reaching its deadline.
    drain(50ms);
    ASSERT_TRUE(left);
    EXPECT_EQ(*left, 3u) << "the stored ones are held at the store; the undecodable one is finished";

    store.openGate();
    // With the gate open the drain should end when the last datagram is stored, well before its 5
    // s are over.
    drain(5s);
    ASSERT_TRUE(left);
    EXPECT_EQ(*left, 0u);
    EXPECT_EQ(store.stored.size(), 3u);

    // Once stopped, nothing is received and the receiver's work ends.
    receiver.stopReceiving();
    io.run_for(50ms);
    EXPECT_EQ(receiver.localPort(), 0);
    // Zero handlers run, together with a stopped context, mean that the loop had already run out
    // of work. A pending receive or timer would have kept it from stopping.
    EXPECT_EQ(io.run_for(2s), 0u);
    EXPECT_TRUE(io.stopped()) << "nothing of the receiver is left running";
    transcript.finish();
}

}  // namespace
