// Raw HTTP test client on plain sockets with poll-based deadlines.
#include "support/raw_http.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

std::optional<std::string> RawResponse::header(const std::string& name) const {
    for (auto& [k, v] : headers)
        if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    return std::nullopt;
}

RawConnection::RawConnection(int port, bool v6) {
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    int rc;
    if (v6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) {
        ::close(fd_);
        throw std::runtime_error("connect failed: " + std::to_string(errno));
    }
}

RawConnection::~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        // The peer may already have closed; MSG_NOSIGNAL turns that into an error return instead
        // of a SIGPIPE that would end the test process.
        ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // The kernel may accept only part of the buffer, so the next pass continues from the first
        // unsent byte.
        off += static_cast<size_t>(n);
    }
    return true;
}

// Only the sending side closes: the peer sees end of input while its reply can still be read here.
void RawConnection::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

// Waits for one batch of bytes and appends it to pending. Callers loop on it with one fixed
// deadline, so many small arrivals cannot stretch the total wait.
bool RawConnection::fill(std::chrono::steady_clock::time_point deadline) {
    if (eof_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // A receive error such as a reset counts as end of stream too. The flag is sticky, so later
    // calls return at once.
    if (n <= 0) {
        eof_ = true;
        return false;
    }
    pending.append(buf, static_cast<size_t>(n));
    return true;
}

// Parses from the front of pending and erases only what the finished reply used, so bytes of a
// following reply stay for the next call. Returning nullopt leaves pending as received, and a
// later call starts again from the status line.
std::optional<RawResponse> RawConnection::readResponse(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t headerEnd;
    while ((headerEnd = pending.find("\r\n\r\n")) == std::string::npos)
        if (!fill(deadline)) return std::nullopt;
    RawResponse r;
    std::string head = pending.substr(0, headerEnd);
    size_t lineEnd = head.find("\r\n");
    r.statusLine = head.substr(0, lineEnd);
    // In "HTTP/1.1 200 OK" the code sits at offsets 9 to 11, hence the minimum length of 12. A
    // shorter line leaves status at 0.
    if (r.statusLine.size() >= 12) r.status = std::stoi(r.statusLine.substr(9, 3));
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        // head stops before the blank line's CRLFs, so the last header has no terminator of its
        // own and runs to the end of head.
        if (e == std::string::npos) e = head.size();
        std::string line = head.substr(pos, e - pos);
        size_t colon = line.find(':');
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        r.headers.emplace_back(line.substr(0, colon), value);
        pos = e + 2;
    }
    size_t bodyStart = headerEnd + 4;
    // The final reply to the same request follows on this connection, and another readResponse
    // call fetches it.
    if (r.status == 100) {  // interim reply: no body
        r.raw = pending.substr(0, bodyStart);
        pending.erase(0, bodyStart);
        return r;
    }
    if (auto cl = r.header("Content-Length")) {
        size_t len = std::stoul(*cl);
        while (pending.size() < bodyStart + len)
            if (!fill(deadline)) return std::nullopt;
        r.body = pending.substr(bodyStart, len);
        r.raw = pending.substr(0, bodyStart + len);
        pending.erase(0, bodyStart + len);
    } else if (auto te = r.header("Transfer-Encoding"); te && *te == "chunked") {
        // p marks the start of the next chunk-size line. For "5\r\nhello\r\n0\r\n\r\n", the size 5
        // is read at offset 0, the data starts at 3 and p moves to 10; the zero chunk then moves p
        // to 15, the end of the reply.
        size_t p = bodyStart;
        while (true) {
            size_t e;
            while ((e = pending.find("\r\n", p)) == std::string::npos)
                if (!fill(deadline)) return std::nullopt;
            size_t len = std::stoul(pending.substr(p, e - p), nullptr, 16);
            // Waits for the chunk data plus the CRLF on either side of it, so the substr below
            // never takes a partial chunk.
            while (pending.size() < e + 2 + len + 2)
                if (!fill(deadline)) return std::nullopt;
            r.body += pending.substr(e + 2, len);
            p = e + 2 + len + 2;
            if (len == 0) break;
        }
        r.raw = pending.substr(0, p);
        pending.erase(0, p);
    } else {
        while (fill(deadline)) {
        }
        r.body = pending.substr(bodyStart);
        r.raw = pending;
        pending.clear();
    }
    return r;
}

bool RawConnection::waitClosed(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (fill(deadline)) {
    }
    return eof_;
}

// A refused connection throws from the constructor, while a failed send or an incomplete reply
// gives nullopt. The connection closes on return.
std::optional<RawResponse> httpExchange(int port, const std::string& request) {
    RawConnection c(port);
    if (!c.send(request)) return std::nullopt;
    return c.readResponse();
}

std::string postRequest(const std::string& path, const std::string& body, const std::string& method) {
    return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace testsupport
