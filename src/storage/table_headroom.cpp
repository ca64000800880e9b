// The id headroom query and its once-a-minute refresh.
#include "storage/table_headroom.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace storage {

std::string nextIdQuery(std::string_view tableName) {
    return "SELECT AUTO_INCREMENT FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = '" +
           std::string(tableName) + "'";
}

std::optional<std::int64_t> headroomFromNextId(std::string_view nextId) {
    std::int64_t next = 0;
    auto [end, ec] = std::from_chars(nextId.data(), nextId.data() + nextId.size(), next);
    if (ec != std::errc() || end != nextId.data() + nextId.size() || next < 1) return std::nullopt;
    // The next row takes `next`; every id from there to the maximum is free.
    return std::max<std::int64_t>(0, maxRecordId - next + 1);
}

TableHeadroom::TableHeadroom(Pool& pool, std::string tableName, std::chrono::steady_clock::duration refresh)
    : pool_(pool),
      query_(nextIdQuery(tableName)),
      refresh_(refresh),
      latest_(std::numeric_limits<double>::quiet_NaN()) {}

Outcome TableHeadroom::readWith(Connection& conn) {
    std::optional<std::string> next;
    Outcome out = conn.queryValue(query_, next);
    if (!out.ok()) return out;
    auto headroom = next ? headroomFromNextId(*next) : std::nullopt;
    if (!headroom) return Outcome{Fault::failed, common::makeError("no AUTO_INCREMENT value for the table")};
    latest_.store(static_cast<double>(*headroom), std::memory_order_relaxed);
    return out;
}

double TableHeadroom::value() {
    const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    const std::int64_t last = readAt_.load(std::memory_order_relaxed);
    if ((last == 0 || now - last >= refresh_.count()) && !reading_.exchange(true)) {
        readAt_.store(now, std::memory_order_relaxed);
        pool_.asyncRun([this](Connection& conn) { return readWith(conn); },
                       [this](common::Result<void>) { reading_.store(false); });
    }
    return latest_.load(std::memory_order_relaxed);
}

common::Result<std::int64_t> TableHeadroom::refreshBlocking() {
    auto r = pool_.run([this](Connection& conn) { return readWith(conn); });
    if (!r) return r.error();
    readAt_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    return static_cast<std::int64_t>(latest_.load(std::memory_order_relaxed));
}

}  // namespace storage
