// The table name rule and the statement texts.
#include "storage/record_table.hpp"

#include <gtest/gtest.h>

namespace storage {
namespace {

// The prefix is joined on before the call, so a port's digits never lead and no t_ is added.
// Letters are lowered, and a run of bytes outside letters, digits and underscore becomes one
// underscore: "80 - 81" and "80.81" both end as 80_81, so different texts can share a name.
TEST(SanitizeTableName, NamesDerivedFromThePortText) {
    struct Case {
        std::string name, port, expected;
    };
    // An underscore already present does not merge with one made from a run, hence the two in
    // flespi__5. That literal is split because the hex escape would otherwise swallow the 5.
    const Case cases[] = {
        {"default", "8191", "flespi_8191"},
        {"other port", "9000", "flespi_9000"},
        {"dot", "80.81", "flespi_80_81"},
        {"space", "80 81", "flespi_80_81"},
        {"space hyphen space is one run", "80 - 81", "flespi_80_81"},
        {"trailing space", "8191 ", "flespi_8191_"},
        {"upper case", "ABC", "flespi_abc"},
        {"n with tilde", "A\xc3\xb1o", "flespi_a_o"},
        {"euro sign",
         "\xe2\x82\xac"
         "5",
         "flespi__5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sanitizeTableName("flespi_" + c.port), c.expected);
    }
}

// The t_ goes in front only when the result would start with a digit: "9 lives" becomes t_9_lives,
// but "-9" becomes _9 and needs none.
TEST(SanitizeTableName, OnItsOwn) {
    struct Case {
        std::string name, input, expected;
    };
    const Case cases[] = {
        {"leading digit", "8191", "t_8191"},
        {"leading digit after replacement", "9 lives", "t_9_lives"},
        {"leading underscore", "_x", "_x"},
        {"leading run outside the set", "  x", "_x"},
        {"leading run before a digit", "-9", "_9"},
        {"empty", "", ""},
        {"only outside the set", "\xc3\xb1\xff-", "_"},
        {"invalid UTF-8 bytes",
         "a\xff\xfe"
         "b",
         "a_b"},
        {"mixed case and digits", "MiX_09", "mix_09"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sanitizeTableName(c.input), c.expected);
    }
}

// Compared byte for byte, tabs and trailing spaces included, so merely reindenting the SQL fails
// here.
TEST(Statements, CreateTableTextLineByLine) {
    EXPECT_EQ(createTableStatement("flespi_8191"),
              "\n"
              "        CREATE TABLE IF NOT EXISTS flespi_8191 (\n"
              "            id BIGINT AUTO_INCREMENT PRIMARY KEY,\n"
              "            ident VARCHAR(255) NOT NULL,\n"
              "            json_data JSON NOT NULL,\n"
              "            created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,\n"
              "\t\t\tproceso_parseado INT NOT NULL DEFAULT 0,\n"
              "            UNIQUE KEY unique_id (id)\n"
              "        ) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;\n"
              "    ");
}

// Only ident and json_data are bound, in that order; the table's defaults fill the other columns.
TEST(Statements, InsertText) {
    EXPECT_EQ(insertStatement("flespi_8191"),
              "\n        INSERT INTO flespi_8191 (ident, json_data) \n        VALUES (?, ?)\n    ");
}

// A batch's statement: one placeholder pair per row, nothing of the values.
TEST(Statements, MultiRowInsertText) {
    struct Case {
        std::size_t rows;
        std::string expected;
    };
    // Three rows give six placeholders, to be bound row by row.
    const Case cases[] = {
        {1, "INSERT INTO flespi_8191 (ident, json_data) VALUES (?, ?)"},
        {3, "INSERT INTO flespi_8191 (ident, json_data) VALUES (?, ?), (?, ?), (?, ?)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rows);
        EXPECT_EQ(insertRowsStatement("flespi_8191", c.rows), c.expected);
    }
}

}  // namespace
}  // namespace storage
