// The store queue: group commit for everything both receivers store. Each
// sender's autocommitted row costs the server a commit (about 90 µs of its
// CPU per row on a two-core machine, against 13 µs inside a 1000-row
// transaction), so concurrent small requests and waiting datagrams share
// transactions: a caller that finds fewer than `groups` transactions under
// way starts one at once with whatever waits (no timer, no added latency at
// low load); otherwise it waits and joins the next one, in arrival order,
// up to the record and byte bounds. Every member keeps its own result (see
// BatchStore::storeGroup). Safe from any thread: HTTP requests come from
// every io_context, datagrams from the UDP receiver's.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "storage/record_store.hpp"

namespace intake {

class StoreQueue final : public storage::BatchStore {
public:
    struct Options {
        // One transaction holds at most this many records and bytes of record
        // text (a single larger request still goes alone).
        std::size_t groupRecords = 1000;
        std::size_t groupBytes = 4 * 1024 * 1024;
        // Transactions under way at once: a second one forms while the
        // first commits, and each commit still serves many requests.
        std::size_t groups = 2;
    };

    StoreQueue(storage::BatchStore& store, Options options);
    explicit StoreQueue(storage::BatchStore& store) : StoreQueue(store, Options{}) {}

    const std::string& tableName() const override { return store_.tableName(); }
    // The records as one member of the next transaction; never throws for a
    // database failure.
    boost::asio::awaitable<storage::BatchResult> storeBatch(std::vector<storage::BatchRecord> records,
                                                            storage::BatchOptions options = {}) override;
    // The members ride together in the next transaction, each with its own
    // result, in member order.
    boost::asio::awaitable<std::vector<storage::BatchResult>> storeGroup(storage::GroupMembers members,
                                                                         storage::BatchOptions options = {}) override;

private:
    // One caller's hand-over: its members go into one transaction together.
    struct Waiter {
        explicit Waiter(const boost::asio::any_io_executor& ex) : executor(ex), wake(ex) {}
        storage::GroupMembers members;
        std::vector<std::size_t> counts;  // records per member
        std::size_t records = 0;
        std::size_t bytes = 0;
        storage::BatchOptions options;
        boost::asio::any_io_executor executor;
        // Cancelled on `executor` once the results are in.
        boost::asio::steady_timer wake;
        std::vector<storage::BatchResult> results;
        std::exception_ptr failure;
    };
    using WaiterPtr = std::shared_ptr<Waiter>;

    void startGroups(const boost::asio::any_io_executor& ex);
    std::vector<WaiterPtr> takeGroupLocked();
    boost::asio::awaitable<void> runGroup(std::vector<WaiterPtr> group, boost::asio::any_io_executor ex);

    storage::BatchStore& store_;
    const Options options_;
    std::mutex mutex_;
    std::deque<WaiterPtr> waiting_;  // guarded by mutex_
    std::size_t inFlight_ = 0;       // guarded by mutex_
};

}  // namespace intake
