// Console lines (fd 1) and timestamped log lines (fd 2). Each line is built
// whole and written under one process-wide lock, so lines written by many
// threads never mix within a line, even on a pipe. No stdio or iostream
// buffering here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace common {

// Writes `text` to standard output as it stands; the caller supplies the line
// feed (formatted lines end with one).
void console(std::string_view text);

// Writes `text` and a line feed to standard output.
void consoleLine(std::string_view text);

// Writes "YYYY/MM/DD HH:MM:SS <message>" to standard error, adding a line
// feed only when the message lacks one.
void logLine(std::string_view message);

// Writes `message` as a log line and ends the process at once with status 1,
// running no clean-up (no destructors, no atexit handlers).
[[noreturn]] void fatal(std::string_view message);

// The local date and time prefix of a log line for the given epoch second.
std::string logTimestamp(long long epochSeconds);

// Writes all of `data` to `fd`, retrying on EINTR and short writes.
void writeAll(int fd, std::string_view data);

// Gathers console lines and writes them in few writes: on a busy service a
// write per line costs more than the work that made the line. A log line
// written through it first writes out what it holds, so the two streams
// keep their order on a shared pipe or file. Writes the rest when it goes.
class ConsoleBatch {
public:
    explicit ConsoleBatch(std::size_t flushAtBytes = 64 * 1024) : flushAt_(flushAtBytes) {}
    ~ConsoleBatch() { flush(); }
    ConsoleBatch(const ConsoleBatch&) = delete;
    ConsoleBatch& operator=(const ConsoleBatch&) = delete;

    void add(std::string_view text) {
        held_.append(text);
        if (held_.size() >= flushAt_) flush();
    }
    void logLine(std::string_view message) {
        flush();
        common::logLine(message);
    }
    void flush() {
        if (held_.empty()) return;
        console(held_);
        held_.clear();
    }

private:
    std::size_t flushAt_;
    std::string held_;
};

// Gathers log lines, each stamped when it is added, and writes them in few
// writes: a payload of a million records without "ident" logs a million
// lines, and a write each would cost far more than the records themselves.
// Writes the rest when it goes. Console lines written meanwhile are not
// ordered against the lines it holds.
class LogBatch {
public:
    explicit LogBatch(std::size_t flushAtBytes = 64 * 1024) : flushAt_(flushAtBytes) {}
    ~LogBatch() { flush(); }
    LogBatch(const LogBatch&) = delete;
    LogBatch& operator=(const LogBatch&) = delete;

    void add(std::string_view message);
    void flush();

private:
    std::size_t flushAt_;
    std::string held_;
    long long second_ = -1;  // of `prefix_`
    std::string prefix_;
};

}  // namespace common
