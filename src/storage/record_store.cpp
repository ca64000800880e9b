// Stores a batch row by row in autocommit. Interim form: the receivers move
// onto this interface first; the transactional form replaces the body.
#include "storage/record_store.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "storage/record_table.hpp"

namespace storage {

namespace {

bool refusedForItsData(const common::Error& e) {
    return e.code.size() == 5 && e.code[0] == '2' && (e.code[1] == '2' || e.code[1] == '3');
}

}  // namespace

boost::asio::awaitable<BatchResult> RecordStore::storeBatch(std::vector<BatchRecord> records, BatchOptions options) {
    (void)options;
    BatchResult result;
    result.rows.resize(records.size());
    const std::string query = insertStatement(tableName_);
    for (std::size_t i = 0; i < records.size(); ++i) {
        auto insert = pool_.asyncExecPrepared(query, std::move(records[i].ident), std::move(records[i].json),
                                              boost::asio::use_awaitable);
        common::Result<void> r = co_await std::move(insert);
        RowResult& row = result.rows[i];
        if (r) {
            row.status = RowStatus::stored;
            continue;
        }
        row.status = refusedForItsData(r.error()) ? RowStatus::refused : RowStatus::notStored;
        row.error = common::Error{"error al insertar datos en " + tableName_ + ": " + r.error().message, r.error().code};
    }
    co_return result;
}

}  // namespace storage
