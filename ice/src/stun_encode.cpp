// Writing STUN messages: header, attributes, MESSAGE-INTEGRITY and FINGERPRINT.
#include "sivex/ice/stun.hpp"

#include <stdexcept>

#include <sodium.h>
#include <zlib.h>

#include "hmac_sha1.hpp"

namespace sivex::ice {

namespace {

constexpr std::uint32_t kFingerprintXor = 0x5354554E;

void put16(std::vector<std::byte>& b, std::uint16_t v) {
    b.push_back(std::byte(v >> 8));
    b.push_back(std::byte(v & 0xFF));
}

void put32(std::vector<std::byte>& b, std::uint32_t v) {
    put16(b, std::uint16_t(v >> 16));
    put16(b, std::uint16_t(v & 0xFFFF));
}

const unsigned char* uchars(const std::byte* p) { return reinterpret_cast<const unsigned char*>(p); }

}  // namespace

TransactionId new_transaction_id() {
    TransactionId id;
    randombytes_buf(id.data(), id.size());
    return id;
}

StunMessage new_binding_request() {
    return StunMessage{.type = kBindingRequest, .transaction_id = new_transaction_id(), .attributes = {}};
}

// The length field holds the unpadded size; zero padding then brings the buffer to a four-byte
// boundary, which is also the attribute boundary since the header is 20 bytes.
void write_attribute(std::vector<std::byte>& buffer, std::uint16_t type, Bytes value) {
    put16(buffer, type);
    put16(buffer, std::uint16_t(value.size()));
    buffer.insert(buffer.end(), value.begin(), value.end());
    while (buffer.size() % 4 != 0) buffer.push_back(std::byte{0});
}

void set_stun_length(std::vector<std::byte>& buffer, std::uint16_t value) {
    buffer[2] = std::byte(value >> 8);
    buffer[3] = std::byte(value & 0xFF);
}

// The length is written as zero and fixed by finish_stun; reserving 64 bytes only when capacity is
// smaller leaves a reused buffer's larger capacity alone.
void begin_stun(std::vector<std::byte>& buffer, std::uint16_t type, const TransactionId& id) {
    buffer.clear();
    if (buffer.capacity() < 64) buffer.reserve(64);
    put16(buffer, type);
    put16(buffer, 0);
    put32(buffer, kMagicCookie);
    buffer.insert(buffer.end(), id.begin(), id.end());
}

void finish_stun(std::vector<std::byte>& buffer, std::optional<Bytes> key) {
    if (key) {
        // The length is first set as if the message ended after MESSAGE-INTEGRITY's 24 bytes, the
        // same value verify_integrity rebuilds before computing the MAC.
        set_stun_length(buffer, std::uint16_t(buffer.size() - kHeaderSize + 24));
        std::array<std::byte, 20> mac;
        // Failure throws rather than sending the message without integrity.
        if (!hmac_sha1(*key, buffer, mac))
            throw std::runtime_error("STUN MESSAGE-INTEGRITY: HMAC-SHA1 failed");
        write_attribute(buffer, kAttrMessageIntegrity, mac);
    }
    // The length then also counts FINGERPRINT's 8 bytes, because the CRC covers the header with
    // its final length.
    set_stun_length(buffer, std::uint16_t(buffer.size() - kHeaderSize + 8));
    auto crc = std::uint32_t(crc32(0L, uchars(buffer.data()), uInt(buffer.size()))) ^ kFingerprintXor;
    put16(buffer, kAttrFingerprint);
    put16(buffer, 4);
    put32(buffer, crc);
}

// Builds a whole message into a new buffer, for callers holding a StunMessage rather than writing
// in place.
std::vector<std::byte> encode_stun(const StunMessage& message, std::optional<Bytes> key) {
    std::vector<std::byte> buffer;
    begin_stun(buffer, message.type, message.transaction_id);
    for (const auto& a : message.attributes) write_attribute(buffer, a.type, a.value);
    finish_stun(buffer, key);
    return buffer;
}

}  // namespace sivex::ice
