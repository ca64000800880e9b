// The dead-letter file: rows the database refused for their data and
// payloads that could not be decoded, appended as JSON lines so an operator
// can replay or inspect them. One object writes for the whole process; each
// batch of entries leaves in one write(2) on a file opened for appending
// (a line with a payload over 1 MiB of text in pieces, with nothing between
// them), so entries are in the kernel before the caller writes its log line.
// Past its size bound entries are counted, not written. A file rotated away
// or emptied is followed: entries go to the path again.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/metrics.hpp"

namespace intake {

struct DeadLetterEntry {
    std::string_view transport;  // "http" or "udp"
    std::string sender;          // the peer's address, e.g. "127.0.0.1:40000"
    std::string reason;          // the same error text as the log line
    // Exactly one of these: the record's canonical JSON (written as a JSON
    // value) or the raw payload (written as a JSON string).
    std::optional<std::string> record;
    std::optional<std::string> payload;
};

class DeadLetterFile {
public:
    // Opens (creating, mode 0640) `path` for appending. `maxBytes` bounds the
    // file's size, counting what it held before; `dropped` (may be null)
    // counts entries left out past the bound.
    [[nodiscard]] static common::Result<std::unique_ptr<DeadLetterFile>> open(const std::string& path,
                                                                              std::uint64_t maxBytes,
                                                                              common::Counter* dropped);
    // Whether open() would succeed, without creating the file (for a
    // check run by another user than the service's).
    [[nodiscard]] static common::Result<void> checkWritable(const std::string& path);
    ~DeadLetterFile();
    DeadLetterFile(const DeadLetterFile&) = delete;
    DeadLetterFile& operator=(const DeadLetterFile&) = delete;

    // Writes the batch's lines at once; any thread. The entries that do not
    // fit under the bound are counted and reported in one log line
    // ("Archivo de rechazos lleno: N entradas no escritas en <path>"); a
    // failed write is logged the same way with the system's reason.
    void append(const std::vector<DeadLetterEntry>& batch);

    std::uint64_t sizeBytes() const;

private:
    DeadLetterFile(int fd, std::string path, std::uint64_t size, std::uint64_t maxBytes, common::Counter* dropped);
    void followPath();  // with mutex_ held

    int fd_;  // guarded by mutex_ (replaced when the path is followed)
    std::string path_;
    std::uint64_t maxBytes_;
    common::Counter* dropped_;
    mutable std::mutex mutex_;
    std::uint64_t size_;
};

// One entry's line, ending in a line feed, with the time given as
// milliseconds since the epoch (written in UTC, RFC 3339).
std::string deadLetterLine(const DeadLetterEntry& entry, std::int64_t epochMillis);

// `bytes` as a JSON string literal that loses nothing: valid UTF-8 is kept
// (control characters, quote and backslash escaped), and each byte that is
// not part of valid UTF-8 becomes the escape of a lone low surrogate,
// \udc80 to \udcff for bytes 0x80 to 0xff. Valid UTF-8 never encodes a
// surrogate, so a reader maps those escapes back to the original bytes
// (Python's "surrogateescape" does exactly that).
std::string jsonStringLosslessly(std::string_view bytes);

}  // namespace intake
