// The record table's id headroom read from the sandbox server: a fresh
// table, one close to the INT limit, a missing table, and the refresh that
// never blocks the caller.
#include <gtest/gtest.h>

#include <thread>

#include "storage/table_headroom.hpp"
#include "storage_db_support.hpp"

namespace storagetest {
namespace {

TEST(TableHeadroomText, FromNextId) {
    struct Case {
        const char* next;
        std::optional<std::int64_t> headroom;
    };
    const Case cases[] = {{"1", 2147483647}, {"2", 2147483646},   {"2147483647", 1},  {"2147483648", 0},
                          {"9999999999", 0}, {"0", std::nullopt}, {"", std::nullopt}, {"12a", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.next);
        EXPECT_EQ(storage::headroomFromNextId(c.next), c.headroom);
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
    EXPECT_EQ(*fresh, 2147483647);

    root().exec("ALTER TABLE " + qualified + " AUTO_INCREMENT = 2147483000");
    root().exec("INSERT INTO " + qualified + " (ident, json_data) VALUES ('a', '{}')");
    // value() answers at once with what it last read (the background read it
    // starts may already have finished on a fast machine) and never blocks.
    const double first = headroom.value();
    EXPECT_TRUE(first == 2147483647 || first == 647) << first;
    bool seen = false;
    for (int i = 0; i < 500 && !seen; ++i) {
        seen = headroom.value() == 647;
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
