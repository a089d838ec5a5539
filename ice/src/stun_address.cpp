// XOR-MAPPED-ADDRESS: the reflexive address, obfuscated with the cookie and transaction id.
#include "sivex/ice/stun.hpp"

namespace sivex::ice {

namespace {

// Cookie bytes then the transaction id: the IPv6 mask; IPv4 uses its first four.
std::array<std::byte, 16> xor_mask(const TransactionId& id) {
    std::array<std::byte, 16> mask{std::byte{0x21}, std::byte{0x12}, std::byte{0xA4}, std::byte{0x42}};
    std::copy(id.begin(), id.end(), mask.begin() + 4);
    return mask;
}

}  // namespace

// Layout: a zero byte, family 1 for IPv4 or 2 for IPv6, the port XORed with the mask's first two
// bytes, then the address XORed with the mask, 8 bytes for IPv4 and 20 for IPv6 in all.
std::vector<std::byte> xor_mapped_address(const udp::endpoint& address, const TransactionId& id) {
    // The mask depends on the transaction id, so reading must use the id of the message the value
    // came in.
    auto mask = xor_mask(id);
    std::vector<std::byte> v;
    v.reserve(20);
    v.push_back(std::byte{0});
    v.push_back(std::byte(address.address().is_v4() ? 1 : 2));
    // For port 5000 (0x1388) the wire value is 0x1388 ^ 0x2112 = 0x329A; reading XORs again to get
    // 5000 back.
    std::uint16_t port = address.port() ^ 0x2112;
    v.push_back(std::byte(port >> 8));
    v.push_back(std::byte(port & 0xFF));
    auto append = [&](const auto& raw) {
        for (std::size_t i = 0; i < raw.size(); ++i) v.push_back(std::byte(raw[i]) ^ mask[i]);
    };
    if (address.address().is_v4())
        append(address.address().to_v4().to_bytes());
    else
        append(address.address().to_v6().to_bytes());
    return v;
}

std::optional<udp::endpoint> read_xor_mapped_address(Bytes value, const TransactionId& id) {
    // Eight bytes cover the IPv4 form; the first byte is not checked.
    if (value.size() < 8) return std::nullopt;
    auto mask = xor_mask(id);
    auto port = std::uint16_t(((std::to_integer<unsigned>(value[2]) << 8) |
                               std::to_integer<unsigned>(value[3])) ^ 0x2112);
    auto family = std::to_integer<unsigned>(value[1]);
    if (family == 1) {
        boost::asio::ip::address_v4::bytes_type raw;
        for (std::size_t i = 0; i < 4; ++i) raw[i] = std::to_integer<unsigned char>(value[4 + i] ^ mask[i]);
        return udp::endpoint(boost::asio::ip::address_v4(raw), port);
    }
    // IPv6 needs the full 20 bytes; any other family is rejected.
    if (family == 2 && value.size() >= 20) {
        boost::asio::ip::address_v6::bytes_type raw;
        for (std::size_t i = 0; i < 16; ++i) raw[i] = std::to_integer<unsigned char>(value[4 + i] ^ mask[i]);
        return udp::endpoint(boost::asio::ip::address_v6(raw), port);
    }
    return std::nullopt;
}

}  // namespace sivex::ice
