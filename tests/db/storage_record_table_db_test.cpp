// The record table through a pool opened by initDB: the table as created,
// the rows as the service's store writes them, and the wrapped errors the
// receivers log (with the SQLSTATE that tells a refused row).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "storage/database.hpp"
#include "storage/record_store.hpp"
#include "storage/record_table.hpp"
#include "storage_db_support.hpp"

namespace storagetest {
namespace {

// Every test works on a table with its own name through the one pool that initDB opens for the
// whole suite. The code under test goes through db(), while root() prepares, inspects and clears
// the table, so a result is never judged by the code that produced it.
class RecordTableTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!env().available()) return;
        common::Result<void> r;
        captureStdout([&] { r = storage::initDB(settings(), db()); });
        ASSERT_TRUE(r) << r.error().message;
    }
    static void TearDownTestSuite() { db().reset(); }
    void SetUp() override {
        REQUIRE_DB();
        // The name is assigned only after REQUIRE_DB, so an empty table_ means SetUp did not get
        // this far. The drop that follows clears a leftover table of the same name.
        table_ = unique("flespi_t");
        root().exec("DROP TABLE IF EXISTS " + qualified());
    }
    void TearDown() override {
        // GoogleTest runs TearDown even when SetUp failed or skipped, so the empty name has to be
        // caught here before root() is used.
        if (!table_.empty()) root().exec("DROP TABLE IF EXISTS " + qualified());
    }
    // root() statements name the database explicitly. The storage calls get the bare table_ and
    // rely on the database of their own connection.
    std::string qualified() { return env().name + "." + table_; }
    void create() {
        common::Result<void> r;
        captureStdout([&] { r = storage::createTableIfNotExists(*db(), table_); });
        // A failed ASSERT returns from this helper only; the calling test records the failure but
        // goes on.
        ASSERT_TRUE(r) << r.error().message;
    }
    // The statement is in the second column, after the table name. at() throws if the server
    // returns no row, and a NULL reads as an empty string.
    std::string showCreate() { return root().query("SHOW CREATE TABLE " + qualified()).at(0).at(1).value_or(""); }

    std::string table_;
};

