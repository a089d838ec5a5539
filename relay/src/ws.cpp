// WebSocket upgrade and frames, byte for byte as the relay expects them.
#include "sivex/relay/ws.hpp"

#include <cstring>

#include <fmt/format.h>
#include <sodium.h>

#include "sivex/core/keys.hpp"
#include "sivex/core/utf8.hpp"

namespace sivex::relay {

// Builds the request as fixed text with only the path, host and key filled in. The key is meant to
// come from new_ws_key.
std::string upgrade_request(std::string_view path, std::string_view host, std::string_view ws_key) {
    return fmt::format(
        "GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {}\r\n"
        "Sec-WebSocket-Version: 13\r\nUser-Agent: Go-http-client/1.1\r\n\r\n",
        path, host, ws_key);
}

// Sixteen random bytes encode to 24 base64 characters ending in "==". The buffer size includes the
// terminating NUL, so it converts straight to a std::string.
std::string new_ws_key() {
    std::uint8_t raw[16];
    random_bytes(raw, sizeof raw);
    char out[sodium_base64_ENCODED_LEN(16, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(out, sizeof out, raw, sizeof raw, sodium_base64_VARIANT_ORIGINAL);
    return out;
}

// Until the blank line arrives, the step keeps its default kind, which the tests see as NeedMore.
// It fails only once more than kMaxUpgradeResponse bytes are held without one.
UpgradeStep upgrade_step(std::string_view received) {
    UpgradeStep step;
    std::size_t blank = received.find("\r\n\r\n");
    if (blank == std::string_view::npos) {
        if (received.size() > kMaxUpgradeResponse) {
            step.kind = UpgradeStep::Kind::Failed;
            step.error = "ws handshake response too large";
        }
        return step;
    }
    std::string_view head = received.substr(0, blank + 4);
    // Only the exact "HTTP/1.1 101" prefix is accepted, so "HTTP/1.0 101" fails. The error keeps
    // just the status line, made valid UTF-8 and passed through safe_text.
    if (!head.starts_with("HTTP/1.1 101")) {
        step.kind = UpgradeStep::Kind::Failed;
        std::string text = lossy_utf8(head);
        step.error = fmt::format("ws upgrade failed: {}", safe_text(text.substr(0, text.find("\r\n"))));
        return step;
    }
    step.kind = UpgradeStep::Kind::Done;
    // Bytes after the blank line already belong to the frame stream, so the caller resumes parsing
    // there rather than discarding them.
    step.body_start = blank + 4;
    return step;
}

// The header is 2 bytes up to 125, 4 bytes with a 16-bit length, or 10 bytes with a 64-bit length,
// plus 4 mask bytes. For example, 1538 gives 1538 + 4 + 4 = 1546.
std::size_t client_frame_size(std::size_t n) { return n + 4 + (n <= 125 ? 2 : n <= 0xFFFF ? 4 : 10); }

// The out span must already hold client_frame_size(payload.size()) bytes; nothing here checks
// that.
std::size_t encode_client_frame(std::span<std::uint8_t> out, std::uint8_t opcode, std::span<const std::uint8_t> payload,
                                std::array<std::uint8_t, 4> mask) {
    std::size_t n = payload.size();
    std::size_t i = 0;
    // FIN is always set, so each message goes out as a single unfragmented frame.
    out[i++] = 0x80 | opcode;
    if (n <= 125) {
        // The 0x80 bit marks the frame as masked. 0xFE and 0xFF below are that bit plus the length
        // codes 126 and 127.
        out[i++] = 0x80 | static_cast<std::uint8_t>(n);
    } else if (n <= 0xFFFF) {
        out[i++] = 0xFE;
        out[i++] = static_cast<std::uint8_t>(n >> 8);
        out[i++] = static_cast<std::uint8_t>(n);
    } else {
        out[i++] = 0xFF;
        // Writes the length as eight big-endian bytes.
        for (int s = 56; s >= 0; s -= 8) out[i++] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(n) >> s);
    }
    std::memcpy(out.data() + i, mask.data(), 4);
    i += 4;
    std::uint8_t* dst = out.data() + i;
    const std::uint8_t* src = payload.data();
    // Eight bytes at a time: the mask repeats every four, so two copies of it make one word.
    std::uint64_t wide;
    std::uint8_t twice[8] = {mask[0], mask[1], mask[2], mask[3], mask[0], mask[1], mask[2], mask[3]};
    std::memcpy(&wide, twice, 8);
    std::size_t k = 0;
    // The index advances by 8, a multiple of the mask's period of 4, so the tail loop stays in
    // phase through mask[k & 3].
    for (; k + 8 <= n; k += 8) {
        std::uint64_t w;
        std::memcpy(&w, src + k, 8);
        w ^= wide;
        std::memcpy(dst + k, &w, 8);
    }
    for (; k < n; ++k) dst[k] = src[k] ^ mask[k & 3];
    return i + n;
}

std::vector<std::uint8_t> encode_client_frame(std::uint8_t opcode, std::span<const std::uint8_t> payload,
                                              std::array<std::uint8_t, 4> mask) {
    std::vector<std::uint8_t> out(client_frame_size(payload.size()));
    encode_client_frame(out, opcode, payload, mask);
    return out;
}

// Reports NeedMore until the length bytes and any mask bytes are present; it never looks at the
// payload. On TooLarge, payload_len is already filled in.
HeaderStatus parse_frame_header(std::span<const std::uint8_t> buf, FrameHeader& out, std::size_t max_payload) {
    if (buf.size() < 2) return HeaderStatus::NeedMore;
    // Only the low nibble is kept, so FIN and the reserved bits are ignored.
    out.opcode = buf[0] & 0x0F;
    out.masked = (buf[1] & 0x80) != 0;
    std::uint64_t len = buf[1] & 0x7F;
    std::size_t pos = 2;
    // The length code 126 means a 16-bit extended length and 127 a 64-bit one, both big-endian.
    std::size_t ext = len == 126 ? 2 : len == 127 ? 8 : 0;
    if (buf.size() < pos + ext) return HeaderStatus::NeedMore;
    if (ext) {
        len = 0;
        for (std::size_t k = 0; k < ext; ++k) len = (len << 8) | buf[pos + k];
        pos += ext;
    }
    out.payload_len = len;
    // Checked before the mask is even read: nothing is sized from an announced length over the cap.
    if (len > max_payload) return HeaderStatus::TooLarge;
    if (out.masked) {
        if (buf.size() < pos + 4) return HeaderStatus::NeedMore;
        std::memcpy(out.mask.data(), buf.data() + pos, 4);
        pos += 4;
    }
    out.header_len = pos;
    return HeaderStatus::Complete;
}

void apply_mask(std::span<std::uint8_t> data, std::array<std::uint8_t, 4> mask) {
    for (std::size_t k = 0; k < data.size(); ++k) data[k] ^= mask[k & 3];
}

// Refills the whole pool with one random_bytes call only when fewer than four unused bytes remain,
// so most calls are just a four-byte copy.
std::array<std::uint8_t, 4> MaskSource::next() {
    if (used_ + 4 > pool_.size()) {
        random_bytes(pool_.data(), pool_.size());
        used_ = 0;
    }
    std::array<std::uint8_t, 4> m;
    std::memcpy(m.data(), pool_.data() + used_, 4);
    used_ += 4;
    return m;
}

}  // namespace sivex::relay
