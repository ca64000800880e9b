// The UDP receiver without a network or database: the port text rules, and
// one datagram's handling through the store queue with a stand-in store,
// checked as the whole transcript of standard output and standard error in
// write order.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "fake_batch_store.hpp"
#include "intake/udp_receiver.hpp"
#include "intake/udp_store_queue.hpp"
#include "transcript.hpp"

namespace {

namespace ip = boost::asio::ip;

// Failure and a real zero look alike here: both give 0. No port range is applied either, as -1 and
// 65536 come back unchanged, so a caller has to judge the range itself.
TEST(ParsePort, ReadsLikeAFormattedDecimalScan) {
    struct Case {
        std::string name, input;
        std::int64_t expected;
    };
    // Leading white space is skipped, Unicode spaces in UTF-8 included, but a line feed before the
    // digits fails. After an optional sign, digits are read up to the first other character: "81
    // 91" gives 81, and "0x1F" gives 0 because reading stops at the x. A value beyond 64 bits
    // gives 0 rather than the nearest limit. The literal with byte A0 is split in two, as the hex
    // escape would otherwise take the digits after it as its own.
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
        {"lone byte A0 is not space",
         "\xA0"
         "8191",
         0},
        {"non-ASCII digit", "\u0663", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(intake::parsePort(c.input), c.expected);
    }
}

using intaketest::Transcript;

// The text expected for every datagram, whatever becomes of its records. The size counts the bytes
// sent, not those shown: the case with control bytes below has 21 bytes and is shown in 33
// characters.
std::string dump(const std::string& origin, const std::string& data, const std::string& shown = {}) {
    return "========= RECEPTOR UDP =========\nOrigen: " + origin + "\nTamaño: " + std::to_string(data.size()) +
           " bytes\nDatos: " + (shown.empty() ? data : shown) + "\n================================\n";
}

// GoogleTest builds a new fixture for each test, but the cases inside one test share the store and
// the queue. The case that follows a failure relies on this to show that the queue still works.
class ProcessPacket : public ::testing::Test {
protected:
    // Runs one datagram's handling and its storing to the end. Returns the
    // transcript of both streams.
    std::string run(const std::string& data, const ip::udp::endpoint& from) {
        // Only the calls and rows are emptied, so each case counts its own. The store's flakySeen
        // is kept, so a flaky record with the same JSON would be stored at once in a later case.
        store.calls.clear();
        store.stored.clear();
        Transcript transcript;
        intake::processUDPPacket(data, from, queue);
        // Runs until no work is left, retries and their waits included, so the rows are final when
        // it returns.
        io.run();
        // An io_context that has run out of work stays stopped, and without the restart the next
        // case's run() would return at once.
        io.restart();
        // The streams are given back before the check below, so a failure it reports reaches the
        // real console and not the captured file.
        std::string text = transcript.finish();
        EXPECT_EQ(queue.datagramsWaiting(), 0u);
        return text;
    }

    using Rows = std::vector<std::pair<std::string, std::string>>;
    // Declared before the store and the queue, which take its executor, and so destroyed after
    // them. The store likewise precedes the queue that uses it.
    boost::asio::io_context io;
    intaketest::FakeBatchStore store{io.get_executor()};
    intake::UdpStoreQueue queue{io.get_executor(), store, fastRetry()};
    const ip::udp::endpoint v4Sender{ip::make_address("192.0.2.7"), 8191};

