// Lines of the dead-letter file and its single writer.
#include "intake/dead_letter.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "common/output.hpp"
#include "common/text.hpp"

namespace intake {

namespace {

void appendHex4(std::string& out, unsigned v) {
    static constexpr char digits[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += digits[(v >> shift) & 0xF];
}

std::string utcTime(std::int64_t epochMillis) {
    std::time_t seconds = static_cast<std::time_t>(epochMillis / 1000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(epochMillis % 1000));
    return buf;
}

std::string systemReason(int err) { return std::generic_category().message(err); }

}  // namespace

namespace {

// Where escaped text goes: a string, or only a count of its bytes.
struct StringSink {
    std::string& out;
    void put(char c) { out += c; }
    void put(const char* p, std::size_t n) { out.append(p, n); }
    void putEscape(unsigned v) { appendHex4(out, v); }
    std::size_t size() const { return out.size(); }
};
struct CountingSink {
    std::size_t n = 0;
    void put(char) { ++n; }
    void put(const char*, std::size_t k) { n += k; }
    void putEscape(unsigned) { n += 6; }
    std::size_t size() const { return n; }
};

// Escapes bytes from `p` until `end`, or until `out` holds `room` bytes or
// more; returns where it stopped, never inside a UTF-8 sequence.
template <class Sink>
const unsigned char* escapeLosslessly(Sink& out, const unsigned char* p, const unsigned char* end, std::size_t room) {
    while (p < end && out.size() < room) {
        unsigned char c = *p;
        if (c < 0x80) {
            if (c == '"') out.put("\\\"", 2);
            else if (c == '\\')
                out.put("\\\\", 2);
            else if (c == '\n')
                out.put("\\n", 2);
            else if (c == '\r')
                out.put("\\r", 2);
            else if (c == '\t')
                out.put("\\t", 2);
            else if (c < 0x20 || c == 0x7F)
                out.putEscape(c);
            else
                out.put(static_cast<char>(c));
            ++p;
            continue;
        }
        std::size_t len = common::utf8SequenceLength(p, end);
        if (len == 0) {
            out.putEscape(0xDC00u | c);
            ++p;
            continue;
        }
        out.put(reinterpret_cast<const char*>(p), len);
        p += len;
    }
    return p;
}

const unsigned char* bytesOf(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// The length of jsonStringLosslessly(bytes), quotes included, without making it.
std::size_t losslessLength(std::string_view bytes) {
    CountingSink count;
    escapeLosslessly(count, bytesOf(bytes), bytesOf(bytes) + bytes.size(), SIZE_MAX);
    return count.n + 2;
}

// An entry's line up to its payload's text (ending in `"payload":`), or
// its whole line but the closing "}\n" when it has no payload.
std::string lineHead(const DeadLetterEntry& entry, std::int64_t epochMillis) {
    std::string line =
        "{\"time\":\"" + utcTime(epochMillis) + "\",\"transport\":" + jsonStringLosslessly(entry.transport) +
        ",\"sender\":" + jsonStringLosslessly(entry.sender) + ",\"reason\":" + jsonStringLosslessly(entry.reason);
    if (entry.record) {
        // Canonical JSON from our own writer: already a valid value.
        line += ",\"record\":";
        line += *entry.record;
    }
    if (entry.payload) line += ",\"payload\":";
    return line;
}

constexpr std::string_view lineEnd = "}\n";

// A payload whose text is larger than this is escaped and written a piece
// at a time: a body of 64 MiB that is not UTF-8 has an escaped text six
// times that size, which must not be held whole (nor twice) in memory.
constexpr std::size_t streamedPayloadBytes = 1 << 20;

// Writes all of [p, p + n); false with the system's reason on failure.
// `written` counts what reached the file.
bool writeAll(int fd, const char* p, std::size_t n, std::uint64_t& written, std::string& failure) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            failure = systemReason(w < 0 ? errno : EIO);
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
        written += static_cast<std::uint64_t>(w);
    }
    return true;
}

}  // namespace

std::string jsonStringLosslessly(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + 2);
    out += '"';
    StringSink sink{out};
    escapeLosslessly(sink, bytesOf(bytes), bytesOf(bytes) + bytes.size(), SIZE_MAX);
    out += '"';
    return out;
}

std::string deadLetterLine(const DeadLetterEntry& entry, std::int64_t epochMillis) {
    std::string line = lineHead(entry, epochMillis);
    if (entry.payload) line += jsonStringLosslessly(*entry.payload);
    line += lineEnd;
    return line;
}

