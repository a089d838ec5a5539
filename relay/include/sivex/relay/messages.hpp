// The relay protocol's messages: peer ids, the auth token, and the bytes of every message both ways.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sivex::relay {

// "sha-" and the SHA-256 digest of a peer's base64 key text: names the peer on the relay.
using RelayPeerId = std::array<std::uint8_t, 36>;

RelayPeerId hash_peer_id(std::string_view key_text);

struct RelayPeerIdHash {
    std::size_t operator()(const RelayPeerId& id) const noexcept;
};

inline constexpr std::uint8_t kProtocolVersion = 0x01;

enum class MsgType : std::uint8_t { Transport = 3, Close = 4, HealthCheck = 5, Auth = 6, AuthResponse = 7 };

// A Transport message is this header (version, type, peer id) and the datagram.
inline constexpr std::size_t kTransportHeaderSize = 38;
// The proxies read at most this much of a datagram, so a sent Transport is at most 1538 bytes.
inline constexpr std::size_t kMaxDatagram = 1500;

// 0x01, the signature decoded from canonical padded base64 (nothing when it is not), the payload.
std::vector<std::uint8_t> auth_token(std::string_view token_payload, std::string_view token_signature);
// 01 06, the magic 21 12 A4 42, the own id, the token.
std::vector<std::uint8_t> encode_auth(const RelayPeerId& own_id, std::span<const std::uint8_t> token);
// 01 03 and the destination id.
std::array<std::uint8_t, kTransportHeaderSize> transport_header(const RelayPeerId& peer);
std::vector<std::uint8_t> encode_transport(const RelayPeerId& peer, std::span<const std::uint8_t> datagram);
inline constexpr std::array<std::uint8_t, 2> kHealthCheck{kProtocolVersion, 5};

// WebSocket opcodes the client writes or acts on.
namespace opcode {
inline constexpr std::uint8_t kBinary = 2;
inline constexpr std::uint8_t kClose = 8;
inline constexpr std::uint8_t kPing = 9;
inline constexpr std::uint8_t kPong = 10;
}  // namespace opcode

// One frame for the relay connection's writer.
struct WsFrame {
    std::uint8_t opcode = opcode::kBinary;
    std::vector<std::uint8_t> payload;
};

// A datagram the relay carried from a peer. The payload is borrowed from the connection's read
// buffer and is valid only during the call that receives it: nothing is copied on the way down.
struct RelayInbound {
    RelayPeerId src{};
    std::span<const std::uint8_t> payload;
};

// What the connection's reader does with one binary message.
struct RelayMessage {
    enum class Kind { Transport, TransportTooShort, HealthCheck, Close, Ignored };
    Kind kind = Kind::Ignored;
    RelayInbound inbound;  // Transport only
};
RelayMessage decode_relay_message(std::span<const std::uint8_t> message);

// What the wait for AuthResponse does with one frame (opcode and payload).
struct AuthReply {
    enum class Kind { Wait, Pong, Done, Failed };
    Kind kind = Kind::Wait;
    std::string text;  // Done: the relay instance address (lossy UTF-8); Failed: the error
};
AuthReply auth_reply_step(std::uint8_t opcode, std::span<const std::uint8_t> payload);

// The first at most 4 bytes as "[02, 07]", for "bad relay header: {}".
std::string header_bytes_text(std::span<const std::uint8_t> message);

}  // namespace sivex::relay
