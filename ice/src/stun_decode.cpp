// Reading received STUN datagrams in place: demultiplexing, parsing, integrity.
#include "sivex/ice/stun.hpp"

#include <algorithm>
#include <vector>

#include <sodium.h>

#include "hmac_sha1.hpp"

namespace sivex::ice {

namespace {

// Big-endian read with no bounds check; every caller checks the size first.
std::uint16_t get16(Bytes b, std::size_t at) {
    return std::uint16_t((std::to_integer<unsigned>(b[at]) << 8) | std::to_integer<unsigned>(b[at + 1]));
}

constexpr std::array<std::byte, 4> kCookieBytes{std::byte{0x21}, std::byte{0x12}, std::byte{0xA4},
                                                std::byte{0x42}};

// Reads bytes 4 to 7, so the datagram must hold at least eight bytes.
bool has_cookie(Bytes d) { return std::equal(kCookieBytes.begin(), kCookieBytes.end(), d.begin() + 4); }

// Rounds up to a multiple of four: 5 becomes 8, 8 stays 8.
std::size_t padded(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

}  // namespace

bool is_stun(Bytes datagram) {
    // A first byte below 0x40 means the top two bits are clear, which together with the cookie
    // separates STUN from data arriving on the same socket.
    return datagram.size() >= kHeaderSize && std::to_integer<unsigned>(datagram[0]) < 0x40 &&
           has_cookie(datagram);
}

std::optional<StunView> parse_stun(Bytes datagram) {
    if (datagram.size() < kHeaderSize) return std::nullopt;
    std::size_t length = get16(datagram, 2);
    // Bytes past the header's length are ignored; the view points into the datagram and is valid
    // only while it is.
    if (length + kHeaderSize > datagram.size()) return std::nullopt;
    StunView view;
    view.type = get16(datagram, 0);
    std::copy_n(datagram.begin() + 8, 12, view.transaction_id.begin());
    view.attributes = datagram.subspan(kHeaderSize, length);
    return view;
}

std::optional<Bytes> find_attribute(const StunView& message, std::uint16_t type) {
    Bytes rest = message.attributes;
    while (rest.size() >= 4) {
        std::uint16_t t = get16(rest, 0);
        std::size_t len = get16(rest, 2);
        // A truncated attribute ends the search; the min lets the last attribute omit its padding.
        if (4 + len > rest.size()) break;
        if (t == type) return rest.subspan(4, len);
        rest = rest.subspan(std::min(rest.size(), 4 + padded(len)));
    }
    return std::nullopt;
}

std::optional<Bytes> find_attribute(const StunMessage& message, std::uint16_t type) {
    for (const auto& a : message.attributes)
        if (a.type == type) return Bytes(a.value);
    return std::nullopt;
}

bool verify_integrity(Bytes datagram, Bytes key) {
    if (datagram.size() < kHeaderSize) return false;
    std::size_t at = kHeaderSize;
    for (;;) {
        if (datagram.size() < at + 4) return false;
        // Attributes before MESSAGE-INTEGRITY are skipped by their padded lengths; only the first
        // integrity attribute is checked.
        if (get16(datagram, at) == kAttrMessageIntegrity) break;
        at += 4 + padded(get16(datagram, at + 2));
    }
    if (datagram.size() < at + 24) return false;
    // The MAC covers the bytes before the attribute, with the length field saying
    // the message ends right after MESSAGE-INTEGRITY.
    std::array<std::byte, 2048> stack;
    std::vector<std::byte> heap;
    std::byte* copy = stack.data();
    // Up to 2048 bytes are copied to the stack; a longer prefix falls back to the heap.
    if (at > stack.size()) {
        heap.resize(at);
        copy = heap.data();
    }
    std::copy_n(datagram.begin(), at, copy);
    // With a 20-byte header and MESSAGE-INTEGRITY at offset 56, the length becomes 56 - 20 + 24 =
    // 60: the attributes before it plus its own 24 bytes.
    std::uint16_t length = std::uint16_t(at - kHeaderSize + 24);
    copy[2] = std::byte(length >> 8);
    copy[3] = std::byte(length & 0xFF);

    std::array<std::byte, 20> mac;
    if (!hmac_sha1(key, std::span<const std::byte>(copy, at), mac)) return false;
    // sodium_memcmp takes the same time wherever the bytes differ.
    return sodium_memcmp(mac.data(), datagram.data() + at + 4, mac.size()) == 0;
}

}  // namespace sivex::ice
