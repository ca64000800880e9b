// Output lines. Every line goes out under one lock, held across the partial
// writes of a long line: on a pipe (a supervisor, a container) the kernel
// keeps only writes up to 4 KiB whole, and standard output and standard
// error may be the same pipe. The log prefix is recomputed only when the
// second changes, because localtime_r is the costliest step of a log line.
#include "common/output.hpp"

#include <cerrno>
#include <ctime>
#include <mutex>
#include <unistd.h>

namespace common {

void writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere left to report it
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
}

namespace {
std::mutex outputMutex;  // one for both streams, which may share a pipe
long long cachedSecond = -1;
std::string cachedPrefix;
}  // namespace

void console(std::string_view text) {
    std::lock_guard lock(outputMutex);
    writeAll(1, text);
}

void consoleLine(std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    std::lock_guard lock(outputMutex);
    writeAll(1, line);
}

std::string logTimestamp(long long epochSeconds) {
    time_t t = static_cast<time_t>(epochSeconds);
    struct tm tmv {};
    localtime_r(&t, &tmv);
    char buf[32];
    size_t n = strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tmv);
    return std::string(buf, n);
}

namespace {

void appendLogLine(std::string& out, const std::string& prefix, std::string_view message) {
    out.append(prefix);
    out.push_back(' ');
    out.append(message);
    if (out.back() != '\n') out.push_back('\n');
}

}  // namespace

void logLine(std::string_view message) {
    std::lock_guard lock(outputMutex);
    long long now = static_cast<long long>(::time(nullptr));
    if (now != cachedSecond) {
        cachedPrefix = logTimestamp(now);
        cachedSecond = now;
    }
    std::string line;
    line.reserve(cachedPrefix.size() + message.size() + 2);
    appendLogLine(line, cachedPrefix, message);
    writeAll(2, line);
}

void LogBatch::add(std::string_view message) {
    long long now = static_cast<long long>(::time(nullptr));
    if (now != second_) {
        prefix_ = logTimestamp(now);
        second_ = now;
    }
    appendLogLine(held_, prefix_, message);
    if (held_.size() >= flushAt_) flush();
}

void LogBatch::flush() {
    if (held_.empty()) return;
    {
        std::lock_guard lock(outputMutex);
        writeAll(2, held_);
    }
    held_.clear();
}

void fatal(std::string_view message) {
    logLine(message);
    ::_exit(1);
}

}  // namespace common
