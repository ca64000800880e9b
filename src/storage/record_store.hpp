// The record store: how a batch of records reaches the record table. The
// receivers hand it records in order and get back, per record, whether it
// was stored, refused for its data (sending it again cannot help) or not
// stored (the database was unavailable; sending it again may). Only this
// layer knows SQL; it holds the table name and the pool, passed in by main.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "storage/pool.hpp"
#include "storage/table_headroom.hpp"

namespace storage {

// One record as it is stored: the ident's text form and the canonical JSON.
struct BatchRecord {
    std::string ident;
    std::string json;
};

enum class RowStatus {
    stored,     // committed
    refused,    // the server refused this row's data (SQLSTATE class 22 or 23, or a row it can never take)
    notStored,  // anything else: the row is not in the table
};

struct RowResult {
    RowStatus status = RowStatus::notStored;
    // For refused and notStored rows: "error al insertar datos en <table>: <reason>".
    common::Error error;
};

struct BatchResult {
    std::vector<RowResult> rows;  // one per record, in record order
    // The connection dropped during COMMIT: the rows reported notStored may
    // in fact be stored.
    bool commitUnknown = false;
    // Whole-transaction retries after a transient failure (deadlock, lock
    // wait, a cluster node not ready).
    unsigned retries = 0;
    // The table has no ids left: nothing of the batch is stored, and nothing
    // will be until the operator widens the id column.
    bool idsExhausted = false;
    // The records, handed back once nothing reads them any more, so that a
    // caller can still write out the refused ones without keeping a copy of
    // the batch. Empty when the batch was abandoned at its deadline.
    std::vector<BatchRecord> records;
};

struct BatchOptions {
    // When the batch is abandoned (its transaction rolled back, every row
    // notStored). The default waits for the server without limit.
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    // Until when a batch whose COMMIT went unanswered may go on looking in
    // the table for whether it committed: a cluster's failover can outlast
    // the batch's own deadline, and an answer saves the sender a resend that
    // would store the rows twice. Never earlier than `deadline`, which is
    // what the default leaves.
    std::chrono::steady_clock::time_point commitCheckDeadline = std::chrono::steady_clock::time_point::min();
};

// What the receivers store through; tests give them a fake.
class BatchStore {
public:
    virtual ~BatchStore() = default;
    virtual const std::string& tableName() const = 0;
    // Never throws for a database failure: every failure is in the result.
    virtual boost::asio::awaitable<BatchResult> storeBatch(std::vector<BatchRecord> records,
                                                           BatchOptions options = {}) = 0;
};

// The record table through the pool. With `ids`, an insert that fails for
// want of ids and the next rows stored after it are reported there.
class RecordStore final : public BatchStore {
public:
    RecordStore(Pool& pool, std::string tableName, TableHeadroom* ids = nullptr);
    const std::string& tableName() const override { return tableName_; }
    boost::asio::awaitable<BatchResult> storeBatch(std::vector<BatchRecord> records,
                                                   BatchOptions options = {}) override;

private:
    boost::asio::awaitable<RowResult> storeOne(boost::asio::any_io_executor ex, const BatchRecord& record,
                                               const BatchOptions& options, BatchResult& result);
    boost::asio::awaitable<BatchResult> store(std::vector<BatchRecord> records, BatchOptions options);

    Pool& pool_;
    TableHeadroom* ids_;
    std::string tableName_;
    std::string insertQuery_;  // the single-row insert
};

}  // namespace storage
