// Parsing and matching the source allow-list. Entries are normalised once
// (IPv4-mapped IPv6 blocks become IPv4 blocks), so a match is a prefix
// comparison of the peer's bytes against each block.
#include "net/source_allow_list.hpp"

#include <algorithm>
#include <cstring>

#include "common/text.hpp"

namespace net {

namespace {

bool prefixMatches(const unsigned char* a, const unsigned char* b, unsigned bits) {
    const unsigned whole = bits / 8, rest = bits % 8;
    if (std::memcmp(a, b, whole) != 0) return false;
    if (rest == 0) return true;
    const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

common::Result<SourceAllowList> SourceAllowList::parse(std::string_view text) {
    SourceAllowList list;
    std::size_t position = 0;
    for (const std::string_view entry : common::commaList(text)) {
        const std::string where = "entrada " + std::to_string(++position);
        if (entry.empty()) return common::makeError(where + " vacía");
        const std::string quoted = where + " \"" + std::string(entry) + "\"";

        const std::size_t slash = entry.find('/');
        const std::string addressText(entry.substr(0, slash));
        boost::system::error_code ec;
        auto address = boost::asio::ip::make_address(addressText, ec);
        // A zone ("%eth0") names an interface, not a source.
        if (ec || addressText.find('%') != std::string::npos)
            return common::makeError(quoted + ": no es una dirección IP ni un bloque CIDR");

        Block block;
        unsigned maxPrefix = address.is_v4() ? 32 : 128;
        block.prefix = maxPrefix;
        if (slash != std::string_view::npos) {
            const std::string_view digits = entry.substr(slash + 1);
            const auto prefix = digits.size() > 3 ? std::nullopt : common::decimalNumber(digits, 999);
            if (!prefix) return common::makeError(quoted + ": el prefijo debe ser un número");
            if (*prefix > maxPrefix)
                return common::makeError(quoted + ": el prefijo pasa de " + std::to_string(maxPrefix));
            block.prefix = static_cast<unsigned>(*prefix);
        }
        if (address.is_v4()) {
            block.v4 = true;
            auto bytes = address.to_v4().to_bytes();
            std::copy(bytes.begin(), bytes.end(), block.bytes.begin());
        } else {
            auto v6 = address.to_v6();
            auto bytes = v6.to_bytes();
            if (v6.is_v4_mapped() && block.prefix >= 96) {
                block.v4 = true;
                block.prefix -= 96;
                std::copy(bytes.begin() + 12, bytes.end(), block.bytes.begin());
            } else {
                std::copy(bytes.begin(), bytes.end(), block.bytes.begin());
            }
        }
        list.blocks_.push_back(block);
    }
    return list;
}

bool SourceAllowList::allows(const boost::asio::ip::address& peer) const {
    std::array<unsigned char, 16> bytes{};
    bool v4 = peer.is_v4();
    if (v4) {
        auto b = peer.to_v4().to_bytes();
        std::copy(b.begin(), b.end(), bytes.begin());
    } else {
        auto v6 = peer.to_v6();
        auto b = v6.to_bytes();
        if (v6.is_v4_mapped()) {
            v4 = true;
            std::copy(b.begin() + 12, b.end(), bytes.begin());
        } else {
            std::copy(b.begin(), b.end(), bytes.begin());
        }
    }
    // An IPv4 peer also lies inside IPv6 blocks that hold its mapped form
    // (::ffff:a.b.c.d): "::/0" means every peer, as it does on a dual-stack
    // socket, not every IPv6 peer but none of IPv4.
    std::array<unsigned char, 16> mapped{};
    if (v4) {
        mapped[10] = mapped[11] = 0xFF;
        std::copy(bytes.begin(), bytes.begin() + 4, mapped.begin() + 12);
    }
    for (const Block& block : blocks_) {
        if (block.v4 == v4 && prefixMatches(block.bytes.data(), bytes.data(), block.prefix)) return true;
        if (v4 && !block.v4 && prefixMatches(block.bytes.data(), mapped.data(), block.prefix)) return true;
    }
    return false;
}

}  // namespace net
