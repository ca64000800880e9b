// Console and log lines: the timestamp layout, the single-write guarantee
// under concurrency, and fatal's immediate exit without clean-up.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <regex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "common/output.hpp"
#include "support/service.hpp"

namespace {

// Runs `body` in a child whose fd 1 and fd 2 go to files; returns the exit
// status and both files' contents.
struct ChildResult {
    int status;
    std::string out, err;
};

template <class F>
ChildResult runInChild(F body) {
    std::string dir = testsupport::makeTempDir();
    std::string outPath = dir + "/out", errPath = dir + "/err";
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
        int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
        dup2(o, 1);
        dup2(e, 2);
        body();
        _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    auto slurp = [](const std::string& p) {
        std::string s;
        int fd = open(p.c_str(), O_RDONLY);
        char buf[65536];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
        close(fd);
        return s;
    };
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, slurp(outPath), slurp(errPath)};
}

TEST(LogTimestamp, ZeroPaddedLocalTime) {
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(common::logTimestamp(0), "1970/01/01 00:00:00");
    EXPECT_EQ(common::logTimestamp(1741356309), "2025/03/07 14:05:09");
    setenv("TZ", "Europe/Madrid", 1);
    tzset();
    EXPECT_EQ(common::logTimestamp(1741356309), "2025/03/07 15:05:09");
    setenv("TZ", "UTC", 1);
    tzset();
}

TEST(LogLine, PrefixAndSingleLineFeed) {
    auto r = runInChild([] {
        common::logLine("sin salto");
        common::logLine("con salto\n");
        common::logLine("");
    });
    std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n)");
    std::vector<std::string> messages;
    for (std::sregex_iterator it(r.err.begin(), r.err.end(), line), end; it != end; ++it)
        messages.push_back((*it)[1]);
    EXPECT_EQ(messages, (std::vector<std::string>{"sin salto", "con salto", ""}));
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 3);
    EXPECT_EQ(r.out, "");
}

TEST(ConsoleLine, ExactBytes) {
    auto r = runInChild([] {
        common::console("Datos: 100% \r\nraw\n");
        common::consoleLine("linea");
    });
    EXPECT_EQ(r.out, "Datos: 100% \r\nraw\nlinea\n");
    EXPECT_EQ(r.err, "");
}

TEST(Fatal, WritesOneLogLineAndExitsWithoutCleanup) {
    auto r = runInChild([] {
        std::atexit([] { common::console("atexit ran\n"); });
        common::fatal("Error al conectar con la base de datos:dial tcp: refused");
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    std::regex expected(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Error al conectar con la base de datos:dial tcp: refused\n)");
    EXPECT_TRUE(std::regex_match(r.err, expected)) << r.err;
}

// Many threads writing long and short lines at once: every line must come
// out whole, on both streams.
TEST(Output, ConcurrentLinesNeverMix) {
    constexpr int threads = 8, perThread = 300;
    auto r = runInChild([] {
        std::vector<std::thread> ts;
        for (int t = 0; t < threads; ++t) {
            ts.emplace_back([t] {
                for (int i = 0; i < perThread; ++i) {
                    // Lengths up to 70 KB, well beyond the 4 KB pipe atomicity limit.
                    size_t len = (i % 7 == 0) ? 70000 : static_cast<size_t>(10 + i);
                    std::string body(len, static_cast<char>('a' + t));
                    common::consoleLine("T" + std::to_string(t) + " " + body);
                    common::logLine("L" + std::to_string(t) + " " + body);
                }
            });
        }
        for (auto& th : ts) th.join();
    });
    auto checkLines = [](const std::string& text, bool logged) {
        size_t lines = 0, start = 0;
        std::regex prefix(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            ASSERT_NE(end, std::string::npos);
            std::string line = text.substr(start, end - start);
            if (logged) {
                std::smatch m;
                ASSERT_TRUE(std::regex_search(line, m, prefix) && m.position(0) == 0);
                line = line.substr(20);
            }
            ASSERT_GE(line.size(), 4u);
            size_t space = line.find(' ');
            ASSERT_NE(space, std::string::npos);
            char c = static_cast<char>('a' + std::stoi(line.substr(1, space - 1)));
            ASSERT_EQ(line.find_first_not_of(c, space + 1), std::string::npos) << "mixed line";
            ++lines;
            start = end + 1;
        }
        EXPECT_EQ(lines, static_cast<size_t>(threads * perThread));
    };
    checkLines(r.out, false);
    checkLines(r.err, true);
}

}  // namespace
