// The record table's id headroom read from the sandbox server: a fresh
// table, an earlier version's INT table close to its limit, a missing
// table, and the refresh that never blocks the caller.
#include <gtest/gtest.h>

#include <thread>

#include "storage/table_headroom.hpp"
#include "storage_db_support.hpp"

namespace storagetest {
namespace {

TEST(TableHeadroomText, FromNextIdAndColumnType) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> left;
        std::uint64_t last = 0;
        bool low = false;
    };
    const Case cases[] = {
        {"1 int(11)", 2147483646, 2147483647},
        {"2147483000 int(11)", 647, 2147483647, true},
        {"2147483647 int(11)", 0, 2147483647, true},
        {"2147483648 int(11)", 0, 2147483647, true},
        {"9999999999 int(11)", 0, 2147483647, true},
        {"5 int(10) unsigned", 4294967290, 4294967295},
        {"1 bigint(20)", 9223372036854775806ULL, 9223372036854775807ULL},
        {"1 bigint(20) unsigned", 18446744073709551614ULL, 18446744073709551615ULL},
        {"100 tinyint(4)", 27, 127},
        {"0 int(11)", std::nullopt},
        {"", std::nullopt},
        {"12a int(11)", std::nullopt},
        {"12", std::nullopt},
        {"12 varchar(255)", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto h = storage::headroomFromNextId(c.text);
        ASSERT_EQ(h.has_value(), c.left.has_value());
        if (!h) continue;
        EXPECT_EQ(h->left, *c.left);
        EXPECT_EQ(h->last, c.last);
        EXPECT_EQ(h->low(), c.low);
    }
}

TEST(TableHeadroomDb, ReadsTheNextAutoIncrement) {
    REQUIRE_DB();
    const std::string table = unique("flespi_headroom");
    const std::string qualified = env().name + "." + table;
    root().exec("DROP TABLE IF EXISTS " + qualified);
    root().exec(storage::createTableStatement(qualified));
    auto pool = poolFor(settings());
    ASSERT_TRUE(pool);

    storage::TableHeadroom headroom(*pool, table, std::chrono::milliseconds(0));
    auto fresh = headroom.refreshBlocking();
    ASSERT_TRUE(fresh) << fresh.error().message;
    EXPECT_EQ(fresh->left, 9223372036854775806ULL) << "a table made now has a BIGINT id";
    EXPECT_EQ(headroom.lastId(), 9223372036854775807.0);

    // An earlier version's INT id.
    root().exec("ALTER TABLE " + qualified + " MODIFY id INT NOT NULL AUTO_INCREMENT");
    fresh = headroom.refreshBlocking();
    ASSERT_TRUE(fresh) << fresh.error().message;
    EXPECT_EQ(fresh->left, 2147483646u);
    EXPECT_EQ(headroom.lastId(), 2147483647.0) << "the gauge of the range follows the column's type";
    root().exec("ALTER TABLE " + qualified + " AUTO_INCREMENT = 2147483000");
    root().exec("INSERT INTO " + qualified + " (ident, json_data) VALUES ('a', '{}')");
    // value() answers at once with what it last read (the background read it
    // starts may already have finished on a fast machine) and never blocks.
    const double first = headroom.value();
    EXPECT_TRUE(first == 2147483646 || first == 646) << first;
    bool seen = false;
    for (int i = 0; i < 500 && !seen; ++i) {
        seen = headroom.value() == 646;
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(seen) << headroom.value();

    storage::TableHeadroom missing(*pool, unique("no_such_table"));
    auto r = missing.refreshBlocking();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "no AUTO_INCREMENT value for the table");
    root().exec("DROP TABLE IF EXISTS " + qualified);
    pool->close();
}

}  // namespace
}  // namespace storagetest
