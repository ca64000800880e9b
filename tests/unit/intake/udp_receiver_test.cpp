// The UDP receiver without a network or database: the port text rules, and
// one datagram's handling with a stand-in for the insert, checked as the
// whole transcript of standard output and standard error in write order.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <fcntl.h>
#include <regex>
#include <stdexcept>
#include <unistd.h>

#include "intake/shared_state.hpp"
#include "intake/udp_receiver.hpp"
#include "support/service.hpp"

namespace {

namespace ip = boost::asio::ip;

TEST(ParsePort, ReadsLikeAFormattedDecimalScan) {
    struct Case {
        std::string name, input;
        std::int64_t expected;
    };
    const Case cases[] = {
        {"plain", "8191", 8191},
        {"plus sign", "+8191", 8191},
        {"leading zero", "08191", 8191},
        {"many leading zeros do not overflow", "000000000000000000000000000008191", 8191},
        {"trailing letters ignored", "8191abc", 8191},
        {"trailing space ignored", "8191 ", 8191},
        {"stops at inner space", "81 91", 81},
        {"no digit separator", "1_000", 1},
        {"trailing line feed ignored", "12\n", 12},
        {"letters only", "abc", 0},
        {"no base prefix", "0x1F", 0},
        {"space after sign", "+ 5", 0},
        {"two signs", "+-5", 0},
        {"sign alone", "-", 0},
        {"empty", "", 0},
        {"white space only", " \t ", 0},
        {"leading spaces", "  8191", 8191},
        {"leading tab", "\t8191", 8191},
        {"vertical tab and form feed", "\v\f8191", 8191},
        {"carriage return alone is space", "\r8191", 8191},
        {"leading line feed fails", "\n8191", 0},
        {"carriage return line feed fails", "\r\n8191", 0},
        {"line feed after spaces fails", "  \n8191", 0},
        {"negative", "-1", -1},
        {"above port range", "65536", 65536},
        {"int64 max", "9223372036854775807", INT64_MAX},
        {"int64 max plus one", "9223372036854775808", 0},
        {"int64 min", "-9223372036854775808", INT64_MIN},
        {"int64 min minus one", "-9223372036854775809", 0},
        {"no-break space U+00A0", "\u00A08191", 8191},
        {"ideographic space U+3000", "\u30008191", 8191},
        {"next line U+0085", "\u00858191", 8191},
        {"ogham space U+1680", "\u16808191", 8191},
        {"en quad U+2000 and hair space U+200A", "\u2000\u200A8191", 8191},
        {"line and paragraph separators", "\u2028\u20298191", 8191},
        {"narrow no-break and math spaces", "\u202F\u205F8191", 8191},
        {"zero width space is not space", "\u200B8191", 0},
        {"lone byte A0 is not space", "\xA0" "8191", 0},
        {"non-ASCII digit", "\u0663", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(intake::parsePort(c.input), c.expected);
    }
}

// A stand-in for the row insert that remembers its calls; the ident picks
// the outcome.
struct InsertCall {
    std::string table, ident, json;
    bool operator==(const InsertCall&) const = default;
};
std::vector<InsertCall> insertCalls;

boost::asio::awaitable<common::Result<void>> fakeInsert(const std::string& table, std::string ident,
                                                        std::string json) {
    insertCalls.push_back({table, ident, json});
    if (ident == "refused") {
        co_return common::makeError("error al insertar datos en " + table + ": Error 1406 (22001): Data too long");
    }
    if (ident == "throws") throw std::runtime_error("boom");
    co_return common::Result<void>();
}

// Sends fd 1 and fd 2 into one file for the duration of a run, so the
// relative order of console and log lines shows; log timestamps become "LOG".
class Transcript {
public:
    Transcript() {
        std::fflush(stdout);
        std::fflush(stderr);
        path_ = testsupport::makeTempDir() + "/transcript";
        int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
        savedOut_ = ::dup(1);
        savedErr_ = ::dup(2);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~Transcript() { restore(); }

    std::string finish() {
        restore();
        std::string text;
        int fd = ::open(path_.c_str(), O_RDONLY);
        char buf[65536];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
        static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )", std::regex::multiline);
        return std::regex_replace(text, stamp, "LOG ");
    }

private:
    void restore() {
        if (savedOut_ < 0) return;
        ::dup2(savedOut_, 1);
        ::dup2(savedErr_, 2);
        ::close(savedOut_);
        ::close(savedErr_);
        savedOut_ = savedErr_ = -1;
    }
    std::string path_;
    int savedOut_ = -1, savedErr_ = -1;
};

std::string dump(const std::string& origin, const std::string& data) {
    return "========= RECEPTOR UDP =========\nOrigen: " + origin + "\nTamaño: " + std::to_string(data.size()) +
           " bytes\nDatos: " + data + "\n================================\n";
}

class ProcessPacket : public ::testing::Test {
protected:
    void SetUp() override {
        intake::tableName = "flespi_test";
        insertCalls.clear();
    }

    // Runs one datagram's task to its end; fails if anything escapes it.
    std::string run(const std::string& data, const ip::udp::endpoint& from) {
        boost::asio::io_context io;
        std::exception_ptr escaped;
        bool finished = false;
        Transcript transcript;
        boost::asio::co_spawn(io, intake::processUDPPacket(data, from, &fakeInsert), [&](std::exception_ptr e) {
            escaped = e;
            finished = true;
        });
        io.run();
        std::string text = transcript.finish();
        EXPECT_TRUE(finished);
        EXPECT_FALSE(escaped) << "an exception escaped the datagram's task";
        return text;
    }

    const ip::udp::endpoint v4Sender{ip::make_address("192.0.2.7"), 8191};
};

TEST_F(ProcessPacket, TranscriptAndInsertsPerPayload) {
    const std::string stored = "Datos UDP insertados en tabla flespi_test\n";
    const std::string noIdent = "LOG No se encontró 'ident' en datos UDP\n";
    struct Case {
        std::string name, data, expectedAfterDump;
        std::vector<InsertCall> expectedCalls;
    };
    const Case cases[] = {
        {"one object", R"({"v":1,"ident":"a"})", stored, {{"flespi_test", "a", R"({"ident":"a","v":1})"}}},
        {"list, middle record lacks ident",
         R"([{"ident":"a"},{"x":1},{"ident":"c"}])",
         stored + noIdent + stored,
         {{"flespi_test", "a", R"({"ident":"a"})"}, {"flespi_test", "c", R"({"ident":"c"})"}}},
        {"null list element has no keys", "[null]", noIdent, {}},
        {"ident key is case-sensitive", R"({"Ident":"a"})", noIdent, {}},
        {"empty datagram", "", "LOG Error parseando JSON UDP: unexpected end of JSON input\n", {}},
        {"truncated object", R"({"ident":"a")", "LOG Error parseando JSON UDP: unexpected end of JSON input\n", {}},
        {"empty list: dump only", "[]", "", {}},
        {"null: dump only", "null", "", {}},
        {"empty ident is stored", R"({"ident":""})", stored, {{"flespi_test", "", R"({"ident":""})"}}},
        {"null ident", R"({"ident":null})", stored, {{"flespi_test", "<nil>", R"({"ident":null})"}}},
        {"percent signs and line breaks printed raw", "[{\"ident\":\"100% %d %s %v\"}\n]\r\n", stored,
         {{"flespi_test", "100% %d %s %v", R"({"ident":"100% %d %s %v"})"}}},
        {"refused insert, next record goes on",
         R"([{"ident":"refused"},{"ident":"b"}])",
         "LOG Error insertando datos UDP: error al insertar datos en flespi_test: Error 1406 (22001): Data too "
         "long\n" +
             stored,
         {{"flespi_test", "refused", R"({"ident":"refused"})"}, {"flespi_test", "b", R"({"ident":"b"})"}}},
        {"failure raised inside the task is caught",
         R"([{"ident":"throws"},{"ident":"b"}])",
         "LOG panic en processUDPPacket: boom\n",
         {{"flespi_test", "throws", R"({"ident":"throws"})"}}},
        {"the next datagram after a failure is handled", R"({"ident":"b"})", stored,
         {{"flespi_test", "b", R"({"ident":"b"})"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        insertCalls.clear();
        EXPECT_EQ(run(c.data, v4Sender), dump("192.0.2.7:8191", c.data) + c.expectedAfterDump);
        EXPECT_EQ(insertCalls, c.expectedCalls);
    }
}

TEST_F(ProcessPacket, OriginLineForEachSenderKind) {
    struct Case {
        std::string name;
        ip::udp::endpoint from;
        std::string origin;
    };
    const Case cases[] = {
        {"IPv4", v4Sender, "192.0.2.7:8191"},
        {"IPv4-mapped on a dual-stack socket", {ip::make_address("::ffff:10.1.2.3"), 40000}, "10.1.2.3:40000"},
        {"IPv6", {ip::make_address("2001:db8::7"), 5}, "[2001:db8::7]:5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run("[]", c.from), dump(c.origin, "[]"));
    }
}

TEST_F(ProcessPacket, LargestDatagramPrintedAndStoredWhole) {
    std::string data = R"({"ident":"big","pad":")";
    data.append(65507 - data.size() - 2, 'x');
    data.append("\"}");
    ASSERT_EQ(data.size(), 65507u);
    EXPECT_EQ(run(data, v4Sender), dump("192.0.2.7:8191", data) + "Datos UDP insertados en tabla flespi_test\n");
    ASSERT_EQ(insertCalls.size(), 1u);
    EXPECT_EQ(insertCalls[0].json, data);
}

}  // namespace
