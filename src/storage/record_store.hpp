// The record store: how a batch of records reaches the record table. The
// receivers hand it records in order and get back, per record, whether it
// was stored, refused for its data (sending it again cannot help) or not
// stored (the database was unavailable; sending it again may). Only this
// layer knows SQL; it holds the table name and the pool, passed in by main.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <string_view>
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
    // A COMMIT went unanswered (the connection dropped, or the deadline came
    // while it was on its way) and the table could not tell what it did:
    // the rows reported notStored may in fact be stored.
    bool commitUnknown = false;
    // Whole-transaction retries after a transient failure (deadlock, lock
    // wait, a cluster node not ready).
    unsigned retries = 0;
    // The table has no ids left: nothing of the batch is stored, and nothing
    // will be until the operator widens the id column.
    bool idsExhausted = false;
    // The store was given up at its deadline (rolled back, every row
    // notStored, unless its COMMIT was on its way and the table shows it
    // carried out): the database answers, but slower than the group's size
    // allows.
    bool deadlineExpired = false;
    // The records, handed back once nothing reads them any more, so that a
    // caller can still write out the refused ones without keeping a copy of
    // the batch. Empty when the batch was abandoned at its deadline.
    std::vector<BatchRecord> records;
};

struct BatchOptions {
    // When the batch is abandoned (its transaction rolled back, every row
    // notStored). The default waits for the server without limit.
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    // Until when a batch whose COMMIT went unanswered, or was on its way at
    // the deadline, may go on looking in the table for whether it
    // committed: a cluster's failover can outlast the batch's own deadline,
    // and an answer saves the sender a resend that would store the rows
    // twice. Never earlier than `deadline`, which is what the default leaves.
    std::chrono::steady_clock::time_point commitCheckDeadline = std::chrono::steady_clock::time_point::min();
    // For a store that gathers several callers' records into one
    // transaction: the most records the transaction carrying these may hold
    // (0: the store's own bound). A caller whose transactions outlasted
    // their deadline asks for smaller ones.
    std::size_t transactionRecords = 0;
};

// Several senders' records for one transaction: one member per request
// (or group of datagrams), each with its own result.
using GroupMembers = std::vector<std::vector<BatchRecord>>;

// What the receivers store through; tests give them a fake.
class BatchStore {
public:
    virtual ~BatchStore() = default;
    virtual const std::string& tableName() const = 0;
    // Never throws for a database failure: every failure is in the result.
    virtual boost::asio::awaitable<BatchResult> storeBatch(std::vector<BatchRecord> records,
                                                           BatchOptions options = {}) = 0;
    // The members in one transaction; one result per member, in member
    // order. A member whose rows fail for a reason other than their data
    // fails alone; a failure of the whole transaction fails every member.
    // This default stores them as one batch.
    virtual boost::asio::awaitable<std::vector<BatchResult>> storeGroup(GroupMembers members,
                                                                        BatchOptions options = {});
};

// One result per member from the result of their records stored as one
// batch, in member order.
std::vector<BatchResult> splitByMember(BatchResult whole, const std::vector<std::size_t>& memberSizes);

// Whether `stored`, a record's JSON as the table gives it back, is the
// record sent as `sent`. A server with a JSON type of its own (MySQL) gives
// it back in its own layout, which only a JSON reader can compare, and this
// layer reads no JSON: the caller may supply one. Null: the same bytes.
using SameJson = bool (*)(std::string_view stored, std::string_view sent);

// The record table through the pool. With `ids`, an insert that fails for
// want of ids and the next rows stored after it are reported there.
// `sameJson` tells the record of a COMMIT in doubt in the table.
class RecordStore final : public BatchStore {
public:
    RecordStore(Pool& pool, std::string tableName, TableHeadroom* ids = nullptr, SameJson sameJson = nullptr);
    const std::string& tableName() const override { return tableName_; }
    boost::asio::awaitable<BatchResult> storeBatch(std::vector<BatchRecord> records,
                                                   BatchOptions options = {}) override;
    boost::asio::awaitable<std::vector<BatchResult>> storeGroup(GroupMembers members,
                                                                BatchOptions options = {}) override;

private:
    boost::asio::awaitable<std::vector<BatchResult>> store(GroupMembers members, BatchOptions options);

    Pool& pool_;
    TableHeadroom* ids_;
    std::string tableName_;
    SameJson sameJson_;
};

}  // namespace storage
