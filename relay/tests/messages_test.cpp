// Golden bytes of every relay message both ways, the auth token and the auth wait's decisions.
#include "sivex/relay/messages.hpp"

#include <gtest/gtest.h>

#include "bytes.hpp"

namespace sivex::relay {
namespace {

using test::bytes;
using test::hex;
using test::unhex;

// A peer key in text form. The tests hash this text itself.
constexpr std::string_view kKey = "YWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXoxMjM0NTY=";
// The 36-byte relay id expected for kKey, written as four bytes and then thirty-two; unhex skips
// the space between them.
constexpr std::string_view kKeyId = "7368612d dc9b5db8c9b009b33f42c4aa31b9862fabd53f56920632a4fe1f28a933570008";

TEST(RelayMessages, PeerIdHashesTheKeyText) {
    EXPECT_EQ(hex(hash_peer_id(kKey)), hex(unhex(kKeyId)));
}

// The expected token is 0x01, then the decoded signature, then the payload. A signature that is
// not canonical, is unpadded, or has a bad character decodes to nothing, leaving 01 plus the
// payload.
TEST(RelayMessages, AuthTokenDecodesOnlyCanonicalPaddedBase64) {
    struct Case {
        std::string_view signature, payload, token_hex;
    } cases[] = {
        {"QUJD", "pl", "01 414243 706c"},
        {"QQ==", "", "01 41"},
        {"", "pl", "01 706c"},
        {"QR==", "pl", "01 706c"},  // not canonical
        {"QQ", "pl", "01 706c"},    // padding missing
        {"QQ=", "pl", "01 706c"},
        {"QU*D", "pl", "01 706c"},  // a bad character anywhere empties the decoded part
    };
    // The signature is printed on failure so the failing case can be identified.
    for (const auto& c : cases) EXPECT_EQ(hex(auth_token(c.payload, c.signature)), hex(unhex(c.token_hex))) << c.signature;
}

TEST(RelayMessages, OutgoingMessageBytes) {
    RelayPeerId id = hash_peer_id(kKey);
    auto token = auth_token("pl", "QUJD");
    // The auth message is the two-byte 01 06 header, four fixed bytes, the 36-byte id and then the
    // token. That makes 2 + 4 + 36 = 42 bytes before the token.
    EXPECT_EQ(hex(encode_auth(id, token)), hex(unhex(fmt::format("0106 2112a442 {} 01414243706c", kKeyId))));
    EXPECT_EQ(encode_auth(id, token).size(), 42 + token.size());
    std::vector<std::uint8_t> datagram(1500, 0xAB);
    // A transport message is the 01 03 header, the 36-byte id and the datagram: 2 + 36 + 1500 =
    // 1538.
    auto transport = encode_transport(id, datagram);
    EXPECT_EQ(transport.size(), 1538u);
    EXPECT_EQ(hex(std::span(transport).first(38)), hex(unhex(fmt::format("0103 {}", kKeyId))));
    EXPECT_EQ(hex(kHealthCheck), "0105");
}

TEST(RelayMessages, IncomingMessages) {
    auto id = unhex(kKeyId);
    auto transport = unhex(fmt::format("0103 {} 68656c6c6f", kKeyId));
    RelayMessage m = decode_relay_message(transport);
    ASSERT_EQ(m.kind, RelayMessage::Kind::Transport);
    EXPECT_EQ(hex(m.inbound.src), hex(id));
    EXPECT_EQ(hex(m.inbound.payload), "68656c6c6f");

    // A message of exactly the 38-byte header carries an empty datagram. Dropping one byte makes
    // it TransportTooShort.
    auto exact = unhex(fmt::format("0103 {}", kKeyId));  // 38 bytes: an empty datagram
    m = decode_relay_message(exact);
    ASSERT_EQ(m.kind, RelayMessage::Kind::Transport);
    EXPECT_TRUE(m.inbound.payload.empty());
    exact.pop_back();  // 37 bytes
    EXPECT_EQ(decode_relay_message(exact).kind, RelayMessage::Kind::TransportTooShort);

    EXPECT_EQ(decode_relay_message(unhex("0105")).kind, RelayMessage::Kind::HealthCheck);
    // A close message is recognised whatever bytes follow its header.
    EXPECT_EQ(decode_relay_message(unhex("0104 ffff")).kind, RelayMessage::Kind::Close);
    // Messages shorter than two bytes, with a first byte other than 0x01, or with a type not
    // handled here, come back Ignored rather than failing.
    for (auto ignored : {"", "01", "0203", "0107 61", "0109"})
        EXPECT_EQ(decode_relay_message(unhex(ignored)).kind, RelayMessage::Kind::Ignored) << ignored;
}

// Under RFC 6455 opcodes, a ping (9) asks for a Pong and a pong (10) is waited past, as are text
// (1) and continuation (0) frames. A Close (8) fails.
TEST(RelayMessages, AuthWaitDecisions) {
    using Kind = AuthReply::Kind;
    struct Case {
        std::uint8_t opcode;
        std::string_view payload_hex;
        Kind kind;
        std::string_view text;
    } cases[] = {
        {9, "6869", Kind::Pong, ""},
        {10, "", Kind::Wait, ""},
        {1, "0107", Kind::Wait, ""},
        {0, "0107", Kind::Wait, ""},
        {8, "03e8", Kind::Failed, "relay sent WebSocket Close"},
        {2, "0107 72656c61792e74657374 3a343433", Kind::Done, "relay.test:443"},
        {2, "0107", Kind::Done, ""},
        {2, "0107 ff61", Kind::Done, "\xEF\xBF\xBD" "a"},
        {2, "0105", Kind::Failed, "unexpected relay message type 5 before auth response"},
        {2, "0103 00", Kind::Failed, "unexpected relay message type 3 before auth response"},
        {2, "0205", Kind::Failed, "bad relay header: [02, 05]"},
        {2, "02070a0b0c", Kind::Failed, "bad relay header: [02, 07, 0a, 0b]"},
        {2, "01", Kind::Failed, "bad relay header: [01]"},
        {2, "", Kind::Failed, "bad relay header: []"},
    };
    for (const auto& c : cases) {
        AuthReply r = auth_reply_step(c.opcode, unhex(c.payload_hex));
        EXPECT_EQ(r.kind, c.kind) << c.payload_hex;
        EXPECT_EQ(r.text, c.text) << c.payload_hex;
    }
}

}  // namespace
}  // namespace sivex::relay
