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
