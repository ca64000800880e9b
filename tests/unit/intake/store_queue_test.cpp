// The store queue against a stand-in store: a request that finds the store
// idle goes at once; those arriving while it is busy share the next call,
// within the bounds, in arrival order; a hand-over of several members (the
// UDP receiver's) rides whole and may bound the call it rides in; and each
// gets back its own rows.
#include "intake/store_queue.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "fake_batch_store.hpp"

namespace {

namespace asio = boost::asio;
using Idents = std::vector<std::string>;

asio::awaitable<void> request(intake::StoreQueue& queue, Idents idents, storage::BatchResult& result) {
    std::vector<storage::BatchRecord> records;
    for (auto& i : idents) records.push_back({i, "{}"});
    auto stored = queue.storeBatch(std::move(records));
    result = co_await std::move(stored);
}

// One caller: a single member goes the way an HTTP request does, several
// the way the UDP receiver hands its datagrams over.
struct Caller {
    std::vector<Idents> members;
    std::size_t transactionRecords = 0;
};

asio::awaitable<void> handOver(intake::StoreQueue& queue, Caller caller, std::vector<storage::BatchResult>& results) {
    if (caller.members.size() == 1 && caller.transactionRecords == 0) {
        results.resize(1);
        co_await request(queue, caller.members.front(), results.front());
        co_return;
    }
    storage::GroupMembers members;
    for (auto& idents : caller.members) {
        auto& m = members.emplace_back();
        for (auto& i : idents) m.push_back({i, "{}"});
    }
    storage::BatchOptions options;
    options.transactionRecords = caller.transactionRecords;
    auto stored = queue.storeGroup(std::move(members), options);
    results = co_await std::move(stored);
}

TEST(StoreQueue, BusyStoreGathersWaitingCallersIntoTheNextCall) {
    struct Case {
        std::string name;
        std::size_t groups, groupRecords;
        std::vector<Caller> callers;  // the first finds the store idle; the rest arrive while it is held
        std::vector<Idents> expectedCalls;
    };
    const Case cases[] = {
        {"one at a time: the rest go together",
         1,
         1000,
         {{{{"a"}}}, {{{"b"}}}, {{{"c", "d"}}}, {{{"e"}}}},
         {{"a"}, {"b", "c", "d", "e"}}},
        {"the record bound splits them, a request never",
         1,
         2,
         {{{{"a"}}}, {{{"b"}}}, {{{"c", "d"}}}, {{{"e"}}}},
         {{"a"}, {"b"}, {"c", "d"}, {"e"}}},
        {"two under way: the second arrival starts at once too",
         2,
         1000,
         {{{{"a"}}}, {{{"b"}}}, {{{"c"}}}, {{{"d"}}}},
         {{"a"}, {"b"}, {"c", "d"}}},
        {"datagrams and requests share a call; a hand-over's own bound holds back who comes after",
         1,
         1000,
         {{{{"a"}}}, {{{"b"}}}, {{{"c"}, {"d", "e"}}, 4}, {{{"f"}}}, {{{"g"}}}},
         {{"a"}, {"b", "c", "d", "e"}, {"f", "g"}}},
        {"a hand-over whose bound the call already passes waits for the next, whole",
         1,
         1000,
         {{{{"a"}}}, {{{"b", "c", "d"}}}, {{{"e"}, {"f"}}, 3}},
         {{"a"}, {"b", "c", "d"}, {"e", "f"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        intaketest::FakeBatchStore store(io.get_executor());
        intake::StoreQueue queue(store, {c.groupRecords, 1 << 20, c.groups});
        store.closeGate();
        std::vector<std::vector<storage::BatchResult>> results(c.callers.size());
        for (std::size_t i = 0; i < c.callers.size(); ++i) {
            asio::co_spawn(io, handOver(queue, c.callers[i], results[i]), asio::detached);
            io.poll();  // each reaches the queue before the next
        }
        store.openGate();
        io.run();
        std::vector<Idents> calls;
        for (const auto& call : store.calls) calls.push_back(call.idents);
        EXPECT_EQ(calls, c.expectedCalls);
        for (std::size_t i = 0; i < c.callers.size(); ++i) {
            ASSERT_EQ(results[i].size(), c.callers[i].members.size());
            for (std::size_t m = 0; m < results[i].size(); ++m) {
                ASSERT_EQ(results[i][m].rows.size(), c.callers[i].members[m].size());
                for (const auto& row : results[i][m].rows) EXPECT_EQ(row.status, storage::RowStatus::stored);
                ASSERT_EQ(results[i][m].records.size(), c.callers[i].members[m].size());
                for (std::size_t k = 0; k < c.callers[i].members[m].size(); ++k)
                    EXPECT_EQ(results[i][m].records[k].ident, c.callers[i].members[m][k]);
            }
        }
    }
}

// Each request gets its own rows back, refusals included, although they
// shared one call.
TEST(StoreQueue, EachRequestKeepsItsOwnRows) {
    asio::io_context io;
    intaketest::FakeBatchStore store(io.get_executor());
    intake::StoreQueue queue(store, {1000, 1 << 20, 1});
    store.closeGate();
    const std::vector<Idents> requests{{"first"}, {"a", "refused-1"}, {"b"}, {"c", "d"}};
    std::vector<storage::BatchResult> results(requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
        asio::co_spawn(io, request(queue, requests[i], results[i]), asio::detached);
        io.poll();
    }
    store.openGate();
    io.run();
    ASSERT_EQ(store.calls.size(), 2u);
    const auto S = storage::RowStatus::stored, R = storage::RowStatus::refused;
    const std::vector<std::vector<storage::RowStatus>> expected{{S}, {S, R}, {S}, {S, S}};
    for (std::size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(i);
        std::vector<storage::RowStatus> got;
        for (const auto& row : results[i].rows) got.push_back(row.status);
        EXPECT_EQ(got, expected[i]);
        ASSERT_EQ(results[i].records.size(), requests[i].size());
        for (std::size_t k = 0; k < requests[i].size(); ++k) EXPECT_EQ(results[i].records[k].ident, requests[i][k]);
    }
}

}  // namespace
