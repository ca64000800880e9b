// The store queue against a stand-in store: a request that finds the store
// idle goes at once; those arriving while it is busy share the next call,
// within the bounds, in arrival order; and each gets back its own rows.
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

TEST(StoreQueue, BusyStoreGathersWaitingRequestsIntoTheNextCall) {
    struct Case {
        std::string name;
        std::size_t groups, groupRecords;
        std::vector<Idents> requests;  // the first finds the store idle; the rest arrive while it is held
        std::vector<Idents> expectedCalls;
    };
    const Case cases[] = {
        {"one at a time: the rest go together",
         1,
         1000,
         {{"a"}, {"b"}, {"c", "d"}, {"e"}},
         {{"a"}, {"b", "c", "d", "e"}}},
        {"the record bound splits them, a request never",
         1,
         2,
         {{"a"}, {"b"}, {"c", "d"}, {"e"}},
         {{"a"}, {"b"}, {"c", "d"}, {"e"}}},
        {"two under way: the second arrival starts at once too",
         2,
         1000,
         {{"a"}, {"b"}, {"c"}, {"d"}},
         {{"a"}, {"b"}, {"c", "d"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        intaketest::FakeBatchStore store(io.get_executor());
        intake::StoreQueue queue(store, {c.groupRecords, 1 << 20, c.groups});
        store.closeGate();
        std::vector<storage::BatchResult> results(c.requests.size());
        for (std::size_t i = 0; i < c.requests.size(); ++i) {
            asio::co_spawn(io, request(queue, c.requests[i], results[i]), asio::detached);
            io.poll();  // each reaches the queue before the next
        }
        store.openGate();
        io.run();
        std::vector<Idents> calls;
        for (const auto& call : store.calls) calls.push_back(call.idents);
        EXPECT_EQ(calls, c.expectedCalls);
        for (std::size_t i = 0; i < c.requests.size(); ++i) {
            ASSERT_EQ(results[i].rows.size(), c.requests[i].size());
            for (const auto& row : results[i].rows) EXPECT_EQ(row.status, storage::RowStatus::stored);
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
