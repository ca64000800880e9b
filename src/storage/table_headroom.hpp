// How many ids the record table has left: its `id INT` column stops at
// 2,147,483,647, and the next AUTO_INCREMENT value says how close that is.
// Read from information_schema through the pool at most once a minute, on a
// pool thread, so whoever asks (a metrics scrape) never waits for the server.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/pool.hpp"

namespace storage {

inline constexpr std::int64_t maxRecordId = 2147483647;

// The query of the table's next AUTO_INCREMENT value in the current database.
// `tableName` is a sanitized name (only a-z, 0-9 and "_").
std::string nextIdQuery(std::string_view tableName);

// Ids left given the AUTO_INCREMENT text the server returned; nullopt when
// it is not a number.
std::optional<std::int64_t> headroomFromNextId(std::string_view nextId);

class TableHeadroom {
public:
    TableHeadroom(Pool& pool, std::string tableName,
                  std::chrono::steady_clock::duration refresh = std::chrono::minutes(1));

    // The latest value read (NaN until the first read succeeds); starts a
    // read in the background when the latest is older than the refresh
    // interval and none is under way. Any thread.
    double value();

    // Reads it now, blocking (start-up and tests). Never from a pool thread.
    [[nodiscard]] common::Result<std::int64_t> refreshBlocking();

private:
    Outcome readWith(Connection& conn);

    Pool& pool_;
    const std::string query_;
    const std::chrono::steady_clock::duration refresh_;
    std::atomic<double> latest_;
    std::atomic<std::int64_t> readAt_{0};  // steady clock ticks of the last read started
    std::atomic<bool> reading_{false};
};

}  // namespace storage