TEST_F(RecordTableTest, CreatesTheTableAsDefined) {
    common::Result<void> r;
    std::string out = captureStdout([&] { r = storage::createTableIfNotExists(*db(), table_); });
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(out, "Tabla " + table_ + " verificada/creada correctamente\n");
    // The comparison is exact, so it pins column order, defaults, keys and collations as the
    // server prints them. The json_valid check in this text is what refuses non-JSON rows in the
    // tests below.
    EXPECT_EQ(showCreate(), "CREATE TABLE `" + table_ +
                                "` (\n"
                                "  `id` bigint(20) NOT NULL AUTO_INCREMENT,\n"
                                "  `ident` varchar(255) NOT NULL,\n"
                                "  `json_data` longtext CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL CHECK "
                                "(json_valid(`json_data`)),\n"
                                "  `created_at` timestamp NULL DEFAULT current_timestamp(),\n"
                                "  `proceso_parseado` int(11) NOT NULL DEFAULT 0,\n"
                                "  PRIMARY KEY (`id`),\n"
                                "  UNIQUE KEY `unique_id` (`id`)\n"
                                ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci");
}

TEST_F(RecordTableTest, ExistingTableIsLeftAloneAndReported) {
    // The columns share nothing with the record table, so any attempt to alter or recreate it
    // would show in the second SHOW CREATE. The printed line is the same as for a new table and
    // cannot tell the two cases apart.
    root().exec("CREATE TABLE " + qualified() + " (other INT, note TEXT)");
    std::string before = showCreate();
    common::Result<void> r;
    std::string out = captureStdout([&] { r = storage::createTableIfNotExists(*db(), table_); });
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(out, "Tabla " + table_ + " verificada/creada correctamente\n");
    EXPECT_EQ(showCreate(), before);
}

TEST_F(RecordTableTest, CreateFailureIsWrapped) {
    // Identifiers are limited to 64 characters, so 70 makes the server itself refuse the
    // statement. No table comes into being, hence TearDown has nothing extra to drop.
    std::string longName(70, 'x');
    common::Result<void> r;
    std::string out = captureStdout([&] { r = storage::createTableIfNotExists(*db(), longName); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "error al crear tabla " + longName + ": Error 1103 (42000): Incorrect table name '" + longName + "'");
    EXPECT_EQ(r.error().code, "42000");
    EXPECT_EQ(out, "");
}

// The rows as the service stores them: through RecordStore::storeBatch on
// the pool initDB opened, as a lone record (one autocommitted insert) and
// inside a batch (a transaction of multi-row inserts).
boost::asio::awaitable<void> awaitBatch(storage::RecordStore& store, std::vector<storage::BatchRecord> records,
                                        storage::BatchResult& result) {
    // The records are taken by value and live in the coroutine frame, but store and result are
    // references and must outlive the coroutine. The caller keeps both as locals until the run is
    // over.
    result = co_await store.storeBatch(std::move(records));
}

storage::BatchResult storeBatch(const std::string& table, std::vector<storage::BatchRecord> records) {
    storage::RecordStore store(*db(), table);
    storage::BatchResult result;
    boost::asio::io_context& io = awaitedIo();
    // An io_context that ran out of work stays stopped. Without the restart, the next run on this
    // shared context would return at once and the result would come back empty.
    io.restart();
    boost::asio::co_spawn(io, awaitBatch(store, std::move(records), result), boost::asio::detached);
    runOnTwoThreads(io);
    return result;
}

// A lone record, or the record between two others.
enum class Shape { alone, inBatch };
constexpr Shape bothShapes[] = {Shape::alone, Shape::inBatch};
const char* shapeName(Shape s) { return s == Shape::alone ? "alone" : "in a batch"; }

// The neighbours are valid records with idents of their own, so queries by ident do not count
// them. rowOf depends on the order used here.
std::vector<storage::BatchRecord> shaped(Shape shape, storage::BatchRecord record) {
    if (shape == Shape::alone) return {std::move(record)};
    return {{"before", "{}"}, std::move(record), {"after", "{}"}};
}

// The one row of `record` in a result of shaped(shape, record).
const storage::RowResult& rowOf(Shape shape, const storage::BatchResult& r) {
    // Index 1 is the middle of before, record, after. at() turns an empty result into an
    // exception, and the reference points into r, so r must stay alive while it is used.
    return r.rows.at(shape == Shape::alone ? 0 : 1);
}

TEST_F(RecordTableTest, StoredRowsHoldTheRecordByteForByte) {
    create();
    // The two escaped bytes are one UTF-8 letter outside ASCII, which a wrong connection charset
    // would change.
    const std::string ident = "dev-\xc3\xb1-1";
    const std::string json = "{\"ident\":\"dev-\xc3\xb1-1\",\"v\":1.5e+300,\"s\":\"\\u0000\"}";
    for (Shape shape : bothShapes) {
        SCOPED_TRACE(shapeName(shape));
        for (int i = 0; i < 2; ++i) {
            storage::BatchResult r;
            std::string out = captureStdout([&] { r = storeBatch(table_, shaped(shape, {ident, json})); });
            ASSERT_EQ(rowOf(shape, r).status, storage::RowStatus::stored) << rowOf(shape, r).error.message;
            EXPECT_EQ(out, "") << "the receivers print the success lines, not the store";
        }
        // In a batch the table holds six rows after two rounds; the WHERE leaves the two under
        // test, and ORDER BY id puts them in insertion order.
        auto rows = root().query("SELECT id, ident, json_data, created_at IS NOT NULL, proceso_parseado FROM " +
                                 qualified() + " WHERE ident = '" + ident + "' ORDER BY id");
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_NE(rows[0][0], rows[1][0]) << "the same record twice is two rows";
        for (auto& row : rows) {
            EXPECT_EQ(row[1], ident);
            EXPECT_EQ(row[2], json) << "stored byte for byte";
            EXPECT_EQ(row[3], "1") << "created_at set by the server";
            EXPECT_EQ(row[4], "0") << "proceso_parseado starts at 0";
        }
        // Without this, the second shape would find four matching rows instead of two.
        root().exec("DELETE FROM " + qualified());
    }
}

TEST_F(RecordTableTest, EmptyIdentIsNotNull) {
    create();
    for (Shape shape : bothShapes) {
        SCOPED_TRACE(shapeName(shape));
        storage::BatchResult r;
        captureStdout([&] { r = storeBatch(table_, shaped(shape, {"", "[]"})); });
        ASSERT_EQ(rowOf(shape, r).status, storage::RowStatus::stored) << rowOf(shape, r).error.message;
        // In SQL a NULL never equals '', so a count of 1 proves that an empty string was stored.
        EXPECT_EQ(root().scalar("SELECT COUNT(*) FROM " + qualified() + " WHERE ident = ''"), "1");
        root().exec("DELETE FROM " + qualified());
    }
}

TEST_F(RecordTableTest, RefusedRowsAreWrappedWithTheirSqlState) {
    create();
    // The prefix holds only the start of the server's message, as more text may follow it. At 256
    // characters the ident is one past the column's 255. Both shapes expect "at row 1", although
    // the record is second in the batch, so the error must read as if the row had been inserted by
    // itself.
    struct Case {
        std::string name, ident, json, prefix, code;
    };
    const Case cases[] = {
        {"ident over 255 characters in strict mode", std::string(256, 'i'), "{}",
         "Error 1406 (22001): Data too long for column 'ident' at row 1", "22001"},
        {"text that is not JSON", "x", "{bad", "Error 4025 (23000): CONSTRAINT `" + table_ + ".json_data` failed",
         "23000"},
    };
    for (Shape shape : bothShapes) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name + std::string(", ") + shapeName(shape));
            storage::BatchResult r;
            std::string out = captureStdout([&] { r = storeBatch(table_, shaped(shape, {c.ident, c.json})); });
            const auto& row = rowOf(shape, r);
            ASSERT_EQ(row.status, storage::RowStatus::refused) << row.error.message;
            // rfind with position 0 can match only at the start, so this is a prefix test.
            EXPECT_EQ(row.error.message.rfind("error al insertar datos en " + table_ + ": " + c.prefix, 0), 0u)
                << row.error.message;
            EXPECT_EQ(row.error.code, c.code);
            EXPECT_EQ(out, "") << "a refused row prints nothing";
            // Its neighbours are stored all the same.
            EXPECT_EQ(root().scalar("SELECT COUNT(*) FROM " + qualified()), shape == Shape::alone ? "0" : "2");
            root().exec("DELETE FROM " + qualified());
        }
        // Refusals leave the connection usable.
        storage::BatchResult r;
        captureStdout([&] { r = storeBatch(table_, shaped(shape, {"ok", "{}"})); });
        EXPECT_EQ(rowOf(shape, r).status, storage::RowStatus::stored) << rowOf(shape, r).error.message;
        EXPECT_EQ(db()->stats().open, 1u);
        root().exec("DELETE FROM " + qualified());
    }
}

