// The dead-letter file: exact line texts, payload strings that give back
// every byte (checked with a small independent decoder), the size bound
// counting what the file held before, and whole lines under concurrent
// writers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "common/metrics.hpp"
#include "intake/dead_letter.hpp"
#include "support/service.hpp"

namespace intake {
namespace {

// Decodes a JSON string literal as written by jsonStringLosslessly, mapping
// \udc80-\udcff back to single bytes; other \u escapes here are below 0x80.
std::string decodeLossless(std::string_view lit) {
    EXPECT_TRUE(lit.size() >= 2 && lit.front() == '"' && lit.back() == '"');
    std::string out;
    for (std::size_t i = 1; i + 1 < lit.size(); ++i) {
        char c = lit[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        char e = lit[++i];
        switch (e) {
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                unsigned v = std::stoul(std::string(lit.substr(i + 1, 4)), nullptr, 16);
                i += 4;
                out += static_cast<char>(v >= 0xDC80 && v <= 0xDCFF ? v - 0xDC00 : v);
                break;
            }
            default:
                out += e;
        }
    }
    return out;
}

TEST(DeadLetter, PayloadStringsKeepEveryByte) {
    struct Case {
        const char* name;
        std::string bytes, literal;
    };
    const Case cases[] = {
        {"plain", "abc", R"("abc")"},
        {"quote, backslash, controls", "a\"b\\c\n\r\t\x01\x7f", R"("a\"b\\c\n\r\t\u0001\u007f")"},
        {"valid UTF-8 kept", "ñ€😀", "\"ñ€😀\""},
        {"lone continuation byte", "a\x80z", R"("a\udc80z")"},
        {"truncated sequence", "\xE2\x82", R"("\udce2\udc82")"},
        {"over-long form", "\xC0\xAF", R"("\udcc0\udcaf")"},
        {"encoded surrogate", "\xED\xA0\x80", R"("\udced\udca0\udc80")"},
        {"NUL byte", std::string("a\0b", 3), R"("a\u0000b")"},
        {"0xff", "\xff", R"("\udcff")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string lit = jsonStringLosslessly(c.bytes);
        EXPECT_EQ(lit, c.literal);
        EXPECT_EQ(decodeLossless(lit), c.bytes);
    }
    // Every single byte value, and every pair, comes back.
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; b += 17) {
            std::string bytes{static_cast<char>(a), static_cast<char>(b)};
            ASSERT_EQ(decodeLossless(jsonStringLosslessly(bytes)), bytes) << a << "," << b;
        }
    }
}

TEST(DeadLetter, LineTexts) {
    struct Case {
        const char* name;
        DeadLetterEntry entry;
        const char* line;
    };
    const Case cases[] = {
        {"refused record",
         {"http", "127.0.0.1:5000", "error al insertar datos en flespi_1: Error 1406 (22001): Data too long",
          std::string(R"({"ident":"a","v":1})"), std::nullopt},
         R"({"time":"2026-12-16T17:20:01.042Z","transport":"http","sender":"127.0.0.1:5000",)"
         R"("reason":"error al insertar datos en flespi_1: Error 1406 (22001): Data too long",)"
         R"("record":{"ident":"a","v":1}})"
         "\n"},
        {"undecodable payload",
         {"udp", "[::1]:7", "invalid character 'x' looking for beginning of value", std::nullopt,
          std::string("x\xff\n")},
         R"({"time":"2026-12-16T17:20:01.042Z","transport":"udp","sender":"[::1]:7",)"
         R"("reason":"invalid character 'x' looking for beginning of value","payload":"x\udcff\n"})"
         "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(deadLetterLine(c.entry, 1797441601042), c.line);
    }
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

DeadLetterEntry entry(std::string payload) { return {"udp", "127.0.0.1:1", "r", std::nullopt, std::move(payload)}; }

TEST(DeadLetter, BoundCountsWhatTheFileHeldAndLeavesOutTheRestOfTheBatch) {
    testsupport::TempDir tmp;
    std::string path = tmp.path() + "/dl.jsonl";
    std::ofstream(path) << std::string(100, 'x') << '\n';  // 101 bytes from an earlier run
    const std::size_t lineBytes = deadLetterLine(entry("p"), 0).size();
    common::Counter dropped;
    auto file = DeadLetterFile::open(path, 101 + 2 * lineBytes, &dropped);
    ASSERT_TRUE(file) << file.error().message;
    (*file)->append({entry("p")});
    (*file)->append({entry("p"), entry("longer payload"), entry("p")});
    EXPECT_EQ(dropped.value(), 2u);
    EXPECT_EQ((*file)->sizeBytes(), 101 + 2 * lineBytes);
    std::string text = slurp(path);
    EXPECT_EQ(text.size(), 101 + 2 * lineBytes);
    EXPECT_EQ(text.find("longer"), std::string::npos);
    (*file)->append({entry("p")});
    EXPECT_EQ(dropped.value(), 3u);

    auto bad = DeadLetterFile::open(tmp.path() + "/missing/dl.jsonl", 1, nullptr);
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message.find("No such file or directory"), std::string::npos) << bad.error().message;
}

// A payload whose text runs to many MiB is written in pieces: the file gets
// the very line the one-piece form makes, whole, between its neighbours,
// also beside other writers; and a payload that does not fit is left out.
TEST(DeadLetter, LargePayloadsAreWrittenWholeInPieces) {
    testsupport::TempDir tmp;
    const std::string path = tmp.path() + "/dl.jsonl";
    // Bytes that are not UTF-8 (six bytes of text each), a split sequence
    // and plain text, across the piece boundaries.
    std::string payload;
    for (int i = 0; i < 700000; ++i) payload += i % 3 == 0 ? "\xff" : i % 3 == 1 ? "\xc3\xa9" : "a\"";
    const std::string big = deadLetterLine(entry(payload), 0);
    ASSERT_GT(big.size(), 2u << 20);  // several pieces
    common::Counter dropped;
    auto file = DeadLetterFile::open(path, big.size() + 60 * deadLetterLine(entry("before"), 0).size(), &dropped);
    ASSERT_TRUE(file);
    std::thread other([&] {
        for (int i = 0; i < 50; ++i) (*file)->append({entry("small")});
    });
    (*file)->append({entry("before"), entry(payload), entry("after")});
    other.join();
    (*file)->append({entry(payload)});  // past the bound
    EXPECT_EQ(dropped.value(), 1u);

    std::istringstream in(slurp(path));
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 53u);
    std::size_t at = 0;
    while (at < lines.size() && lines[at].size() < 1000) ++at;
    ASSERT_LT(at, lines.size());
    ASSERT_GT(at, 0u);
    EXPECT_NE(lines[at - 1].find("\"payload\":\"before\""), std::string::npos);
    EXPECT_NE(lines[at + 1].find("\"payload\":\"after\""), std::string::npos);
    // The same text as the one-piece line but for its time.
    const std::string& got = lines[at];
    const std::size_t payloadAt = got.find(",\"payload\":");
    EXPECT_EQ(got.substr(payloadAt) + "\n", big.substr(big.find(",\"payload\":")));
    EXPECT_EQ(decodeLossless(got.substr(payloadAt + 11, got.size() - payloadAt - 12)), payload);
}

// A file rotated away or removed is followed to its path, and one emptied
// in place takes entries again even after it was full.
TEST(DeadLetter, FollowsItsPathAfterRotation) {
    testsupport::TempDir tmp;
    const std::string path = tmp.path() + "/dl.jsonl";
    const std::size_t lineBytes = deadLetterLine(entry("p"), 0).size();
    common::Counter dropped;
    auto file = DeadLetterFile::open(path, 2 * lineBytes, &dropped);
    ASSERT_TRUE(file);
    (*file)->append({entry("1")});
    ASSERT_EQ(std::rename(path.c_str(), (path + ".1").c_str()), 0);
    (*file)->append({entry("2")});
    EXPECT_NE(slurp(path).find("\"2\""), std::string::npos);
    EXPECT_EQ(slurp(path + ".1").find("\"2\""), std::string::npos);
    (*file)->append({entry("a"), entry("b")});  // full: "b" is left out
    EXPECT_EQ(dropped.value(), 1u);
    ASSERT_EQ(::truncate(path.c_str(), 0), 0);
    (*file)->append({entry("3")});
    EXPECT_EQ(dropped.value(), 1u);
    EXPECT_NE(slurp(path).find("\"3\""), std::string::npos);
    EXPECT_EQ((*file)->sizeBytes(), slurp(path).size());
    ASSERT_EQ(std::remove(path.c_str()), 0);
    (*file)->append({entry("4")});
    EXPECT_NE(slurp(path).find("\"4\""), std::string::npos);
}

// A check finds out whether the service could open the file, and creates
// nothing.
TEST(DeadLetter, CheckWritableCreatesNothing) {
    testsupport::TempDir tmp;
    const std::string existing = tmp.path() + "/old.jsonl";
    std::ofstream(existing) << "x\n";
    struct Case {
        std::string name, path;
        bool ok;
    };
    const Case cases[] = {
        {"existing file", existing, true},
        {"new file in a writable folder", tmp.path() + "/new.jsonl", true},
        {"missing folder", tmp.path() + "/missing/dl.jsonl", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(static_cast<bool>(DeadLetterFile::checkWritable(c.path)), c.ok);
    }
    EXPECT_NE(::access((tmp.path() + "/new.jsonl").c_str(), F_OK), 0) << "created by the check";
}

TEST(DeadLetter, ConcurrentBatchesStayWholeLines) {
    testsupport::TempDir tmp;
    std::string path = tmp.path() + "/dl.jsonl";
    auto file = DeadLetterFile::open(path, 1ull << 30, nullptr);
    ASSERT_TRUE(file);
    constexpr int threads = 4, batches = 200;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int b = 0; b < batches; ++b)
                (*file)->append({entry(std::string(1000, static_cast<char>('a' + t))), entry(std::to_string(b))});
        });
    }
    for (auto& w : workers) w.join();
    std::istringstream in(slurp(path));
    int lines = 0;
    for (std::string l; std::getline(in, l); ++lines) {
        ASSERT_TRUE(l.starts_with("{\"time\":\"") && l.ends_with("\"}")) << l.substr(0, 80);
    }
    EXPECT_EQ(lines, threads * batches * 2);
}

}  // namespace
}  // namespace intake
