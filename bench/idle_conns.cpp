// Opens N kept-alive HTTP connections to a running service (one `[]` request
// each, then idle), reports the service's resident memory and the latency of
// fresh requests while they stay open. Loopback only; ends by itself.
//
//   idle_conns PORT SERVICE_PID [N=10000]
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>
#include <algorithm>

namespace {

// Returns a connected loopback socket that the caller must close, or -1 when the connect is
// refused.
int connectTo(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    // Without Nagle's delay the small request leaves at once, so the latency figures don't include
    // time spent waiting in the sender's buffer.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Sends one `[]` request and reads until the end of the reply's body.
bool exchange(int fd) {
    static const std::string req =
        "POST / HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n[]";
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the whole run.
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return false;
    std::string got;
    char buf[4096];
    while (true) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        got.append(buf, static_cast<size_t>(n));
        size_t h = got.find("\r\n\r\n");
        // A reply may arrive in pieces, so keep reading until the blank line that ends the headers
        // is in.
        if (h == std::string::npos) continue;
        size_t cl = got.find("Content-Length: ");
        if (cl == std::string::npos) return false;
        // The header name with its colon and space is 16 characters long; stoul stops at the
        // carriage return after the digits.
        size_t len = std::stoul(got.substr(cl + 16));
        // With the blank line at offset 100 and a length of 20, the reply is complete at 124
        // bytes.
        if (got.size() >= h + 4 + len) return true;
    }
}

// Resident memory in KiB from the kernel's status text, or -1 if the process or its VmRSS line
// can't be found.
long rssKiB(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s PORT SERVICE_PID [N]\n", argv[0]);
        return 2;
    }
    int port = std::atoi(argv[1]);
    int pid = std::atoi(argv[2]);
    int n = argc > 3 ? std::atoi(argv[3]) : 10000;
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    // Each idle connection holds a descriptor here, so the soft limit is raised to the hard one; N
    // beyond that still fails.
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);

    long before = rssKiB(pid);
    std::vector<int> fds;
    fds.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        int fd = connectTo(port);
        // The first failure ends the opening phase; the measurements go on with the connections
        // opened so far.
        if (fd < 0 || !exchange(fd)) {
            std::fprintf(stderr, "connection %d failed\n", i);
            break;
        }
        fds.push_back(fd);
    }
    long after = rssKiB(pid);

    std::vector<double> ms;
    for (int i = 0; i < 50; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        int fd = connectTo(port);
        bool ok = fd >= 0 && exchange(fd);
        auto t1 = std::chrono::steady_clock::now();
        // Closed after t1, so a sample covers connect, request and reply only.
        if (fd >= 0) close(fd);
        if (ok) ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("idle connections open: %zu\n", fds.size());
    std::printf("service RSS before: %.1f MiB, with idle connections: %.1f MiB\n", before / 1024.0, after / 1024.0);
    // With all 50 samples the median is index 25, the 26th smallest.
    if (!ms.empty())
        std::printf("fresh request latency: median %.2f ms, max %.2f ms (%zu requests)\n", ms[ms.size() / 2], ms.back(),
                    ms.size());
    for (int fd : fds) close(fd);
    // Opening fewer than N connections makes the exit status 1, even though the figures were
    // printed.
    return fds.size() == static_cast<size_t>(n) ? 0 : 1;
}