    // Shortens the first wait before a retry to one millisecond, so the flaky case does not slow
    // the test; the other options keep their defaults.
    static intake::UdpStoreQueue::Options fastRetry() {
        intake::UdpStoreQueue::Options o;
        o.retryFirst = std::chrono::milliseconds(1);
        return o;
    }
};

TEST_F(ProcessPacket, TranscriptAndRowsPerPayload) {
    // Each stored record prints both lines, and the pair stands at the record's place in the
    // datagram, between the log lines of its neighbours.
    const std::string stored =
        "Datos insertados correctamente en la tabla flespi_test\nDatos UDP insertados en tabla flespi_test\n";
    const std::string noIdent = "LOG No se encontró 'ident' en datos UDP\n";
    const std::string refused =
        "LOG Error insertando datos UDP: error al insertar datos en flespi_test: Error 1406 (22001): Data too long\n";
    struct Case {
        std::string name, data, expectedAfterDump;
        Rows expectedRows;
        // Counts retries too: 2 for the flaky case, and 0 where no record has an ident.
        std::size_t expectedCalls;
        std::string shown = {};  // the data as the dump shows it, when not as sent
    };
    // An array and not a pointer, because the data holds a zero byte: its length has to come from
    // sizeof, less one for the terminator.
    static constexpr char controls[] = "{\"ident\":\"t\"}\x1b]0;x\x07\0\x7f";
    // In the flaky case the first call stores a and b, and the second brings the flaky record
    // alone. The table therefore reads a, b, flaky, while the success lines are held back until
    // all three are settled. In the throwing case the store gives up at the first record, so b is
    // not stored either, and the call is not repeated.
    const Case cases[] = {
        {"one object", R"({"v":1,"ident":"a"})", stored, {{"a", R"({"ident":"a","v":1})"}}, 1},
        {"list, middle record lacks ident",
         R"([{"ident":"a"},{"x":1},{"ident":"c"}])",
         stored + noIdent + stored,
         {{"a", R"({"ident":"a"})"}, {"c", R"({"ident":"c"})"}},
         1},
        {"records without ident around a stored one keep their places",
         R"([{"x":1},{"ident":"a"},{"y":2}])",
         noIdent + stored + noIdent,
         {{"a", R"({"ident":"a"})"}},
         1},
        {"null list element has no keys", "[null]", noIdent, {}, 0},
        {"ident key is case-sensitive", R"({"Ident":"a"})", noIdent, {}, 0},
        {"empty datagram", "", "LOG Error parseando JSON UDP: unexpected end of JSON input\n", {}, 0},
        {"truncated object", R"({"ident":"a")", "LOG Error parseando JSON UDP: unexpected end of JSON input\n", {}, 0},
        {"empty list: dump only", "[]", "", {}, 0},
        {"null: dump only", "null", "", {}, 0},
        {"empty ident is stored", R"({"ident":""})", stored, {{"", R"({"ident":""})"}}, 1},
        {"null ident", R"({"ident":null})", stored, {{"<nil>", R"({"ident":null})"}}, 1},
        {"percent signs and line breaks printed raw",
         "[{\"ident\":\"100% %d %s %v\"}\n]\r\n",
         stored,
         {{"100% %d %s %v", R"({"ident":"100% %d %s %v"})"}},
         1},
        {"refused record logged in its place, never retried",
         R"([{"ident":"a"},{"ident":"refused"},{"ident":"b"}])",
         stored + refused + stored,
         {{"a", R"({"ident":"a"})"}, {"b", R"({"ident":"b"})"}},
         1},
        {"a row not stored is retried alone; the lines wait for it",
         R"([{"ident":"a"},{"ident":"flaky","n":1},{"ident":"b"}])",
         "LOG Error insertando datos UDP: error al insertar datos en flespi_test: Error 2002 (HY000): Can't "
         "connect; 1 registros UDP en espera\n" +
             stored + stored + stored,
         {{"a", R"({"ident":"a"})"}, {"b", R"({"ident":"b"})"}, {"flaky", R"({"ident":"flaky","n":1})"}},
         2},
        {"failure raised inside the store is caught",
         R"([{"ident":"throws"},{"ident":"b"}])",
         "LOG panic en processUDPPacket: boom\n",
         {},
         1},
        {"the next datagram after a failure is handled", R"({"ident":"b"})", stored, {{"b", R"({"ident":"b"})"}}, 1},
        {"control bytes no JSON text holds are shown escaped",
         std::string(controls, sizeof controls - 1),
         "LOG Error parseando JSON UDP: invalid character '\\x1b' after top-level value\n",
         {},
         0,
         R"({"ident":"t"}\x1b]0;x\x07\x00\x7f)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Compares both streams as one text, so a line in the wrong place fails as surely as a
        // missing one.
        EXPECT_EQ(run(c.data, v4Sender), dump("192.0.2.7:8191", c.data, c.shown) + c.expectedAfterDump);
        // Rows are compared in insertion order, with their JSON in canonical form.
        EXPECT_EQ(store.stored, c.expectedRows);
        EXPECT_EQ(store.calls.size(), c.expectedCalls);
    }
}

TEST_F(ProcessPacket, OriginLineForEachSenderKind) {
    struct Case {
        std::string name;
        ip::udp::endpoint from;
        std::string origin;
    };
    // A mapped address is shown as the plain IPv4 address it carries, so a sender reads the same
    // on either kind of socket. An IPv6 address gets brackets to keep its colons apart from the
    // port.
    const Case cases[] = {
        {"IPv4", v4Sender, "192.0.2.7:8191"},
        {"IPv4-mapped on a dual-stack socket", {ip::make_address("::ffff:10.1.2.3"), 40000}, "10.1.2.3:40000"},
        {"IPv6", {ip::make_address("2001:db8::7"), 5}, "[2001:db8::7]:5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty list prints the dump and nothing more, so only the origin differs between the
        // cases.
        EXPECT_EQ(run("[]", c.from), dump(c.origin, "[]"));
    }
}

TEST_F(ProcessPacket, LargestDatagramPrintedAndStoredWhole) {
    std::string data = R"({"ident":"big","pad":")";
    // Fills up to 65507 bytes, the most UDP carries over IPv4 (65535 less 20 and 8 bytes of
    // headers). The opening text has 22 bytes and the closing quote and brace take 2, which leaves
    // 65483 for the padding.
    data.append(65507 - data.size() - 2, 'x');
    data.append("\"}");
    ASSERT_EQ(data.size(), 65507u);
    EXPECT_EQ(run(data, v4Sender), dump("192.0.2.7:8191", data) +
                                       "Datos insertados correctamente en la tabla flespi_test\n"
                                       "Datos UDP insertados en tabla flespi_test\n");
    ASSERT_EQ(store.stored.size(), 1u);
    // The datagram can be compared as sent because it is already canonical: its keys are sorted
    // and it has no spaces.
    EXPECT_EQ(store.stored[0].second, data);
}

}  // namespace
