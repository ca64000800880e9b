// A store that counts what passes through it: records per transaction, the
// time each took, batches (one per member) rolled back and transactions
// retried. Wraps the
// store main gives the receivers when the metrics are wanted.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>

#include "common/service_metrics.hpp"
#include "storage/record_store.hpp"

namespace intake {

// Passes each call on to the inner store and hands its results back unchanged, measuring around
// the co_await. Both references are borrowed, so the store and the metrics must outlive this
// object. If the inner store throws, the exception passes through: the batch size has been
// observed by then, but no time, retries or rollback.
class MeteredStore final : public storage::BatchStore {
public:
    MeteredStore(storage::BatchStore& inner, common::ServiceMetrics& metrics) : inner_(inner), metrics_(metrics) {}

    const std::string& tableName() const override { return inner_.tableName(); }

    boost::asio::awaitable<storage::BatchResult> storeBatch(std::vector<storage::BatchRecord> records,
                                                            storage::BatchOptions options = {}) override {
        const auto started = std::chrono::steady_clock::now();
        // Read before the move below, which gives the records away.
        metrics_.batchRecords.observe(static_cast<double>(records.size()));
        auto stored = inner_.storeBatch(std::move(records), options);
        storage::BatchResult result = co_await std::move(stored);
        metrics_.batchStoreSeconds.observe(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        metrics_.transactionRetries.add(result.retries);
        countRolledBack(result);
        co_return result;
    }

    boost::asio::awaitable<std::vector<storage::BatchResult>> storeGroup(storage::GroupMembers members,
                                                                         storage::BatchOptions options = {}) override {
        const auto started = std::chrono::steady_clock::now();
        // The members share a transaction, so their sizes are summed: members of 3 and 5 records
        // give one observation of 8.
        std::size_t records = 0;
        for (const auto& m : members) records += m.size();
        metrics_.batchRecords.observe(static_cast<double>(records));
        auto stored = inner_.storeGroup(std::move(members), options);
        std::vector<storage::BatchResult> results = co_await std::move(stored);
        metrics_.batchStoreSeconds.observe(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        // Only the first result's retries are added, so they count once per group and not once per
        // member. front() on an empty vector would be undefined, hence the check.
        if (!results.empty()) metrics_.transactionRetries.add(results.front().retries);
        for (const auto& r : results) countRolledBack(r);
        co_return results;
    }

private:
    // Adds at most one per batch, stopping at the first notStored row: 1000 such rows still count
    // as one. Refused rows alone add nothing, since they were turned down for their own data.
    void countRolledBack(const storage::BatchResult& result) {
        for (const auto& row : result.rows) {
            if (row.status == storage::RowStatus::notStored) {
                metrics_.batchesRolledBack.add();
                return;
            }
        }
    }

    storage::BatchStore& inner_;
    common::ServiceMetrics& metrics_;
};

}  // namespace intake
