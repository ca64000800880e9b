// A raw loopback TCP client for HTTP tests: sends exact bytes and reads
// exact replies, so tests see what a peer sees (status line, headers,
// framing, connection closes).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct RawResponse {
    std::string statusLine;
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string raw;  // the reply's bytes as received
    // The value of the first header named `name` (case-insensitive), if any.
    std::optional<std::string> header(const std::string& name) const;
};

class RawConnection {
public:
    // Connects to 127.0.0.1:port (or ::1 when `v6`). Throws on failure.
    explicit RawConnection(int port, bool v6 = false);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    // Sends all bytes; false when the peer has closed or reset.
    bool send(const std::string& bytes);
    void shutdownWrite();
    // Reads one reply (Content-Length or chunked framing, or to EOF when
    // neither is given). nullopt when nothing complete arrives in time.
    std::optional<RawResponse> readResponse(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // True when the peer closes the connection within `timeout` (any bytes
    // that arrive first are kept in `pending`).
    bool waitClosed(std::chrono::milliseconds timeout);
    std::string pending;

private:
    bool fill(std::chrono::steady_clock::time_point deadline);  // false on EOF/timeout
    int fd_ = -1;
    bool eof_ = false;
};

// One request on a fresh connection; the reply or nullopt.
std::optional<RawResponse> httpExchange(int port, const std::string& request);

// A POST request with a Content-Length body.
std::string postRequest(const std::string& path, const std::string& body, const std::string& method = "POST");

}  // namespace testsupport
