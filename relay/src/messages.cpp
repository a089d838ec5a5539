// Relay message bytes: the peer id hash, the auth token and the message layouts.
#include "sivex/relay/messages.hpp"

#include <cstring>

#include <fmt/format.h>
#include <sodium.h>

#include "sivex/core/utf8.hpp"

namespace sivex::relay {

RelayPeerId hash_peer_id(std::string_view key_text) {
    // The id is the four bytes 's','h','a','-' followed by the SHA-256 of the key text, so it is
    // at least 36 bytes long.
    RelayPeerId id{'s', 'h', 'a', '-'};
    crypto_hash_sha256(id.data() + 4, reinterpret_cast<const unsigned char*>(key_text.data()), key_text.size());
    return id;
}

std::size_t RelayPeerIdHash::operator()(const RelayPeerId& id) const noexcept {
    std::size_t h;
    // Skips the fixed 4-byte prefix, which is the same in every id, and takes the first digest
    // bytes as the hash.
    std::memcpy(&h, id.data() + 4, sizeof h);  // digest bytes are already uniform
    return h;
}

std::vector<std::uint8_t> auth_token(std::string_view token_payload, std::string_view token_signature) {
    // The token is a 0x01 byte, then the decoded signature, then the payload as it is. The base64
    // text length is at least its decoded length, so the buffer is large enough.
    std::vector<std::uint8_t> token(1 + token_signature.size() + token_payload.size());
    token[0] = 0x01;
    std::size_t decoded = 0;
    // No end pointer: libsodium then rejects the whole text instead of stopping at a bad character.
    if (sodium_base642bin(token.data() + 1, token_signature.size(), token_signature.data(), token_signature.size(),
                          nullptr, &decoded, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        decoded = 0;
    // A signature that fails to decode leaves decoded at 0, so the payload follows the 0x01 byte
    // directly.
    std::memcpy(token.data() + 1 + decoded, token_payload.data(), token_payload.size());
    // Trims to the real length. For example, an 88-character signature decoding to 64 bytes plus a
    // 10-byte payload gives 99 bytes allocated and 75 kept.
    token.resize(1 + decoded + token_payload.size());
    return token;
}

std::vector<std::uint8_t> encode_auth(const RelayPeerId& own_id, std::span<const std::uint8_t> token) {
    // Six fixed bytes: the protocol version, the Auth type and four constant bytes. The own id and
    // the token follow.
    static constexpr std::uint8_t kHead[] = {kProtocolVersion, static_cast<std::uint8_t>(MsgType::Auth), 0x21, 0x12,
                                             0xA4, 0x42};
    std::vector<std::uint8_t> out(sizeof kHead + own_id.size() + token.size());
    std::memcpy(out.data(), kHead, sizeof kHead);
    std::memcpy(out.data() + sizeof kHead, own_id.data(), own_id.size());
    if (!token.empty()) std::memcpy(out.data() + sizeof kHead + own_id.size(), token.data(), token.size());
    return out;
}

std::array<std::uint8_t, kTransportHeaderSize> transport_header(const RelayPeerId& peer) {
    // The version and type take the first two bytes, and the peer id is copied from offset 2.
    std::array<std::uint8_t, kTransportHeaderSize> h{kProtocolVersion, static_cast<std::uint8_t>(MsgType::Transport)};
    std::memcpy(h.data() + 2, peer.data(), peer.size());
    return h;
}

std::vector<std::uint8_t> encode_transport(const RelayPeerId& peer, std::span<const std::uint8_t> datagram) {
    auto h = transport_header(peer);
    // Builds a copy with the header in front. The proxy uplink instead writes the same header
    // ahead of its receive buffer.
    std::vector<std::uint8_t> out(h.size() + datagram.size());
    std::memcpy(out.data(), h.data(), h.size());
    if (!datagram.empty()) std::memcpy(out.data() + h.size(), datagram.data(), datagram.size());
    return out;
}

RelayMessage decode_relay_message(std::span<const std::uint8_t> m) {
    RelayMessage out;
    // Input that is too short, has another protocol version or has an unknown type returns a
    // default-constructed message.
    if (m.size() < 2 || m[0] != kProtocolVersion) return out;
    switch (static_cast<MsgType>(m[1])) {
        case MsgType::Transport:
            if (m.size() < kTransportHeaderSize) {
                out.kind = RelayMessage::Kind::TransportTooShort;
                return out;
            }
            out.kind = RelayMessage::Kind::Transport;
            std::memcpy(out.inbound.src.data(), m.data() + 2, out.inbound.src.size());
            // The payload span points into m, so m must outlive the returned message.
            out.inbound.payload = m.subspan(kTransportHeaderSize);
            return out;
        case MsgType::HealthCheck: out.kind = RelayMessage::Kind::HealthCheck; return out;
        case MsgType::Close: out.kind = RelayMessage::Kind::Close; return out;
        default: return out;
    }
}

AuthReply auth_reply_step(std::uint8_t op, std::span<const std::uint8_t> payload) {
    using Kind = AuthReply::Kind;
    // A ping gives Pong and a close gives Failed. Any other non-binary opcode returns a default
    // AuthReply.
    if (op == opcode::kPing) return {Kind::Pong, {}};
    if (op == opcode::kClose) return {Kind::Failed, "relay sent WebSocket Close"};
    if (op != opcode::kBinary) return {};
    if (payload.size() < 2 || payload[0] != kProtocolVersion)
        return {Kind::Failed, fmt::format("bad relay header: {}", header_bytes_text(payload))};
    if (payload[1] != static_cast<std::uint8_t>(MsgType::AuthResponse))
        return {Kind::Failed, fmt::format("unexpected relay message type {} before auth response", payload[1])};
    // The reply text is everything after the two header bytes, passed through lossy_utf8.
    std::string_view text(reinterpret_cast<const char*>(payload.data() + 2), payload.size() - 2);
    return {Kind::Done, lossy_utf8(text)};
}

std::string header_bytes_text(std::span<const std::uint8_t> m) {
    std::string out = "[";
    // Shows at most the first four bytes as two-digit hex. For example, bytes 0x01 and 0x02 give
    // "[01, 02]".
    for (std::size_t i = 0; i < m.size() && i < 4; ++i) out += fmt::format("{}{:02x}", i ? ", " : "", m[i]);
    return out + "]";
}

}  // namespace sivex::relay
