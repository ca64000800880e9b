// A UDP socket bound to a loopback address, for tests that send datagrams
// to the service and check that nothing comes back.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace testsupport {

class UdpSender {
public:
    explicit UdpSender(bool ipv6);
    ~UdpSender();
    UdpSender(const UdpSender&) = delete;
    UdpSender& operator=(const UdpSender&) = delete;

    // One datagram to loopback `servicePort` (a failed send fails the test).
    void send(std::string_view payload, int servicePort) const;
    // True when anything arrives on this socket within `wait`.
    bool receivesAnything(std::chrono::milliseconds wait) const;
    // The socket's own address as the service prints it.
    std::string origin() const;

private:
    bool ipv6_;
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace testsupport
