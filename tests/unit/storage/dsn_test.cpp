// Reading the connection string: what reaches the server for unusual setting
// values, and the exact refusals.
#include "storage/dsn.hpp"

#include <gtest/gtest.h>

namespace storage {
namespace {

// The parameters follow the order of the connection string, while DbSettings starts with host and
// port. As all five are strings, a swapped pair would still compile and fill the wrong fields.
DbSettings settings(std::string user, std::string password, std::string host, std::string port, std::string name) {
    return DbSettings{std::move(host), std::move(port), std::move(user), std::move(password), std::move(name)};
}

TEST(BuildDsn, FillsTheTemplateUnchanged) {
    EXPECT_EQ(buildDsn(settings("root", "", "localhost", "3306", "flespi_db")),
              "root:@tcp(localhost:3306)/flespi_db?charset=utf8mb4&parseTime=True&loc=Local");
    // Nothing is escaped while building: the space and the %41 go in as given. What they turn into
    // is decided by parseDsn, as the next tests show.
    EXPECT_EQ(buildDsn(settings("u s", "p%41", "h", "x", "d b")),
              "u s:p%41@tcp(h:x)/d b?charset=utf8mb4&parseTime=True&loc=Local");
}

// Holds the parts that vary with the settings. What the fixed template options turn into is
// checked in TemplateOptions.
struct Parsed {
    std::string user, password, net, addr, dbName;
};

TEST(ParseDsn, ReadsWhatReachesTheServer) {
    struct Case {
        std::string name;
        DbSettings in;
        Parsed expected;
    };
    // The last slash starts the database name, the last @ before it ends the password, and the
    // first colon ends the login name. So a password may hold any of these signs, but login a:b
    // with password pw reads as a and b:pw. The bare host ::1 gives ::1:3306, which has too many
    // colons to split, so the whole text is bracketed as a host and a port is added.
    const Case cases[] = {
        {"defaults",
         settings("root", "", "localhost", "3306", "flespi_db"),
         {"root", "", "tcp", "localhost:3306", "flespi_db"}},
        {"password with every separator",
         settings("u", "p:a@s/s?w&o(r)d", "127.0.0.1", "3306", "db"),
         {"u", "p:a@s/s?w&o(r)d", "tcp", "127.0.0.1:3306", "db"}},
        {"password ending in @", settings("u", "pw@", "h", "1", "db"), {"u", "pw@", "tcp", "h:1", "db"}},
        {"login name cut at its first colon", settings("a:b", "pw", "h", "1", "db"), {"a", "b:pw", "tcp", "h:1", "db"}},
        {"login name may hold @", settings("a@b", "pw", "h", "1", "db"), {"a@b", "pw", "tcp", "h:1", "db"}},
        {"percent-decoded database name", settings("u", "", "h", "1", "%41bc"), {"u", "", "tcp", "h:1", "Abc"}},
        {"plus stays plus", settings("u", "", "h", "1", "a+b"), {"u", "", "tcp", "h:1", "a+b"}},
        {"bracketed IPv6 host", settings("u", "", "[::1]", "3306", "db"), {"u", "", "tcp", "[::1]:3306", "db"}},
        {"bare IPv6 host gets a second port",
         settings("u", "", "::1", "3306", "db"),
         {"u", "", "tcp", "[::1:3306]:3306", "db"}},
        {"empty database name", settings("u", "", "h", "1", ""), {"u", "", "tcp", "h:1", ""}},
        {"non-numeric port kept as text", settings("u", "", "h", "mysql", "db"), {"u", "", "tcp", "h:mysql", "db"}},
        {"empty password and user", settings("", "", "h", "1", "db"), {"", "", "tcp", "h:1", "db"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cfg = parseDsn(buildDsn(c.in));
        // The fields below may only be read from a successful result. A failed ASSERT leaves the
        // whole test, so the cases after it do not run.
        ASSERT_TRUE(cfg) << cfg.error().message;
        EXPECT_EQ(cfg->user, c.expected.user);
        EXPECT_EQ(cfg->password, c.expected.password);
        EXPECT_EQ(cfg->net, c.expected.net);
        EXPECT_EQ(cfg->addr, c.expected.addr);
        EXPECT_EQ(cfg->dbName, c.expected.dbName);
    }
}

// An option the parser knows fills its own field and must not show up among the session variables
// as well. The charset is kept as a list, here with one entry.
TEST(ParseDsn, TemplateOptions) {
    auto cfg = parseDsn(buildDsn(settings("root", "", "localhost", "3306", "flespi_db")));
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->charsets, std::vector<std::string>{"utf8mb4"});
    EXPECT_TRUE(cfg->parseTime);
    EXPECT_EQ(cfg->loc, "Local");
    EXPECT_TRUE(cfg->sessionVars.empty());
}

// The string ends in /x?y?charset=utf8mb4&parseTime=True&loc=Local. The first question mark ends
// the name, and the piece up to the next & is split at its equals sign, which leaves the unknown
// option y?charset with the value utf8mb4.
TEST(ParseDsn, QuestionMarkInDatabaseNameMakesASessionVariable) {
    auto cfg = parseDsn(buildDsn(settings("u", "", "h", "1", "x?y")));
    ASSERT_TRUE(cfg) << cfg.error().message;
    EXPECT_EQ(cfg->dbName, "x");
    // Stops the test here if the list is empty, because the next lines index its first entry.
    ASSERT_EQ(cfg->sessionVars.size(), 1u);
    EXPECT_EQ(cfg->sessionVars[0].first, "y?charset");
    EXPECT_EQ(cfg->sessionVars[0].second, "utf8mb4");
    // The template's own options after it are still read.
    EXPECT_TRUE(cfg->parseTime);
    EXPECT_EQ(cfg->loc, "Local");
}

TEST(ParseDsn, Refusals) {
    struct Case {
        std::string name;
        DbSettings in;
        std::string expected;
    };
    // With a/b the last slash falls inside the name, so the address part becomes tcp(h:1)/a, whose
    // bracket closes too early. With x@(y/z the last @ is the one in the name, and (y has no
    // closing bracket. With x@y/z the network is y, which has no default address. A faulty escape
    // is quoted up to three characters long, so %g123 is reported as %g1.
    const Case cases[] = {
        {"slash in database name", settings("u", "s3cr3t", "h", "1", "a/b"),
         "invalid DSN: did you forget to escape a param value?"},
        {"parenthesis without closing brace", settings("u", "s3cr3t", "h", "1", "x@(y/z"),
         "invalid DSN: network address not terminated (missing closing brace)"},
        {"network without address", settings("u", "s3cr3t", "h", "1", "x@y/z"), "default addr for network 'y' unknown"},
        {"bad escape", settings("u", "s3cr3t", "h", "1", "a%zz"),
         "invalid dbname \"a%zz\": invalid URL escape \"%zz\""},
        {"escape cut short", settings("u", "s3cr3t", "h", "1", "a%4"),
         "invalid dbname \"a%4\": invalid URL escape \"%4\""},
        {"lone percent", settings("u", "s3cr3t", "h", "1", "%"), "invalid dbname \"%\": invalid URL escape \"%\""},
        {"escape quoted long", settings("u", "s3cr3t", "h", "1", "%g123"),
         "invalid dbname \"%g123\": invalid URL escape \"%g1\""},
        {"name quoted with escapes", settings("u", "s3cr3t", "h", "1", "a\"b\tc\\%"),
         "invalid dbname \"a\\\"b\\tc\\\\%\": invalid URL escape \"%\""},
        {"bad bool option", settings("u", "s3cr3t", "h", "1", "x?parseTime="), "invalid bool value: ?charset=utf8mb4"},
        {"bad time zone option", settings("u", "s3cr3t", "h", "1", "x?loc="), "unknown time zone ?charset=utf8mb4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cfg = parseDsn(buildDsn(c.in));
        ASSERT_FALSE(cfg);
        EXPECT_EQ(cfg.error().message, c.expected);
        // The cases share one password so that this search can show that no refusal repeats it,
        // even where the name shifts the point at which the string is split.
        EXPECT_EQ(cfg.error().message.find("s3cr3t"), std::string::npos);
    }
}

// The slash is the one part that cannot be left out. A lone slash gives network tcp and the
// default address, and empty brackets count as no address.
TEST(ParseDsn, BareStrings) {
    EXPECT_EQ(parseDsn("abc").error().message, "invalid DSN: missing the slash separating the database name");
    auto empty = parseDsn("/");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->net, "tcp");
    EXPECT_EQ(empty->addr, "127.0.0.1:3306");
    auto noAddress = parseDsn("u:p@tcp()/db");
    ASSERT_TRUE(noAddress);
    EXPECT_EQ(noAddress->addr, "127.0.0.1:3306");
}

TEST(QuoteGo, EscapesLikeGo) {
    struct Case {
        std::string name, input, expected;
    };
    const Case cases[] = {
        {"plain", "abc", "\"abc\""},
        {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
        {"named controls", "\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
        {"other controls", std::string("\x01\x1f\x7f", 3), "\"\\x01\\x1f\\x7f\""},
        {"nul", std::string("a\0b", 3), "\"a\\x00b\""},
        {"printable UTF-8 kept", "A\xc3\xb1o \xe2\x82\xac \xf0\x9f\x98\x80",
         "\"A\xc3\xb1o \xe2\x82\xac \xf0\x9f\x98\x80\""},
        {"invalid byte", "a\xff", "\"a\\xff\""},
        {"truncated sequence", "\xc3", "\"\\xc3\""},
        {"overlong form", "\xc0\xaf", "\"\\xc0\\xaf\""},
        {"surrogate", "\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
        {"no-break space", "\xc2\xa0", "\"\\u00a0\""},
        {"C1 control", "\xc2\x85", "\"\\u0085\""},
        {"zero width space", "\xe2\x80\x8b", "\"\\u200b\""},
        {"private use", "\xee\x80\x80", "\"\\ue000\""},
        {"plane 16", "\xf4\x8f\xbf\xbf", "\"\\U0010ffff\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(quoteGo(c.input), c.expected);
    }
}

TEST(Unescape, PathAndQueryForms) {
    // The two forms differ in the plus sign: a path keeps it, a query turns it into a space.
    EXPECT_EQ(pathUnescape("a%2Fb%41+").value(), "a/bA+");
    EXPECT_EQ(queryUnescape("a+b%20c").value(), "a b c");
    EXPECT_EQ(pathUnescape("%e2%82%ac").value(), "\xe2\x82\xac");
    EXPECT_EQ(pathUnescape("x%").error().message, "invalid URL escape \"%\"");
    // The quoted escape is three bytes long, not three characters. Here they are the percent sign
    // and one whole two-byte character, which stays readable. In the next line the cut leaves a
    // lone lead byte before x, which is written as \xc3.
    EXPECT_EQ(pathUnescape("%\xc3\xa9x").error().message, "invalid URL escape \"%\xc3\xa9\"");
    EXPECT_EQ(pathUnescape("%\xc3x").error().message, "invalid URL escape \"%\\xc3x\"");
}

TEST(SplitHostPort, Forms) {
    struct Case {
        std::string name, input, host, port, error;
    };
    // An empty error marks a case that must succeed. For the others host and port stay empty and
    // are not compared. Brackets are removed from the host, while a zone inside them is kept.
    const Case cases[] = {
        {"name", "localhost:3306", "localhost", "3306", ""},
        {"empty port", "h:", "h", "", ""},
        {"bracketed IPv6", "[::1]:3306", "::1", "3306", ""},
        {"bracketed with zone", "[fe80::1%eth0]:1", "fe80::1%eth0", "1", ""},
        {"bare IPv6", "::1:3306", "", "", "too many colons in address"},
        {"no port", "localhost", "", "", "missing port in address"},
        {"brackets without port", "[::1]", "", "", "missing port in address"},
        {"unclosed bracket", "[::1:3306", "", "", "missing ']' in address"},
        {"stray closing bracket", "a]:1", "", "", "unexpected ']' in address"},
        {"stray opening bracket", "a[:1", "", "", "unexpected '[' in address"},
        {"colons after brackets", "[a]:1:2", "", "", "too many colons in address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = splitHostPort(c.input);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(r->host, c.host);
            EXPECT_EQ(r->port, c.port);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, c.error);
        }
    }
    // Joining puts back the brackets that splitting removes, but only around a host that contains
    // a colon.
    EXPECT_EQ(joinHostPort("::1", "3306"), "[::1]:3306");
    EXPECT_EQ(joinHostPort("h", "1"), "h:1");
}

}  // namespace
}  // namespace storage
