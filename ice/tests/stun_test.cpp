// STUN encoding, parsing, integrity and XOR-MAPPED-ADDRESS against fixed vectors.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sivex/ice/stun.hpp"

#include "../src/hmac_sha1.hpp"

namespace sivex::ice {
namespace {

// Each value is converted to one byte, so callers pass only values 0..255.
std::vector<std::byte> bytes(std::initializer_list<unsigned> v) {
    std::vector<std::byte> out;
    for (auto b : v) out.push_back(std::byte(b));
    return out;
}

// Reads the big-endian 16-bit field starting at `at`: bytes 0x00 0x08 give 8. It needs `at + 1`
// inside the buffer.
unsigned u16(const std::vector<std::byte>& b, std::size_t at) {
    return (std::to_integer<unsigned>(b[at]) << 8) | std::to_integer<unsigned>(b[at + 1]);
}

// The attribute types of an encoded message, in wire order.
std::vector<unsigned> attribute_types(const std::vector<std::byte>& m) {
    std::vector<unsigned> types;
    // Each attribute is a 4-byte type/length header plus its value padded to a multiple of 4. A
    // 33-byte USERNAME gives (33+3)&~3 = 36, so the walk steps 40 bytes. It stops once fewer than
    // 4 bytes remain.
    for (std::size_t at = kHeaderSize; at + 4 <= m.size();) {
        types.push_back(u16(m, at));
        at += 4 + ((u16(m, at + 2) + 3) & ~3u);
    }
    return types;
}

// A binding request shaped like an ICE connectivity check: USERNAME, a 4-byte PRIORITY, an 8-byte
// ICE-CONTROLLING value and an empty USE-CANDIDATE flag.
StunMessage peer_check(std::string_view username) {
    StunMessage m = new_binding_request();
    auto text = std::as_bytes(std::span(username.data(), username.size()));
    m.attributes.push_back({kAttrUsername, {text.begin(), text.end()}});
    m.attributes.push_back({kAttrPriority, bytes({0x7E, 0xFF, 0xFF, 0xFF})});
    m.attributes.push_back({kAttrIceControlling, bytes({1, 2, 3, 4, 5, 6, 7, 8})});
    m.attributes.push_back({kAttrUseCandidate, {}});
    return m;
}

TEST(Stun, RequestWithoutKeyIsHeaderAndFingerprint) {
    auto m = encode_stun(new_binding_request(), std::nullopt);
    // The expected 28 bytes are the 20-byte header plus FINGERPRINT (a 4-byte attribute header and
    // a 4-byte value). The length field counts only those 8 bytes after the header.
    ASSERT_EQ(m.size(), 28u);
    EXPECT_EQ(u16(m, 0), 0x0001u);
    EXPECT_EQ(u16(m, 2), 8u);
    EXPECT_EQ(attribute_types(m), std::vector<unsigned>{kAttrFingerprint});
    EXPECT_TRUE(is_stun(m));
}

TEST(Stun, PeerCheckKeepsAttributeOrderAndLength) {
    auto m = encode_stun(peer_check("abcdefghabcdefgh:ABCDEFGHABCDEFGH"), key_bytes("pwd"));
    EXPECT_EQ(attribute_types(m),
              (std::vector<unsigned>{kAttrUsername, kAttrPriority, kAttrIceControlling, kAttrUseCandidate,
                                     kAttrMessageIntegrity, kAttrFingerprint}));
    // The header's length counts every byte after the 20-byte header, including MESSAGE-INTEGRITY
    // and FINGERPRINT.
    EXPECT_EQ(u16(m, 2), m.size() - 20);
}

TEST(Stun, UsernameOf33CharactersIsPaddedWithThreeZeros) {
    auto m = encode_stun(peer_check("abcdefghabcdefgh:ABCDEFGHABCDEFGH"), std::nullopt);
    EXPECT_EQ(u16(m, 20), kAttrUsername);
    EXPECT_EQ(u16(m, 22), 33u);
    // The USERNAME value starts at 24 (header 20 plus attribute header 4) and ends at 57. Bytes
    // 57..59 are padding, so PRIORITY's type sits at 60.
    EXPECT_EQ(m[24 + 33], std::byte{0});
    EXPECT_EQ(m[24 + 34], std::byte{0});
    EXPECT_EQ(m[24 + 35], std::byte{0});
    EXPECT_EQ(u16(m, 24 + 36), kAttrPriority);
}

TEST(Stun, VerifyIntegrity) {
    auto keyed = encode_stun(peer_check("a:b"), key_bytes("secret"));
    auto unkeyed = encode_stun(peer_check("a:b"), std::nullopt);
    // Cut inside MESSAGE-INTEGRITY: its header is there, its value is not whole.
    auto mi_at = keyed.size() - 8 - 24;
    // FINGERPRINT is the last 8 bytes and MESSAGE-INTEGRITY the 24 before it (4-byte header,
    // 20-byte HMAC). Taking mi_at + 10 keeps its header and only 6 HMAC bytes.
    std::vector<std::byte> cut(keyed.begin(), keyed.begin() + mi_at + 10);
    struct Case {
        const char* what;
        // A reference, so `keyed`, `unkeyed` and `cut` must outlive the case table.
        const std::vector<std::byte>& message;
        std::string_view key;
        bool expected;
    } cases[] = {
        {"same key, fingerprint after it", keyed, "secret", true},
        {"wrong key", keyed, "Secret", false},
        {"no MESSAGE-INTEGRITY", unkeyed, "secret", false},
        {"MESSAGE-INTEGRITY cut short", cut, "secret", false},
    };
    for (const auto& c : cases) EXPECT_EQ(verify_integrity(c.message, key_bytes(c.key)), c.expected) << c.what;

    auto tampered = keyed;
    // Byte 25 lies inside the USERNAME value, which the HMAC covers. Flipping one bit there makes
    // the same key fail.
    tampered[25] ^= std::byte{1};
    EXPECT_FALSE(verify_integrity(tampered, key_bytes("secret")));
}

// The keys STUN never sends in the interop tests: none at all, and one longer than SHA-1's
// block, which HMAC must hash first (RFC 2202's sixth case).
TEST(Stun, HmacSha1EdgeKeys) {
    struct Case {
        const char* what;
        std::string key;
        std::string data;
        const char* mac_hex;
    } cases[] = {
        {"empty key", "", "abc", "9b4a918f398d74d3e367970aba3cbe54e4d2b5d9"},
        {"20-byte key", std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"80-byte key", std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
    };
    for (const auto& c : cases) {
        std::array<std::byte, 20> mac{};
        ASSERT_TRUE(hmac_sha1(std::as_bytes(std::span(c.key)), std::as_bytes(std::span(c.data)), mac)) << c.what;
        std::string hex;
        // Each MAC byte becomes two lower-case hex digits, giving 40 characters for the 20-byte
        // MAC.
        for (auto b : mac) hex += fmt::format("{:02x}", std::to_integer<unsigned>(b));
        EXPECT_EQ(hex, c.mac_hex) << c.what;
    }
}

TEST(Stun, DemultiplexingAndParsing) {
    auto request = encode_stun(new_binding_request(), std::nullopt);
    std::vector<std::byte> data(request.begin(), request.begin() + 20);
    // A STUN message has the top two bits of its first byte clear. 0x80 sets one, so the packet is
    // demultiplexed as non-STUN even with the cookie in place.
    data[0] = std::byte{0x80};  // cookie present, first byte says data
    EXPECT_FALSE(is_stun(data));

    auto longer = request;
    longer[3] = std::byte{12};  // claims 4 bytes more than arrived
    EXPECT_FALSE(parse_stun(longer).has_value());

    auto parsed = parse_stun(request);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->type, kBindingRequest);
    EXPECT_TRUE(find_attribute(*parsed, kAttrFingerprint));
    EXPECT_FALSE(find_attribute(*parsed, kAttrUseCandidate));
}

TEST(Stun, AttributeRunningPastTheEndEndsTheWalk) {
    std::vector<std::byte> m;
    begin_stun(m, kBindingSuccess, TransactionId{});
    write_attribute(m, kAttrPriority, bytes({1, 2, 3, 4}));
    auto bad_at = m.size();
    write_attribute(m, 0x0099, bytes({0}));
    write_attribute(m, kAttrUseCandidate, {});
    // After the 0x0099 header only 7 bytes follow: 3 bytes of padding and the 4-byte
    // USE-CANDIDATE. A claimed 40 bytes therefore runs past the end.
    m[bad_at + 3] = std::byte{40};  // the 0x0099 value now claims 40 bytes
    // The header length is rewritten to match the buffer, so only the bad attribute is
    // inconsistent. Parsing then keeps PRIORITY and drops everything from 0x0099 on.
    set_stun_length(m, std::uint16_t(m.size() - 20));
    auto parsed = parse_stun(m);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(find_attribute(*parsed, kAttrPriority));
    EXPECT_FALSE(find_attribute(*parsed, kAttrUseCandidate));
}

TEST(Stun, XorMappedAddress) {
    TransactionId id;
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = std::byte(0xA0 + i);
    auto v4 = udp::endpoint(boost::asio::ip::make_address("192.0.2.1"), 3478);
    EXPECT_EQ(xor_mapped_address(v4, id), bytes({0x00, 0x01, 0x2C, 0x84, 0xE1, 0x12, 0xA6, 0x43}));
    EXPECT_EQ(read_xor_mapped_address(xor_mapped_address(v4, id), id), v4);

    auto v6 = udp::endpoint(boost::asio::ip::make_address("2001:db8::7"), 40000);
    auto value = xor_mapped_address(v6, id);
    // The IPv6 value is 4 bytes of reserved/family/port plus a 16-byte address, which is XORed
    // with the cookie and the transaction id.
    EXPECT_EQ(value.size(), 20u);
    EXPECT_EQ(read_xor_mapped_address(value, id), v6);
    value.resize(19);
    EXPECT_FALSE(read_xor_mapped_address(value, id));
    // Family 3 is neither 1 (IPv4) nor 2 (IPv6), so reading fails.
    EXPECT_FALSE(read_xor_mapped_address(bytes({0, 3, 0, 0, 0, 0, 0, 0}), id));
}

}  // namespace
}  // namespace sivex::ice
