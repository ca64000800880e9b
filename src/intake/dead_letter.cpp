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

std::string jsonStringLosslessly(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + 2);
    out += '"';
    auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    auto* end = p + bytes.size();
    while (p < end) {
        unsigned char c = *p;
        if (c < 0x80) {
            if (c == '"') out += "\\\"";
            else if (c == '\\')
                out += "\\\\";
            else if (c == '\n')
                out += "\\n";
            else if (c == '\r')
                out += "\\r";
            else if (c == '\t')
                out += "\\t";
            else if (c < 0x20 || c == 0x7F)
                appendHex4(out, c);
            else
                out += static_cast<char>(c);
            ++p;
            continue;
        }
        std::size_t len = common::utf8SequenceLength(p, end);
        if (len == 0) {
            appendHex4(out, 0xDC00u | c);
            ++p;
            continue;
        }
        out.append(reinterpret_cast<const char*>(p), len);
        p += len;
    }
    out += '"';
    return out;
}

std::string deadLetterLine(const DeadLetterEntry& entry, std::int64_t epochMillis) {
    std::string line =
        "{\"time\":\"" + utcTime(epochMillis) + "\",\"transport\":" + jsonStringLosslessly(entry.transport) +
        ",\"sender\":" + jsonStringLosslessly(entry.sender) + ",\"reason\":" + jsonStringLosslessly(entry.reason);
    if (entry.record) {
        // Canonical JSON from our own writer: already a valid value.
        line += ",\"record\":";
        line += *entry.record;
    }
    if (entry.payload) line += ",\"payload\":" + jsonStringLosslessly(*entry.payload);
    line += "}\n";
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

void DeadLetterFile::append(const std::vector<DeadLetterEntry>& batch) {
    if (batch.empty()) return;
    const auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    std::string lines;
    std::uint64_t left = 0;
    std::string failure;
    {
        std::lock_guard lock(mutex_);
        std::uint64_t size = size_;
        for (const auto& entry : batch) {
            std::string line = deadLetterLine(entry, now);
            // Entries after one that does not fit are left out too, so the
            // file never holds a later entry without an earlier one.
            if (left > 0 || size + line.size() > maxBytes_) {
                ++left;
                continue;
            }
            size += line.size();
            lines += line;
        }
        if (!lines.empty()) {
            const char* p = lines.data();
            std::size_t n = lines.size();
            while (n > 0) {
                ssize_t w = ::write(fd_, p, n);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) {
                    failure = systemReason(w < 0 ? errno : EIO);
                    break;
                }
                p += w;
                n -= static_cast<std::size_t>(w);
            }
            size_ += lines.size() - n;
        }
    }
    if (left > 0) {
        if (dropped_) dropped_->add(left);
        common::logLine("Archivo de rechazos lleno: " + std::to_string(left) + " entradas no escritas en " + path_);
    }
    if (!failure.empty()) common::logLine("Error escribiendo el archivo de rechazos " + path_ + ": " + failure);
}

}  // namespace intake
