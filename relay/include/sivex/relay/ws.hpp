// The WebSocket layer the relay needs, as pure functions: the upgrade request and reply, and the
// frame codec (client frames always final and masked; every server frame stands alone).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sivex::relay {

// Announced payload lengths above this end the connection before anything is allocated; the
// client itself never sends more than 1538 bytes.
inline constexpr std::size_t kMaxFramePayload = 64 * 1024;
// The longest header a frame can have: 2 bytes, an 8-byte length and a 4-byte mask.
inline constexpr std::size_t kMaxFrameHeader = 14;

// The exact upgrade request the relay expects.
std::string upgrade_request(std::string_view path, std::string_view host, std::string_view ws_key);
// 16 random bytes as padded base64 (24 characters).
std::string new_ws_key();

// The upgrade reply as read so far.
struct UpgradeStep {
    enum class Kind { NeedMore, Done, Failed };
    Kind kind = Kind::NeedMore;
    std::size_t body_start = 0;  // Done: where the frame stream starts in the buffer
    std::string error;           // Failed: "ws handshake response too large" or "ws upgrade failed: {}"
};
inline constexpr std::size_t kMaxUpgradeResponse = 8192;
UpgradeStep upgrade_step(std::string_view received);

// Size of the masked client frame for a payload length.
std::size_t client_frame_size(std::size_t payload_len);
// Writes header, mask and masked payload into out (at least client_frame_size bytes); returns the size.
std::size_t encode_client_frame(std::span<std::uint8_t> out, std::uint8_t opcode,
                                std::span<const std::uint8_t> payload, std::array<std::uint8_t, 4> mask);
std::vector<std::uint8_t> encode_client_frame(std::uint8_t opcode, std::span<const std::uint8_t> payload,
                                              std::array<std::uint8_t, 4> mask);

struct FrameHeader {
    std::uint8_t opcode = 0;
    std::size_t header_len = 0;
    std::uint64_t payload_len = 0;
    bool masked = false;
    std::array<std::uint8_t, 4> mask{};
};
enum class HeaderStatus { Complete, NeedMore, TooLarge };
// Reads a frame header from the start of buf; TooLarge when the announced length exceeds max_payload.
HeaderStatus parse_frame_header(std::span<const std::uint8_t> buf, FrameHeader& out,
                                std::size_t max_payload = kMaxFramePayload);
// XORs with the mask in place (masking and unmasking are the same).
void apply_mask(std::span<std::uint8_t> data, std::array<std::uint8_t, 4> mask);

// Mask keys from the operating system's random source, drawn in batches.
class MaskSource {
public:
    std::array<std::uint8_t, 4> next();

private:
    std::array<std::uint8_t, 256> pool_{};
    std::size_t used_ = sizeof(pool_);
};

}  // namespace sivex::relay
