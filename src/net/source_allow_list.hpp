// Which peer addresses may reach a listener: a list of IPv4/IPv6 addresses
// and CIDR blocks. An IPv4 peer seen through an IPv6 socket (an IPv4-mapped
// address) is matched as the IPv4 address it is.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace net {

class SourceAllowList {
public:
    // Reads "10.0.0.0/8, 192.0.2.7, 2001:db8::/32": entries separated by
    // commas, blanks around them allowed. Host names, a prefix over 32 or
    // 128, an empty entry or an empty list are errors naming the entry.
    [[nodiscard]] static common::Result<SourceAllowList> parse(std::string_view text);

    bool allows(const boost::asio::ip::address& peer) const;
    std::size_t size() const { return blocks_.size(); }

private:
    struct Block {
        std::array<unsigned char, 16> bytes{};  // IPv4 in the first four
        unsigned prefix = 0;                    // bits that must match
        bool v4 = false;
    };
    std::vector<Block> blocks_;
};

}  // namespace net
