// Binding the service's UDP socket and formatting sender addresses. The
// socket is made with plain system calls so that every failing step can be
// named in the error text, then handed to Asio.
#include "net/udp_socket.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

#include "common/text.hpp"

namespace net {

namespace {

namespace ip = boost::asio::ip;

// The system's reason in lower case, the way network error texts read
// ("bind: address already in use").
std::string reasonText(int err) { return common::lowerInitial(std::system_category().message(err)); }

common::Error listenError(std::int64_t port, std::string_view step, int err) {
    std::string message = "listen udp 0.0.0.0:" + std::to_string(port) + ": ";
    message.append(step);
    message.append(": ");
    message.append(reasonText(err));
    return common::makeError(std::move(message));
}

// Bursts must be absorbed by the kernel while the receive loop is busy; when
// the limit for unprivileged sockets (net.core.rmem_max) is lower than asked,
// a privileged process may go past it. Failing both leaves the default.
void enlargeReceiveBuffer(int fd, int bytes) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    int granted = 0;
    socklen_t len = sizeof granted;
    // Linux reports twice the value set (room for its bookkeeping).
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &len) == 0 && granted / 2 >= bytes) return;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes);
}

struct OpenedSocket {
    int fd = -1;
    bool ipv6 = false;
};

// An IPv6 socket taking IPv4 too (IPV6_V6ONLY off), or an IPv4 socket where
// the system has no IPv6 or cannot map IPv4 onto it.
common::Result<OpenedSocket> openDualStack(std::int64_t port) {
    int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        int off = 0;
        if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0) return OpenedSocket{fd, true};
        ::close(fd);
    } else if (errno != EAFNOSUPPORT && errno != EPROTONOSUPPORT) {
        return listenError(port, "socket", errno);
    }
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return listenError(port, "socket", errno);
    return OpenedSocket{fd, false};
}

void appendDecimal(std::string& out, unsigned value) {
    char digits[10];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

void appendIpv4(std::string& out, const ip::address_v4::bytes_type& b) {
    for (std::size_t i = 0; i < 4; ++i) {
        if (i) out.push_back('.');
        appendDecimal(out, b[i]);
    }
}

}  // namespace

common::Result<ip::udp::socket> bindUdp(const boost::asio::any_io_executor& executor, std::int64_t port,
                                        int receiveBufferBytes) {
    if (port < 0 || port > 65535) {
        return common::makeError("listen udp 0.0.0.0:" + std::to_string(port) + ": address " + std::to_string(port) +
                                 ": invalid port");
    }
    auto opened = openDualStack(port);
    if (!opened) return opened.error();
    int fd = opened->fd;
    enlargeReceiveBuffer(fd, receiveBufferBytes);

    int rc;
    if (opened->ipv6) {
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_addr = in6addr_any;
        addr.sin6_port = htons(static_cast<std::uint16_t>(port));
        rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } else {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    }
    if (rc != 0) {
        int err = errno;
        ::close(fd);
        return listenError(port, "bind", err);
    }

    ip::udp::socket socket(executor);
    boost::system::error_code ec;
    socket.assign(opened->ipv6 ? ip::udp::v6() : ip::udp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return listenError(port, "register", ec.value());
    }
    // Tells Asio the descriptor is non-blocking, so a synchronous receive on
    // an empty queue reports would_block instead of waiting.
    socket.non_blocking(true, ec);
    if (ec) return listenError(port, "register", ec.value());
    return socket;
}

int receiveBufferSize(ip::udp::socket& socket) {
    boost::asio::socket_base::receive_buffer_size option;
    boost::system::error_code ec;
    socket.get_option(option, ec);
    return ec ? 0 : option.value();
}

std::string ipv6Text(const ip::address_v6::bytes_type& bytes) {
    std::array<unsigned, 8> groups{};
    for (std::size_t i = 0; i < 8; ++i) groups[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];

    // The first longest run of at least two zero groups becomes "::".
    std::size_t bestStart = 8, bestLen = 1;
    for (std::size_t i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && groups[j] == 0) ++j;
        if (j - i > bestLen) {
            bestStart = i;
            bestLen = j - i;
        }
        i = j;
    }

    std::string out;
    out.reserve(39);
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == bestStart) {
            out.append("::");
            i += bestLen - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') out.push_back(':');
        char hex[4];
        auto end = std::to_chars(hex, hex + sizeof hex, groups[i], 16).ptr;
        out.append(hex, end);
    }
    return out;
}

std::string endpointText(const ip::udp::endpoint& endpoint) {
    const ip::address address = endpoint.address();
    std::string out;
    out.reserve(64);
    if (address.is_v4()) {
        appendIpv4(out, address.to_v4().to_bytes());
    } else {
        const ip::address_v6 v6 = address.to_v6();
        if (v6.is_v4_mapped()) {
            appendIpv4(out, ip::make_address_v4(ip::v4_mapped, v6).to_bytes());
        } else {
            out.push_back('[');
            out.append(ipv6Text(v6.to_bytes()));
            if (unsigned long scope = v6.scope_id(); scope != 0) {
                out.push_back('%');
                char name[IF_NAMESIZE];
                if (::if_indextoname(static_cast<unsigned>(scope), name) != nullptr) {
                    out.append(name);
                } else {
                    appendDecimal(out, static_cast<unsigned>(scope));
                }
            }
            out.push_back(']');
        }
    }
    out.push_back(':');
    appendDecimal(out, endpoint.port());
    return out;
}

}  // namespace net
