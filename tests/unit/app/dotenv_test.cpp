// Settings file reader: the parser's statement, name, value, escape and
// reference rules as one table of files and their expected maps, truncated
// inputs, and loading into the real process environment.
#include "app/dotenv.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "app/settings.hpp"

// Programs declare this array themselves. The declaration stands outside the namespaces so that it
// names the C library's variable.
extern char** environ;

namespace app {
namespace {

using namespace std::string_literals;

// One row of a table. `text` is a std::string so that a row can hold a NUL byte; such rows need
// the s suffix, because a plain literal would end at the NUL.
struct ParseCase {
    std::string name;
    std::string text;
    std::optional<DotenvMap> expected;  // nullopt: the file is malformed
};

const std::optional<DotenvMap> malformed = std::nullopt;

void expectParse(const ParseCase& c) {
    SCOPED_TRACE(c.name);
    const auto result = parseDotenv(c.text);
    // For a malformed row only the refusal is checked, not the message.
    if (!c.expected) {
        EXPECT_FALSE(result) << "parsed a malformed file";
        return;
    }
    // Guards the dereference below. A failure returns from this helper only, so the remaining rows
    // of the table still run.
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, *c.expected);
}

TEST(ParseDotenv, Statements) {
    // A last line without a separator is dropped, but the same line followed by a line feed spoils
    // the whole file. Line ends are folded once: "x\r\r\ny" becomes "x\r\ny", and the new pair is
    // not folded again. Some literals are split after a hex escape because the escape would
    // swallow a following hex digit, such as the A of "A=1".
    const ParseCase cases[] = {
        {"empty text", "", DotenvMap{}},
        {"white space only", " \t\n\r\n\v\f\n", DotenvMap{}},
        {"comments only", "# one\n  # two\n#A=1", DotenvMap{}},
        {"comment lines between assignments", "# c\nA=1\n\t# x=y\nB=2\n#", DotenvMap{{"A", "1"}, {"B", "2"}}},
        {"a later assignment replaces an earlier one", "A=1\nB=x\nA=2", DotenvMap{{"A", "2"}, {"B", "x"}}},
        {"CRLF line ends", "A=1\r\nB=2\r\n", DotenvMap{{"A", "1"}, {"B", "2"}}},
        {"CRLF inside a quoted value becomes LF", "A='x\r\ny'\r\n", DotenvMap{{"A", "x\ny"}}},
        {"CR folding is a single pass", "A='x\r\r\ny'", DotenvMap{{"A", "x\r\ny"}}},
        {"lone CR ends an unquoted value", "A=1\rB=2", DotenvMap{{"A", "1"}, {"B", "2"}}},
        {"Unicode white space separates statements",
         "\xE2\x80\xA8"
         "A=1\n\xE3\x80\x80\xE1\x9A\x80"
         "B=2\xC2\x85",
         DotenvMap{{"A", "1"}, {"B", "2"}}},
        {"last line without separator is ignored", "A=1\nJUNK", DotenvMap{{"A", "1"}}},
        {"last line without separator and trailing blanks is ignored", "A=1\nJUNK \t", DotenvMap{{"A", "1"}}},
        {"line without separator followed by LF is malformed", "A=1\nJUNK\n", malformed},
        {"malformed last line discards earlier lines", "A=1\nB=2\nC-D=3", malformed},
    };
    for (const auto& c : cases) expectParse(c);
}

TEST(ParseDotenv, NamesAndSeparators) {
    // Name bytes above 0x7F are judged one at a time as Latin-1. The u umlaut is C3 BC, and both
    // bytes pass as letter or number; the n tilde is C3 B1, and B1 is the plus-minus sign, so the
    // name is refused. Trimming works on whole UTF-8 characters instead: a trailing C2 A0 goes,
    // but a lone A0 stays. The separator is the first '=' or ':', so "D:e=f" gives D the value
    // "e=f".
    const ParseCase cases[] = {
        {"inner blank stays in the name", "MY VAR=1", DotenvMap{{"MY VAR", "1"}}},
        {"inner CR stays in the name", "A\rB=1", DotenvMap{{"A\rB", "1"}}},
        {"blanks around the separator", "A \t=\t 1", DotenvMap{{"A", "1"}}},
        {"colon separator", "A: 1\nB:2", DotenvMap{{"A", "1"}, {"B", "2"}}},
        {"first separator wins", "A=b:c\nD:e=f", DotenvMap{{"A", "b:c"}, {"D", "e=f"}}},
        {"dots, underscores, digits", "a.b_C9=x", DotenvMap{{"a.b_C9", "x"}}},
        {"empty name is kept for the loader to skip", " =1", DotenvMap{{"", "1"}}},
        {"hyphen", "A-B=1", malformed},
        {"line feed before the separator", "A\n=1", malformed},
        {"UTF-8 byte-order mark",
         "\xEF\xBB\xBF"
         "A=1",
         malformed},
        {"NUL byte in a name", "A\0B=1"s, malformed},
        {"quote in a name", "A\"=1", malformed},
        {"dollar in a name", "$A=1", malformed},
        {"UTF-8 letter whose bytes are Latin-1 letters (u umlaut)", "\xC3\xBC=1", DotenvMap{{"\xC3\xBC", "1"}}},
        {"UTF-8 letter with a non-letter continuation byte (n tilde)", "\xC3\xB1=1", malformed},
        {"Latin-1 letter and digit bytes", "A\xAA\xB5\xBA\xC0\xD6\xD8\xF6\xF8\xFF\xB2\xB3\xB9\xBC\xBD\xBE=1",
         DotenvMap{{"A\xAA\xB5\xBA\xC0\xD6\xD8\xF6\xF8\xFF\xB2\xB3\xB9\xBC\xBD\xBE", "1"}}},
        {"multiplication sign byte", "A\xD7=1", malformed},
        {"division sign byte", "A\xF7=1", malformed},
        {"copyright sign byte", "A\xA9=1", malformed},
        {"lone 0x85 and 0xA0 bytes are allowed blanks",
         "A\x85\xA0"
         "B=1",
         DotenvMap{{"A\x85\xA0"
                    "B",
                    "1"}}},
        {"trailing U+00A0 and U+0085 are trimmed from the name", "A\xC2\xA0\xC2\x85 =1", DotenvMap{{"A", "1"}}},
        {"inner U+00A0 stays in the name",
         "A\xC2\xA0"
         "B=1",
         DotenvMap{{"A\xC2\xA0"
                    "B",
                    "1"}}},
        {"trailing lone 0xA0 byte is no character and stays", "A\xA0=1", DotenvMap{{"A\xA0", "1"}}},
    };
    for (const auto& c : cases) expectParse(c);
}

TEST(ParseDotenv, Export) {
    // The word is a prefix only when a blank follows it. "export =1" therefore loses the prefix
    // and is left with an empty name, while "export=1" assigns a variable called export, which the
    // next line replaces with 2. At the end of the text the bare word is ignored, but the word
    // with only blanks after it is malformed.
    const ParseCase cases[] = {
        {"export and a blank", "export A=1", DotenvMap{{"A", "1"}}},
        {"export and several blanks",
         "export \t\xC2\xA0\xC2\x85"
         "A=1",
         DotenvMap{{"A", "1"}}},
        {"export and a separator names a variable export", "export=1\nexport: 2", DotenvMap{{"export", "2"}}},
        {"export joined to a name", "exportA=1", DotenvMap{{"exportA", "1"}}},
        {"export, a blank, then the separator", "export =1", DotenvMap{{"", "1"}}},
        {"export is case-sensitive", "EXPORT A=1", DotenvMap{{"EXPORT A", "1"}}},
        {"export and a name without separator is ignored", "A=1\nexport B", DotenvMap{{"A", "1"}}},
        {"bare export at the end is ignored", "A=1\nexport", DotenvMap{{"A", "1"}}},
        {"export and only blanks at the end", "A=1\nexport \t", malformed},
        {"export and blanks before a CRLF", "A=1\nexport \r\n", malformed},
        {"export followed by a line feed", "export\nA=1", malformed},
    };
    for (const auto& c : cases) expectParse(c);
}

TEST(ParseDotenv, UnquotedValues) {
    // A comment starts at the last hash that has a blank before it. "x # y # z" is cut at the
    // second hash and keeps "x # y"; in "x #y#z" the last hash follows a y, so the cut falls at
    // the first. Leading blanks are skipped before the search, which is why "A= #x" keeps "#x".
    // Each byte of an invalid UTF-8 sequence becomes one U+FFFD: two for E2 82, three for the
    // surrogate ED A0 80 and four for F4 90 80 80, which lies above U+10FFFF.
    const ParseCase cases[] = {
        {"empty at a line end", "A=\nB=2", DotenvMap{{"A", ""}, {"B", "2"}}},
        {"empty at the end of the text", "A=", DotenvMap{{"A", ""}}},
        {"blanks then a line end", "A= \t\nB=2", DotenvMap{{"A", ""}, {"B", "2"}}},
        {"CR after the separator is a skipped blank", "A=\rx", DotenvMap{{"A", "x"}}},
        {"U+0085 after the separator is a skipped blank", "A=\xC2\x85x", DotenvMap{{"A", "x"}}},
        {"blanks trimmed at both ends", "A=  x y \xC2\xA0\t", DotenvMap{{"A", "x y"}}},
        {"U+3000 is white space but no blank", "A=x\xE3\x80\x80", DotenvMap{{"A", "x\xE3\x80\x80"}}},
        {"inline comment", "A=x # c\nB=2", DotenvMap{{"A", "x"}, {"B", "2"}}},
        {"two hashes each after a blank keep text before the second", "A=x # y # z", DotenvMap{{"A", "x # y"}}},
        {"hash without a blank belongs to the value", "A=x#y", DotenvMap{{"A", "x#y"}}},
        {"last hash with a blank before it wins", "A=x #y#z", DotenvMap{{"A", "x"}}},
        {"value starting with a hash", "A= #x", DotenvMap{{"A", "#x"}}},
        {"value starting with a hash, then a comment", "A=#x #y", DotenvMap{{"A", "#x"}}},
        {"hash after a tab", "A=x\t#c", DotenvMap{{"A", "x"}}},
        {"hash after U+00A0", "A=x\xC2\xA0#c", DotenvMap{{"A", "x"}}},
        {"hash after U+3000", "A=x\xE3\x80\x80#c", DotenvMap{{"A", "x\xE3\x80\x80#c"}}},
        {"hash after a lone 0xA0 byte", "A=x\xA0#c", DotenvMap{{"A", "x\xEF\xBF\xBD#c"}}},
        {"invalid UTF-8 becomes U+FFFD per byte",
         "A=a\xFF"
         "b\xE2\x82"
         "c\xC0\x80"
         "d\xED\xA0\x80"
         "e\xF4\x90\x80\x80",
         DotenvMap{{"A",
                    "a\uFFFD"
                    "b\uFFFD\uFFFD"
                    "c\uFFFD\uFFFD"
                    "d\uFFFD\uFFFD\uFFFD"
                    "e\uFFFD\uFFFD\uFFFD\uFFFD"}}},
        {"valid UTF-8 is kept", "A=\xC3\xB1\xE2\x82\xAC\xF0\x9F\x98\x80",
         DotenvMap{{"A", "\xC3\xB1\xE2\x82\xAC\xF0\x9F\x98\x80"}}},
        {"truncated sequence at the end", "A=x\xE2\x82", DotenvMap{{"A", "x\uFFFD\uFFFD"}}},
        {"quotes inside are literal", "A=x'y\"z", DotenvMap{{"A", "x'y\"z"}}},
        {"backslashes stay", "A=a\\nb\\\\", DotenvMap{{"A", "a\\nb\\\\"}}},
        {"back quote has no meaning", "A=`x`", DotenvMap{{"A", "`x`"}}},
        {"NUL byte is kept", "A=x\0y"s, DotenvMap{{"A", "x\0y"s}}},
    };
    for (const auto& c : cases) expectParse(c);
}

TEST(ParseDotenv, QuotedValues) {
    // A quote right after a backslash does not close the value, even when that backslash is itself
    // escaped. The file text "x\\" y" therefore runs on to the last quote and gives x\" y, and
    // without a later quote the file is malformed. What follows the closing quote is read as a new
    // statement: B=2 is assigned, and "junk" follows the rule for lines without a separator,
    // malformed before a line feed and ignored at the end.
    const ParseCase cases[] = {
        {"double quotes", "A=\"x y\"", DotenvMap{{"A", "x y"}}},
        {"single quotes", "A='x y'", DotenvMap{{"A", "x y"}}},
        {"blanks before the quote", "A= \t'x'", DotenvMap{{"A", "x"}}},
        {"blanks and hash inside are kept", "A=\" x # y \"", DotenvMap{{"A", " x # y "}}},
        {"empty", "A=\"\"\nB=''", DotenvMap{{"A", ""}, {"B", ""}}},
        {"other quote inside", "A=\"it's\"\nB='say \"x\"'", DotenvMap{{"A", "it's"}, {"B", "say \"x\""}}},
        {"backslash n and r in double quotes", "A=\"a\\nb\\rc\"", DotenvMap{{"A", "a\nb\rc"}}},
        {"backslash n in single quotes stays", "A='a\\nb'", DotenvMap{{"A", "a\\nb"}}},
        {"escaped double quote last", "A=\"say \\\"hi\\\"\"", DotenvMap{{"A", "say \"hi\""}}},
        {"escaped single quote in single quotes stays", "A='it\\'s'", DotenvMap{{"A", "it\\'s"}}},
        {"other escapes drop the backslash", "A=\"\\t\\q\\\\x\\'\"", DotenvMap{{"A", "tq\\x'"}}},
        {"backslash before a line feed", "A=\"a\\\nb\"", DotenvMap{{"A", "a\nb"}}},
        {"escaped backslash then n is a literal backslash-n", "A=\"\\\\n\"", DotenvMap{{"A", "\\n"}}},
        {"quote after an escaped backslash does not close", "A=\"x\\\\\" y\"", DotenvMap{{"A", "x\\\" y"}}},
        {"quote after an escaped backslash at the end: unterminated", "A=\"x\\\\\"", malformed},
        {"spans lines", "A=\"l1\nl2\"\nB='x\n\ny'", DotenvMap{{"A", "l1\nl2"}, {"B", "x\n\ny"}}},
        {"single-quoted bytes are raw", "A='\xFF'", DotenvMap{{"A", "\xFF"}}},
        {"unterminated double quote", "A=1\nB=\"abc", malformed},
        {"unterminated single quote", "A='abc\n", malformed},
        {"mismatched quotes", "A=\"abc'", malformed},
        {"comment after the closing quote", "A=\"x\" # c\nB=2", DotenvMap{{"A", "x"}, {"B", "2"}}},
        {"comment directly after the closing quote", "A='x'#c\nB=2", DotenvMap{{"A", "x"}, {"B", "2"}}},
        {"second assignment on the same line", "A='x' B=2\nC=\"y\"D=\"z\"",
         DotenvMap{{"A", "x"}, {"B", "2"}, {"C", "y"}, {"D", "z"}}},
        {"other text after the closing quote, then a line feed", "A=\"x\" junk\nB=2", malformed},
        {"other text after the closing quote at the end", "A=\"x\" junk", DotenvMap{{"A", "x"}}},
    };
    for (const auto& c : cases) expectParse(c);
}

TEST(ParseDotenv, References) {
    // A reference takes the latest value assigned above it: with A=1, A=2, B=$A, A=3, B is 2. The
    // longest name wins, so $A_B asks for A_B and is empty, while ${A}B gives 1B. Braces are
    // optional on either side, so "$A}x" gives 1x. Inserted text is not expanded again: if A holds
    // "$B", then C="$A" is "$B" and not x. In double quotes, \\$A ends as $A, because the
    // backslash left from the pair still escapes the dollar.
    const ParseCase cases[] = {
        {"plain and braced", "A=1\nB=$A\nC=${A}\nD=\"x$A\"",
         DotenvMap{{"A", "1"}, {"B", "1"}, {"C", "1"}, {"D", "x1"}}},
        {"name assigned further down is empty", "B=$A\nA=1", DotenvMap{{"A", "1"}, {"B", ""}}},
        {"latest assignment above", "A=1\nA=2\nB=$A\nA=3", DotenvMap{{"A", "3"}, {"B", "2"}}},
        {"own earlier value", "A=x\nA=${A}y", DotenvMap{{"A", "xy"}}},
        {"lower-case name stays as written", "a=1\nB=$a\nC=${a}", DotenvMap{{"a", "1"}, {"B", "$a"}, {"C", "${a}"}}},
        {"escaped dollar", "A=1\nB=\\$A\nC=\"\\$A\"", DotenvMap{{"A", "1"}, {"B", "$A"}, {"C", "$A"}}},
        {"dollar and parenthesis", "A=1\nB=$(A)\nC=$(echo hi)\nD=\\$(x)",
         DotenvMap{{"A", "1"}, {"B", "(A)"}, {"C", "(echo hi)"}, {"D", "$(x)"}}},
        {"braces need not match", "A=1\nB=${A\nC=$A}x\nD=${}",
         DotenvMap{{"A", "1"}, {"B", "1"}, {"C", "1x"}, {"D", "${}"}}},
        {"dollar without a name", "A=$\nB=x$ y\nC=$$", DotenvMap{{"A", "$"}, {"B", "x$ y"}, {"C", "$$"}}},
        {"the name takes every name character", "A=1\nC=$A_B\nD=${A}B", DotenvMap{{"A", "1"}, {"C", ""}, {"D", "1B"}}},
        {"single quotes are not expanded", "A=1\nB='$A'", DotenvMap{{"A", "1"}, {"B", "$A"}}},
        {"replacement is not scanned again", "A=\\$B\nB=x\nC=\"$A\"", DotenvMap{{"A", "$B"}, {"B", "x"}, {"C", "$B"}}},
        {"escaped backslash before a dollar in double quotes", "A=1\nB=\"\\\\$A\"", DotenvMap{{"A", "1"}, {"B", "$A"}}},
        {"backslash not before a dollar stays in unquoted values", "A=1\nB=\\\\$A",
         DotenvMap{{"A", "1"}, {"B", "\\$A"}}},
        {"expanded after the comment is cut", "A=1\nB=$A # $A", DotenvMap{{"A", "1"}, {"B", "1"}}},
        {"expanded value may hold a hash", "A=\"x #y\"\nB=$A", DotenvMap{{"A", "x #y"}, {"B", "x #y"}}},
    };
    for (const auto& c : cases) expectParse(c);
}

TEST(ParseDotenv, ReferencesNeverReadTheEnvironment) {
    // Asserted because the test would prove nothing if the variable were not set. Both the braced
    // and the plain reference must come out empty although the environment has a value.
    ASSERT_EQ(::setenv("TR_DOTENV_ENV_ONLY", "from-env", 1), 0);
    const auto result = parseDotenv("A=a${TR_DOTENV_ENV_ONLY}b\nB=\"$TR_DOTENV_ENV_ONLY\"");
    ::unsetenv("TR_DOTENV_ENV_ONLY");
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (DotenvMap{{"A", "ab"}, {"B", ""}}));
}

