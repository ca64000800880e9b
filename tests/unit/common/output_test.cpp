// Console and log lines: the timestamp layout, the single-write guarantee
// under concurrency, and fatal's immediate exit without clean-up.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <regex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/output.hpp"
#include "support/service.hpp"

namespace {

// Where a child's fd 1 and fd 2 go: regular files, two pipes, or one pipe
// shared by both (a service started with 2>&1 under a supervisor).
enum class Sink { files, pipes, sharedPipe };

struct ChildResult {
    int status;
    std::string out, err;
};

std::string slurpFile(const std::string& path) {
    std::string s;
    int fd = open(path.c_str(), O_RDONLY);
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    close(fd);
    return s;
}

// Reads both pipes until the writer closes them; the child would block on a
// full pipe if they were read one after the other.
void drainPipes(int outFd, int errFd, std::string& out, std::string& err) {
    std::vector<pollfd> fds = {{outFd, POLLIN, 0}};
    if (errFd >= 0) fds.push_back({errFd, POLLIN, 0});
    // Small reads keep the pipes full, so long writes are split as they are
    // when the reader is a slow journal or container log driver.
    char buf[4096];
    while (!fds.empty()) {
        if (poll(fds.data(), fds.size(), 30000) <= 0) return;  // a hung child fails the test, not the run
        for (size_t i = 0; i < fds.size();) {
            if (fds[i].revents == 0) {
                ++i;
                continue;
            }
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (fds[i].fd == outFd ? out : err).append(buf, static_cast<size_t>(n));
                ++i;
            } else {
                close(fds[i].fd);
                fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
    }
}

// Runs `body` in a child whose fd 1 and fd 2 go to `sink`; returns the exit
// status and what each stream received (with a shared pipe, all of it is in
// `out`).
template <class F>
ChildResult runInChild(F body, Sink sink = Sink::files) {
    testsupport::TempDir tmp;
    const std::string& dir = tmp.path();
    std::string outPath = dir + "/out", errPath = dir + "/err";
    int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
    if (sink != Sink::files && pipe(outPipe) != 0) return {-1, {}, {}};
    if (sink == Sink::pipes && pipe(errPipe) != 0) return {-1, {}, {}};
    pid_t pid = fork();
    if (pid == 0) {
        if (sink == Sink::files) {
            int o = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
            int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
            dup2(o, 1);
            dup2(e, 2);
        } else {
            dup2(outPipe[1], 1);
            dup2(sink == Sink::pipes ? errPipe[1] : outPipe[1], 2);
        }
        for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]})
            if (fd >= 0) close(fd);
        body();
        _exit(0);
    }
    ChildResult r{-1, {}, {}};
    if (sink != Sink::files) {
        close(outPipe[1]);
        if (errPipe[1] >= 0) close(errPipe[1]);
        drainPipes(outPipe[0], errPipe[0], r.out, r.err);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    if (sink == Sink::files) {
        r.out = slurpFile(outPath);
        r.err = slurpFile(errPath);
    }
    return r;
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

// The same lines, written one by one or gathered in a batch.
TEST(LogLine, PrefixAndSingleLineFeed) {
    const struct {
        const char* name;
        void (*write)(const std::vector<std::string_view>&);
    } writers[] = {
        {"logLine",
         [](const std::vector<std::string_view>& lines) {
             for (auto l : lines) common::logLine(l);
         }},
        {"LogBatch",
         [](const std::vector<std::string_view>& lines) {
             common::LogBatch batch;
             for (auto l : lines) batch.add(l);
         }},
        {"LogBatch flushing at every line",
         [](const std::vector<std::string_view>& lines) {
             common::LogBatch batch(1);
             for (auto l : lines) batch.add(l);
         }},
    };
    for (const auto& w : writers) {
        SCOPED_TRACE(w.name);
        auto r = runInChild([&] { w.write({"sin salto", "con salto\n", ""}); });
        std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n)");
        std::vector<std::string> messages;
        for (std::sregex_iterator it(r.err.begin(), r.err.end(), line), end; it != end; ++it)
            messages.push_back((*it)[1]);
        EXPECT_EQ(messages, (std::vector<std::string>{"sin salto", "con salto", ""}));
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 3);
        EXPECT_EQ(r.out, "");
    }
}

// A batch holds its lines until it is flushed or goes, then writes them whole.
TEST(LogBatch, WritesWhenFlushedOrGone) {
    auto r = runInChild(
        [] {
            {
                common::LogBatch batch;
                batch.add("uno");
                batch.add("dos");
                common::console("antes\n");
                batch.flush();
                common::console("entre\n");
                batch.add("tres");
            }
            common::console("despues\n");
        },
        Sink::sharedPipe);
    std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    EXPECT_EQ(std::regex_replace(r.out, stamp, "T "), "antes\nT uno\nT dos\nentre\nT tres\ndespues\n");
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
    std::regex expected(
        R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Error al conectar con la base de datos:dial tcp: refused\n)");
    EXPECT_TRUE(std::regex_match(r.err, expected)) << r.err;
}

// Many threads writing long and short lines at once, to files and through
// pipes (where the kernel splits any write over 4 KiB and may interleave the
// pieces with other writers'): every line must come out whole.
TEST(Output, ConcurrentLinesNeverMix) {
    constexpr int threads = 8, perThread = 200;
    const struct {
        const char* name;
        Sink sink;
    } cases[] = {{"regular files", Sink::files}, {"two pipes", Sink::pipes}, {"one pipe for both", Sink::sharedPipe}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = runInChild(
            [] {
                std::vector<std::thread> ts;
                for (int t = 0; t < threads; ++t) {
                    ts.emplace_back([t] {
                        for (int i = 0; i < perThread; ++i) {
                            // 64 KiB lines, the size of the largest UDP dump, among short ones.
                            size_t len = (i % 5 == 0) ? 65536 : static_cast<size_t>(10 + i);
                            std::string body(len, static_cast<char>('a' + t));
                            common::consoleLine("T" + std::to_string(t) + " " + body);
                            common::logLine("L" + std::to_string(t) + " " + body);
                        }
                    });
                }
                for (auto& th : ts) th.join();
            },
            c.sink);
        EXPECT_EQ(r.status, 0);
        // Console lines start with "T", log lines with a timestamp then "L".
        const std::regex prefix(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
        size_t consoleLines = 0, logLines = 0;
        for (const std::string* text : {&r.out, &r.err}) {
            size_t start = 0;
            while (start < text->size()) {
                size_t end = text->find('\n', start);
                ASSERT_NE(end, std::string::npos) << "unterminated last line";
                std::string line = text->substr(start, end - start);
                start = end + 1;
                bool logged = line.size() >= 20 && std::regex_match(line.begin(), line.begin() + 20, prefix);
                if (logged) line = line.substr(20);
                ASSERT_GE(line.size(), 4u);
                ASSERT_EQ(line[0], logged ? 'L' : 'T') << line.substr(0, 40);
                size_t space = line.find(' ');
                ASSERT_NE(space, std::string::npos);
                char c = static_cast<char>('a' + std::stoi(line.substr(1, space - 1)));
                ASSERT_EQ(line.find_first_not_of(c, space + 1), std::string::npos) << "mixed line";
                ++(logged ? logLines : consoleLines);
            }
        }
        EXPECT_EQ(consoleLines, static_cast<size_t>(threads * perThread));
        EXPECT_EQ(logLines, static_cast<size_t>(threads * perThread));
    }
}

}  // namespace
