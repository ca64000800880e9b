// Listen-address resolution and the accept retry policy. The port text is
// used verbatim (start-up does not check it), so every way it can be wrong
// must give the same error text a Go listener gives.
#include "net/http_listen.hpp"

#include <cerrno>
#include <algorithm>
#include <optional>

#include "common/text.hpp"

namespace net {

common::Result<unsigned short> resolveListenPort(std::string_view portText) {
    const std::string address = ":" + std::string(portText);
    auto addressError = [&](std::string_view why) {
        return common::makeError("listen tcp: address " + address + ": " + std::string(why));
    };
    // The host part is empty unless the port text itself holds a colon.
    const std::size_t colon = address.rfind(':');
    if (address.substr(0, colon).find(':') != std::string::npos) return addressError("too many colons in address");
    if (address.find('[') != std::string::npos) return addressError("unexpected '[' in address");
    if (address.find(']') != std::string::npos) return addressError("unexpected ']' in address");
    const std::string service = address.substr(colon + 1);

    // A text that is not a number names a service.
    std::optional<long long> port = common::goPortNumber(service);
    if (!port) port = common::lookupTcpService(service);
    if (!port) return common::makeError("listen tcp: lookup tcp/" + service + ": unknown port");
    if (*port < 0 || *port > 65535) return common::makeError("listen tcp: address " + service + ": invalid port");
    return static_cast<unsigned short>(*port);
}

std::string osErrorText(const boost::system::error_code& ec) { return common::lowerInitialUnlessAcronym(ec.message()); }

std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint) {
    boost::asio::ip::address a = endpoint.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        a = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
    std::string port = std::to_string(endpoint.port());
    if (a.is_v4()) return a.to_string() + ":" + port;
    return "[" + a.to_string() + "]:" + port;
}

bool isTemporaryAcceptError(const boost::system::error_code& ec) {
    if (ec.category() != boost::system::system_category()) return false;
    switch (ec.value()) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case ETIMEDOUT:
        case EINTR:
        case EAGAIN:
            return true;
        default:
            return false;
    }
}

std::chrono::milliseconds nextAcceptDelay(std::chrono::milliseconds previous) {
    using std::chrono::milliseconds;
    if (previous.count() <= 0) return milliseconds(5);
    return std::min(previous * 2, milliseconds(1000));
}

std::string durationText(std::chrono::milliseconds d) {
    long long ms = d.count();
    if (ms == 0) return "0s";
    if (ms < 1000) return std::to_string(ms) + "ms";
    std::string text = std::to_string(ms / 1000);
    if (long long frac = ms % 1000; frac != 0) {
        std::string digits = std::to_string(frac);
        digits.insert(0, 3 - digits.size(), '0');
        while (digits.back() == '0') digits.pop_back();
        text += "." + digits;
    }
    return text + "s";
}

}  // namespace net