// Every prefix of a tricky file must parse or fail cleanly; the sanitizer
// build turns any read past the end into a failure here.
TEST(ParseDotenv, EveryPrefixOfTrickyFiles) {
    const std::string files[] = {
        "export A=\"x\\\"y\\n\" # c\r\nB='multi\nline' C=$A${A}$(A)\\$A\n#c\nD= v #a #b\rE\xC2\xA0=\xE2\x82",
        "export \t\xC2\xA0"
        "A\xC2\x85:\xC2\xA0'\\''\nB=\"\\\\\"\" x\"\nC=$",
        "\xE2\x80\xA8\xE3\x80\x80\xE1\x9A\x80"
        "A=\\\n\"B\"=${",
    };
    for (const auto& file : files) {
        // The bound includes the full length, so the empty text and the complete file are tried
        // too. The cuts also fall inside multi-byte characters, escapes, quotes and references.
        for (std::size_t len = 0; len <= file.size(); ++len) {
            SCOPED_TRACE("prefix length " + std::to_string(len));
            // A copy of its own, so a read past the cut leaves the string's contents instead of
            // landing in the rest of the file.
            const std::string prefix = file.substr(0, len);
            const auto first = parseDotenv(prefix);
            // No expected maps are listed for the prefixes. Parsing twice checks that the outcome
            // depends on the text alone.
            const auto second = parseDotenv(prefix);
            ASSERT_EQ(first.has_value(), second.has_value());
            if (first) {
                EXPECT_EQ(*first, *second);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Loading into the process environment.

std::vector<std::string> environmentSnapshot() {
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e) entries.emplace_back(*e);
    // Sorted so that two snapshots compare by content; setting and removing variables may change
    // the order of the array.
    std::sort(entries.begin(), entries.end());
    return entries;
}

// A private directory for settings files, and the variables a test touches,
// put back as they were afterwards.
class LoadDotenv : public ::testing::Test {
protected:
    void SetUp() override {
        // An array and not a pointer to a literal, because mkdtemp writes the final name over the
        // X characters.
        char pattern[] = "/tmp/dotenv_test.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }

    void TearDown() override {
        // A variable that was unset before is removed again, not set to an empty string, since the
        // loader treats the two differently.
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        // Files go first, as rmdir removes only empty directories. The rmdir on .env serves the
        // test that makes a directory of that name; in other tests it fails without effect.
        for (const auto& file : files_) ::unlink(file.c_str());
        ::rmdir((dir_ + "/.env").c_str());
        ::rmdir(dir_.c_str());
    }

    // Remembers `name` for restoring, then sets it (or unsets it when
    // `value` is nullopt).
    void touch(const std::string& name, std::optional<std::string> value) {
        // Only the first touch of a name saves its value; a second would record what the test
        // itself had set. A variable that the loader is going to set must be touched with nullopt
        // beforehand, or it would stay in the environment for later tests.
        if (std::none_of(saved_.begin(), saved_.end(), [&](const auto& s) { return s.first == name; })) {
            const char* old = std::getenv(name.c_str());
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        }
        if (value) {
            ASSERT_EQ(::setenv(name.c_str(), value->c_str(), 1), 0);
        } else {
            ::unsetenv(name.c_str());
        }
    }

    std::string writeFile(const std::string& text, const std::string& fileName = ".env") {
        const std::string path = dir_ + "/" + fileName;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns
        // a value.
        EXPECT_GE(fd, 0);
        // Writes by size and not up to a terminator, so a NUL byte in the text reaches the file.
        EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fd);
        files_.push_back(path);
        return path;
    }

    static std::optional<std::string> env(const char* name) {
        const char* v = std::getenv(name);
        // Keeps an unset variable (nullopt) apart from an empty one, a difference that several
        // tests rely on.
        return v ? std::optional<std::string>(v) : std::nullopt;
    }

    std::string dir_;
    std::vector<std::string> files_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(LoadDotenv, EnvironmentWinsOverTheFile) {
    // Set but empty still counts as present, so the file's 9000 is not applied. readSetting then
    // takes the empty value as not given and returns the default 8191.
    touch("SERVER_PORT", "");
    touch("TR_PRESENT", "env");
    touch("TR_ABSENT", std::nullopt);
    const auto path = writeFile("SERVER_PORT=9000\nTR_PRESENT=file\nTR_ABSENT=file\n");
    ASSERT_TRUE(loadDotenv(path));
    EXPECT_EQ(env("SERVER_PORT"), "");
    EXPECT_EQ(readSetting(serverPortSetting), "8191");
    EXPECT_EQ(env("TR_PRESENT"), "env");
    EXPECT_EQ(env("TR_ABSENT"), "file");
}

TEST_F(LoadDotenv, EmptyValueFromTheFileTakesTheDefault) {
    touch("DB_HOST", std::nullopt);
    const auto path = writeFile("DB_HOST=\n");
    ASSERT_TRUE(loadDotenv(path));
    // The empty value does reach the environment; it is readSetting that replaces it with the
    // default, not the loader.
    EXPECT_EQ(env("DB_HOST"), "");
    EXPECT_EQ(readSetting(dbHostSetting), "localhost");
}

TEST_F(LoadDotenv, MalformedFileAppliesNothing) {
    touch("TR_FIRST", std::nullopt);
    touch("TR_SECOND", std::nullopt);
    // Taken after the touches, which change the environment themselves. The hyphen in the third
    // name makes the file malformed, and the two valid lines before it must leave no trace.
    const auto before = environmentSnapshot();
    const auto path = writeFile("TR_FIRST=1\nTR_SECOND=2\nTR-THIRD=3\n");
    EXPECT_FALSE(loadDotenv(path));
    EXPECT_EQ(environmentSnapshot(), before);
}

TEST_F(LoadDotenv, MissingOrUnreadableFileFails) {
    const auto before = environmentSnapshot();
    EXPECT_FALSE(loadDotenv(dir_ + "/missing.env"));
    // A directory under the file's name can be opened for reading, but reading from it fails, so
    // this reaches a later failure than the missing file does.
    ASSERT_EQ(::mkdir((dir_ + "/.env").c_str(), 0700), 0);
    EXPECT_FALSE(loadDotenv(dir_ + "/.env"));  // opens, but read fails
    EXPECT_EQ(environmentSnapshot(), before);
}

TEST_F(LoadDotenv, EmptyOrCommentOnlyFileSucceedsAndChangesNothing) {
    // Unlike a missing file, a file without assignments is a success.
    const auto before = environmentSnapshot();
    EXPECT_TRUE(loadDotenv(writeFile("", "empty.env")));
    EXPECT_TRUE(loadDotenv(writeFile("# nothing\n\n  # here\n", "comments.env")));
    EXPECT_EQ(environmentSnapshot(), before);
}

TEST_F(LoadDotenv, PairsTheEnvironmentCannotTakeAreSkipped) {
    touch("TR_NUL", std::nullopt);
    touch("TR_OK", std::nullopt);
    // An empty name is refused by setenv, and a value with a NUL would be cut to "a" as a C
    // string, so both pairs are left out. TR_OK comes last to show that loading goes on after
    // them.
    const auto path = writeFile("=x\nTR_NUL=a\0b\nTR_OK=1\n"s);
    ASSERT_TRUE(loadDotenv(path));
    EXPECT_EQ(env("TR_NUL"), std::nullopt);
    EXPECT_EQ(env("TR_OK"), "1");
}

TEST_F(LoadDotenv, NameWithInnerSpaceIsApplied) {
    touch("TR SPACED", std::nullopt);
    // The blanks around the separator are trimmed, but the one inside the name stays.
    ASSERT_TRUE(loadDotenv(writeFile("TR SPACED = v\n")));
    EXPECT_EQ(env("TR SPACED"), "v");
}

TEST_F(LoadDotenv, ReferencesUseTheFileNotTheEnvironment) {
    touch("TR_BASE", "env");
    touch("TR_DERIVED", std::nullopt);
    // TR_BASE is assigned below the reference, so the reference is empty and gives "<>", although
    // the environment holds "env". That value also survives the file's own assignment.
    ASSERT_TRUE(loadDotenv(writeFile("TR_DERIVED=<$TR_BASE>\nTR_BASE=file\n")));
    EXPECT_EQ(env("TR_BASE"), "env");
    EXPECT_EQ(env("TR_DERIVED"), "<>");
}

TEST_F(LoadDotenv, DefaultPathIsRelativeToTheWorkingDirectory) {
    touch("TR_FROM_CWD", std::nullopt);
    writeFile("TR_FROM_CWD=yes\n");
    char old[PATH_MAX];
    ASSERT_NE(::getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    // The result is kept and checked only after changing back. The working directory belongs to
    // the whole process, and a failing ASSERT here would return and leave later tests in a
    // directory that TearDown removes.
    const bool loaded = loadDotenv();
    ASSERT_EQ(::chdir(old), 0);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(env("TR_FROM_CWD"), "yes");
}

}  // namespace
}  // namespace app
