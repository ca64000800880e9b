// The store queue: group commit for requests that arrive while the store is
// busy. Each sender's autocommitted row costs the server a commit (about 90
// µs of its CPU per row on a two-core machine, against 13 µs inside a
// 1000-row transaction), so concurrent small requests share transactions:
// a request that finds fewer than `groups` transactions under way starts one
// at once with whatever waits (no timer, no added latency at low load);
// otherwise it waits and joins the next one, up to the record and byte
// bounds. Every request keeps its own result (see BatchStore::storeGroup).
// Safe from any thread: requests come from every io_context.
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
    // The records as one member of the next group; never throws for a
    // database failure.
    boost::asio::awaitable<storage::BatchResult> storeBatch(std::vector<storage::BatchRecord> records,
                                                            storage::BatchOptions options = {}) override;

private:
    struct Waiter {
        explicit Waiter(const boost::asio::any_io_executor& ex) : executor(ex), wake(ex) {}
        std::vector<storage::BatchRecord> records;
        std::size_t count = 0;
        std::size_t bytes = 0;
        storage::BatchOptions options;
        boost::asio::any_io_executor executor;
        // Cancelled on `executor` once the result is in.
        boost::asio::steady_timer wake;
        storage::BatchResult result;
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
