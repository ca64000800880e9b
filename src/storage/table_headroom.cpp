// The id headroom query, its once-a-minute refresh and the out-of-ids state.
#include "storage/table_headroom.hpp"

#include <cassert>
#include <charconv>
#include <cmath>
#include <limits>

#include "common/output.hpp"

namespace storage {

namespace {

// Ticks are in the steady clock's own unit, the same one refresh_ uses, so the two compare without
// conversion.
std::int64_t ticksNow() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

}  // namespace

// The name ends at the first parenthesis or space and the sign is read from the tail: "int(11)
// unsigned" gives the base "int" and the answer 4294967295, while plain "int" gives 2147483647.
std::optional<std::uint64_t> lastIdOf(std::string_view columnType) {
    const bool isUnsigned = columnType.ends_with(" unsigned") || columnType.ends_with(" unsigned zerofill");
    const std::string_view base = columnType.substr(0, columnType.find_first_of("( "));
    struct Range {
        std::string_view name;
        std::uint64_t signedLast, unsignedLast;
    };
    static constexpr Range ranges[] = {
        {"tinyint", 127, 255},
        {"smallint", 32767, 65535},
        {"mediumint", 8388607, 16777215},
        {"int", 2147483647, 4294967295},
        {"bigint", 9223372036854775807ULL, 18446744073709551615ULL},
    };
    for (const auto& r : ranges)
        if (base == r.name) return isUnsigned ? r.unsignedLast : r.signedLast;
    return std::nullopt;
}

// The name goes into the text unescaped, so the caller must have sanitized it. CONCAT yields NULL
// when the table has no AUTO_INCREMENT value, which read() turns into a failure.
std::string nextIdQuery(std::string_view tableName) {
    return "SELECT CONCAT(t.AUTO_INCREMENT, ' ', c.COLUMN_TYPE) FROM information_schema.TABLES t "
           "JOIN information_schema.COLUMNS c ON c.TABLE_SCHEMA = t.TABLE_SCHEMA AND c.TABLE_NAME = t.TABLE_NAME "
           "AND c.COLUMN_NAME = 'id' WHERE t.TABLE_SCHEMA = DATABASE() AND t.TABLE_NAME = '" +
           std::string(tableName) + "'";
}

// For "2147483600 int(11)" the result is 47 ids left with 2147483647 as the last one.
std::optional<IdHeadroom> headroomFromNextId(std::string_view text) {
    const auto space = text.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    std::uint64_t next = 0;
    const char* end = text.data() + space;
    auto [ptr, ec] = std::from_chars(text.data(), end, next);
    // The number must fill everything before the space: "12x int" stops at the x and is refused,
    // as are zero and a value too large for 64 bits.
    if (ec != std::errc() || ptr != end || next < 1) return std::nullopt;
    auto last = lastIdOf(text.substr(space + 1));
    if (!last) return std::nullopt;
    // Comparing first keeps the unsigned subtraction from wrapping round to a huge headroom when
    // the counter stands at or beyond the last id.
    return IdHeadroom{next >= *last ? 0 : *last - next, *last};
}

// MODIFY replaces the whole column definition, so NOT NULL and AUTO_INCREMENT have to be repeated
// or the column would lose them.
std::string widenIdStatement(std::string_view tableName) {
    return "ALTER TABLE " + std::string(tableName) + " MODIFY id BIGINT NOT NULL AUTO_INCREMENT";
}

TableHeadroom::Latest::Latest(std::string q)
    : query(std::move(q)),
      left(std::numeric_limits<double>::quiet_NaN()),
      lastId(std::numeric_limits<double>::quiet_NaN()) {}

// Copies of the figures are published only when the query and the parsing both succeed, so a
// failed read leaves the earlier ones standing.
Outcome TableHeadroom::Latest::read(Connection& conn, std::optional<IdHeadroom>* into) {
    assert(Pool::onPoolThread());
    const std::uint64_t clearedBefore = cleared.load(std::memory_order_acquire);
    std::optional<std::string> text;
    Outcome out = conn.queryValue(query, text);
    if (!out.ok()) return out;
    auto headroom = text ? headroomFromNextId(*text) : std::nullopt;
    if (!headroom) return Outcome{Fault::failed, common::makeError("no AUTO_INCREMENT value for the table")};
    // Filled before the check below, so a caller that passed `into` has a value whenever the
    // outcome is ok, even if the shared figures are left alone.
    if (into) *into = headroom;
    if (cleared.load(std::memory_order_acquire) != clearedBefore) {
        // A row was stored while this read ran: what it found may be from
        // before the column was widened. The next value() reads again.
        readAt.store(0, std::memory_order_relaxed);
        return out;
    }
    // A double holds integers exactly only up to 2^53, so a BIGINT headroom is rounded here.
    // Whether ids have run out is therefore decided from the integer, not from this copy.
    left.store(static_cast<double>(headroom->left), std::memory_order_relaxed);
    lastId.store(static_cast<double>(headroom->last), std::memory_order_relaxed);
    exhausted.store(headroom->left == 0, std::memory_order_release);
    // A row stored between the check above and this store has cleared the
    // state already: it wins.
    if (headroom->left == 0 && cleared.load(std::memory_order_acquire) != clearedBefore)
        exhausted.store(false, std::memory_order_release);
    return out;
}

// latest_ is built from tableName_, so tableName_ must stay declared before it in the class.
TableHeadroom::TableHeadroom(Pool& pool, std::string tableName, std::chrono::steady_clock::duration refresh)
    : pool_(pool),
      tableName_(std::move(tableName)),
      refresh_(refresh),
      latest_(std::make_shared<Latest>(nextIdQuery(tableName_))) {}

Outcome TableHeadroom::readWith(Connection& conn) { return latest_->read(conn, nullptr); }

double TableHeadroom::value() {
    Latest& l = *latest_;
    const std::int64_t now = ticksNow();
    const std::int64_t last = l.readAt.load(std::memory_order_relaxed);
    // The exchange comes last so that the flag is taken only when a read is due. Of several
    // callers arriving together, one finds it false and starts the read.
    if ((last == 0 || now - last >= refresh_.count()) && !l.reading.exchange(true)) {
        // Stamped at the start, not on success: a read that fails is also not repeated until the
        // refresh interval has passed.
        l.readAt.store(now, std::memory_order_relaxed);
        // The completion handler ignores the outcome and just frees the flag for the next read.
        pool_.asyncRun([latest = latest_](Connection& conn) { return latest->read(conn, nullptr); },
                       [latest = latest_](auto&&) { latest->reading.store(false); });
    }
    // `left` may still hold a positive number from before the insert failed, so the exhausted
    // state overrides it.
    if (exhausted()) return 0;
    return l.left.load(std::memory_order_relaxed);
}

common::Result<IdHeadroom> TableHeadroom::refreshBlocking() {
    std::optional<IdHeadroom> headroom;
    // The lambda writes to a local by reference, which holds only because run() blocks until the
    // operation is over.
    auto r = pool_.run([this, &headroom](Connection& conn) { return latest_->read(conn, &headroom); });
    if (!r) return r.error();
    latest_->readAt.store(ticksNow(), std::memory_order_relaxed);
    return *headroom;
}

void TableHeadroom::markExhausted() {
    latest_->exhausted.store(true, std::memory_order_release);
    const std::int64_t now = ticksNow();
    std::int64_t last = loggedAt_.load(std::memory_order_relaxed);
    const auto minute = std::chrono::steady_clock::duration(std::chrono::minutes(1)).count();
    // One of the stores failing at once writes the line.
    if (last != 0 && now - last < minute) return;
    // Threads that read the same `last` compete here: the first replaces it, and the others find
    // it changed and return without logging.
    if (!loggedAt_.compare_exchange_strong(last, now)) return;
    common::logLine("La tabla " + tableName_ +
                    " se quedó sin ids: no se guarda ningún registro hasta ampliar su columna id con: " +
                    widenIdStatement(tableName_));
}

void TableHeadroom::markStored() {
    // Every stored batch comes here, from every thread: a plain read keeps
    // the usual case from writing the shared line.
    if (!latest_->exhausted.load(std::memory_order_acquire)) return;
    // Several threads can pass the plain read above together; the exchange lets one of them
    // through, so each clearing is counted once.
    if (!latest_->exhausted.exchange(false, std::memory_order_acq_rel)) return;
    latest_->cleared.fetch_add(1, std::memory_order_acq_rel);
    // The column was widened: the next value() reads the new headroom.
    latest_->readAt.store(0, std::memory_order_relaxed);
}

}  // namespace storage