TEST_F(RecordTableTest, DroppedTableGivesTheServerError) {
    for (Shape shape : bothShapes) {
        SCOPED_TRACE(shapeName(shape));
        // Each pass drops the table at once, so it has to be created again for the next shape.
        create();
        root().exec("DROP TABLE " + qualified());
        storage::BatchResult r;
        std::string out = captureStdout([&] { r = storeBatch(table_, shaped(shape, {"x", "{}"})); });
        // An empty result would let the loop below pass without checking anything.
        ASSERT_FALSE(r.rows.empty());
        for (const auto& row : r.rows) {
            // A missing table fails the statement as a whole and not one row's data, so the
            // neighbours get the same error too, with notStored instead of refused.
            EXPECT_EQ(row.status, storage::RowStatus::notStored);
            EXPECT_EQ(row.error.message, "error al insertar datos en " + table_ + ": Error 1146 (42S02): Table '" +
                                             env().name + "." + table_ + "' doesn't exist");
            EXPECT_EQ(row.error.code, "42S02");
        }
        EXPECT_EQ(out, "");
    }
}

// Values of a third of the 64 MiB packet limit or more travel as long data
// ahead of the execute command; smaller ones inside it.
TEST_F(RecordTableTest, SlowLongValuesTravelAsLongData) {
    create();
    std::string oldMax = root().scalar("SELECT @@GLOBAL.max_allowed_packet");
    // This is 128 MiB, twice the 64 MiB limit the threshold is derived from, so the server's own
    // limit does not get in the way of these values.
    root().exec("SET GLOBAL max_allowed_packet = 134217728");
    // A fresh pool: the server reads its packet limit when a session starts.
    auto pool = poolFor(settings());
    // The counter covers the whole server and keeps growing, so only differences around an insert
    // mean anything.
    auto longData = [] {
        return std::stoll(root().scalar(
            "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = 'Com_stmt_send_long_data'"));
    };
    const std::size_t threshold = storage::longDataThreshold(2);
    // The two quotes count towards the size and make the text a valid JSON string: n = 10 gives
    // eight letters. n must be at least 2, or the unsigned subtraction wraps.
    auto jsonOfSize = [](std::size_t n) { return "\"" + std::string(n - 2, 'a') + "\""; };

    for (Via via : bothWays) {
        SCOPED_TRACE(viaName(via));
        // Read anew for each way, because the previous pass has already raised the counter.
        long long before = longData();
        auto r = insertVia(*pool, via, table_, "below", jsonOfSize(threshold - 1));
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(longData(), before);
        r = insertVia(*pool, via, table_, "at", jsonOfSize(threshold));
        ASSERT_TRUE(r) << r.error().message;
        // Exactly one more: the short ident stays in the execute command and the JSON goes out in
        // a single piece.
        EXPECT_EQ(longData(), before + 1);

        auto rows = root().query("SELECT ident, LENGTH(json_data) FROM " + qualified() + " ORDER BY id");
        ASSERT_EQ(rows.size(), 2u);
        // LENGTH counts bytes, so the sizes can be checked without fetching the large values back.
        EXPECT_EQ(rows[0][1], std::to_string(threshold - 1));
        EXPECT_EQ(rows[1][1], std::to_string(threshold));
        root().exec("DELETE FROM " + qualified());
    }
    // The global value applies to every later session on the server, so the old one is put back.
    root().exec("SET GLOBAL max_allowed_packet = " + oldMax);
}

}  // namespace
}  // namespace storagetest