common::Result<std::unique_ptr<DeadLetterFile>> DeadLetterFile::open(const std::string& path, std::uint64_t maxBytes,
                                                                     common::Counter* dropped) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (fd < 0) return common::makeError("open " + path + ": " + systemReason(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return common::makeError("stat " + path + ": " + systemReason(err));
    }
    return std::unique_ptr<DeadLetterFile>(
        new DeadLetterFile(fd, path, static_cast<std::uint64_t>(st.st_size), maxBytes, dropped));
}

DeadLetterFile::DeadLetterFile(int fd, std::string path, std::uint64_t size, std::uint64_t maxBytes,
                               common::Counter* dropped)
    : fd_(fd), path_(std::move(path)), maxBytes_(maxBytes), dropped_(dropped), size_(size) {}

DeadLetterFile::~DeadLetterFile() { ::close(fd_); }

std::uint64_t DeadLetterFile::sizeBytes() const {
    std::lock_guard lock(mutex_);
    return size_;
}

// A file moved away (rotated) or removed is followed to its path: later
// entries go to a new file there. The size is the open file's own, so a
// file emptied in place (copytruncate) takes entries again.
void DeadLetterFile::followPath() {
    struct stat atPath {
    }, open{};
    const bool same = ::stat(path_.c_str(), &atPath) == 0 && ::fstat(fd_, &open) == 0 && atPath.st_ino == open.st_ino &&
                      atPath.st_dev == open.st_dev;
    if (!same) {
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
        struct stat fresh {};
        if (fd >= 0 && ::fstat(fd, &fresh) == 0) {
            ::close(fd_);
            fd_ = fd;
            open = fresh;
        } else {
            // The path cannot be opened now: entries go on where they went.
            if (fd >= 0) ::close(fd);
            if (::fstat(fd_, &open) != 0) return;
        }
    }
    size_ = static_cast<std::uint64_t>(open.st_size);
}

void DeadLetterFile::append(const std::vector<DeadLetterEntry>& batch) {
    if (batch.empty()) return;
    const auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    std::uint64_t left = 0;
    std::string failure;
    {
        std::lock_guard lock(mutex_);
        followPath();
        std::uint64_t size = size_, written = 0;
        std::string lines;  // whole lines, gathered for one write
        auto flush = [&] {
            const bool ok = lines.empty() || writeAll(fd_, lines.data(), lines.size(), written, failure);
            lines.clear();
            return ok;
        };
        bool ok = true;
        for (const auto& entry : batch) {
            std::string head = lineHead(entry, now);
            const std::size_t payloadBytes = entry.payload ? losslessLength(*entry.payload) : 0;
            // Entries after one that does not fit are left out too, so the
            // file never holds a later entry without an earlier one. Measured
            // before it is made: an entry left out costs no memory.
            if (left > 0 || size + head.size() + payloadBytes + lineEnd.size() > maxBytes_) {
                ++left;
                continue;
            }
            size += head.size() + payloadBytes + lineEnd.size();
            if (payloadBytes <= streamedPayloadBytes) {
                lines += head;
                if (entry.payload) lines += jsonStringLosslessly(*entry.payload);
                lines += lineEnd;
                continue;
            }
            // A large payload's line goes in pieces, one after the other
            // under the lock: no other entry comes between them.
            if (!(ok = flush())) break;
            std::string piece = std::move(head);
            piece += '"';
            const unsigned char* p = bytesOf(*entry.payload);
            const unsigned char* const end = p + entry.payload->size();
            for (;;) {
                StringSink sink{piece};
                p = escapeLosslessly(sink, p, end, streamedPayloadBytes);
                if (p == end) {
                    piece += '"';
                    piece += lineEnd;
                }
                if (!(ok = writeAll(fd_, piece.data(), piece.size(), written, failure)) || p == end) break;
                piece.clear();
            }
            if (!ok) break;
        }
        if (ok) flush();
        size_ += written;
    }
    if (left > 0) {
        if (dropped_) dropped_->add(left);
        common::logLine("Archivo de rechazos lleno: " + std::to_string(left) + " entradas no escritas en " + path_);
    }
    if (!failure.empty()) common::logLine("Error escribiendo el archivo de rechazos " + path_ + ": " + failure);
}

common::Result<void> DeadLetterFile::checkWritable(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return {};
    }
    if (errno != ENOENT) return common::makeError("open " + path + ": " + systemReason(errno));
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (::access(dir.c_str(), W_OK | X_OK) != 0) return common::makeError("open " + path + ": " + systemReason(errno));
    return {};
}

}  // namespace intake
