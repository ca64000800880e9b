// How many ids the record table has left, and whether it has run out. The
// `id` column's type sets the last id (an INT made by earlier versions stops
// at 2,147,483,647, a BIGINT at 9,223,372,036,854,775,807) and the table's
// next AUTO_INCREMENT value says how close that is. Read from
// information_schema through the pool at most once a minute, on a pool
// thread, so whoever asks (a metrics scrape) never waits for the server.
// The record store reports here when an insert fails for want of ids and
// when rows are stored again, so readiness and the gauge follow at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "storage/pool.hpp"

namespace storage {

// The last id a column of this type can hold, as information_schema shows
// the type ("int(11)", "bigint(20) unsigned"); nullopt for any other type.
std::optional<std::uint64_t> lastIdOf(std::string_view columnType);

struct IdHeadroom {
    std::uint64_t left = 0;  // ids still to hand out
    std::uint64_t last = 0;  // the column's last id
    // Below a tenth of the column's range: time to widen it.
    bool low() const { return left < last / 10; }
};

// The query of the table's next AUTO_INCREMENT value and its id column's
// type in the current database, as one text "<next> <type>". `tableName` is
// a sanitized name (only a-z, 0-9 and "_").
std::string nextIdQuery(std::string_view tableName);

// The headroom given that text; nullopt when it is not "<number> <type>" of
// a known type. The last id itself is never counted: once the counter
// reaches it the server still shows it as the next value, so the table may
// as well be full.
std::optional<IdHeadroom> headroomFromNextId(std::string_view text);

// The statement that gives the table room again without losing a row.
std::string widenIdStatement(std::string_view tableName);

class TableHeadroom {
public:
    TableHeadroom(Pool& pool, std::string tableName,
                  std::chrono::steady_clock::duration refresh = std::chrono::minutes(1));

    // The ids left as last read: 0 while the table is out of ids, NaN until
    // the first read succeeds. Starts a read in the background when the
    // latest is older than the refresh interval and none is under way. Any
    // thread.
    double value();

    // The id column's last id as last read (NaN until the first read), so
    // that the headroom can be judged as a share of the column's range. Any
    // thread.
    double lastId() const { return latest_->lastId.load(std::memory_order_relaxed); }

    // Reads it now, blocking (start-up and tests). Never from a pool thread.
    [[nodiscard]] common::Result<IdHeadroom> refreshBlocking();

    // The read itself, for a caller that bounds it (readiness). Pool thread.
    Outcome readWith(Connection& conn);

    // True from an insert that failed for want of ids, or a read that found
    // none left, until rows are stored again or a read finds ids left (the
    // column was widened).
    bool exhausted() const { return latest_->exhausted.load(std::memory_order_acquire); }

    // The store's reports. markExhausted writes, at most once a minute, the
    // log line that tells the operator what to run. Any thread.
    void markExhausted();
    void markStored();

    const std::string& tableName() const { return tableName_; }

private:
    // What a background read writes: shared with it, since the read may
    // finish after this object is gone (a test's, or a scrape's at exit).
    struct Latest {
        explicit Latest(std::string q);
        Outcome read(Connection& conn, std::optional<IdHeadroom>* into);
        const std::string query;
        std::atomic<double> left;
        std::atomic<double> lastId;
        std::atomic<bool> exhausted{false};
        std::atomic<std::int64_t> readAt{0};  // steady clock ticks of the last read started
        std::atomic<bool> reading{false};
        // Times a stored row cleared the out-of-ids state: a read that
        // began before one may predate the widening, and must not undo it.
        std::atomic<std::uint64_t> cleared{0};
    };

    Pool& pool_;
    const std::string tableName_;
    const std::chrono::steady_clock::duration refresh_;
    const std::shared_ptr<Latest> latest_;
    std::atomic<std::int64_t> loggedAt_{0};  // steady clock ticks of the last log line
};

}  // namespace storage
