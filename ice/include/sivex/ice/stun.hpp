// STUN Binding messages as ICE uses them: encoding into a reusable buffer and
// allocation-free decoding over the received bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/ip/udp.hpp>

namespace sivex::ice {

using Bytes = std::span<const std::byte>;
using TransactionId = std::array<std::byte, 12>;
using udp = boost::asio::ip::udp;

inline constexpr std::uint16_t kBindingRequest = 0x0001;
inline constexpr std::uint16_t kBindingSuccess = 0x0101;

inline constexpr std::uint16_t kAttrUsername = 0x0006;
inline constexpr std::uint16_t kAttrMessageIntegrity = 0x0008;
inline constexpr std::uint16_t kAttrXorMappedAddress = 0x0020;
inline constexpr std::uint16_t kAttrPriority = 0x0024;
inline constexpr std::uint16_t kAttrUseCandidate = 0x0025;
inline constexpr std::uint16_t kAttrFingerprint = 0x8028;
inline constexpr std::uint16_t kAttrIceControlled = 0x8029;
inline constexpr std::uint16_t kAttrIceControlling = 0x802A;

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::size_t kHeaderSize = 20;

struct StunAttribute {
    std::uint16_t type = 0;
    std::vector<std::byte> value;
};

// The owned form, for callers that build a message piece by piece.
struct StunMessage {
    std::uint16_t type = 0;
    TransactionId transaction_id{};
    std::vector<StunAttribute> attributes;
};

// Twelve bytes from the operating system's random source.
TransactionId new_transaction_id();
StunMessage new_binding_request();

// Appends one attribute (type, unpadded length, value, zero padding to 4).
void write_attribute(std::vector<std::byte>& buffer, std::uint16_t type, Bytes value);
void set_stun_length(std::vector<std::byte>& buffer, std::uint16_t value);

// Starts a message in `buffer` (cleared first, capacity kept): header with length 0.
void begin_stun(std::vector<std::byte>& buffer, std::uint16_t type, const TransactionId& id);
// Appends MESSAGE-INTEGRITY (when a key is given) and FINGERPRINT, fixing the length
// field before each so both cover what precedes them.
void finish_stun(std::vector<std::byte>& buffer, std::optional<Bytes> key);

// begin_stun + every attribute in order + finish_stun.
std::vector<std::byte> encode_stun(const StunMessage& message, std::optional<Bytes> key);

// The XOR-MAPPED-ADDRESS value for an address, obfuscated with the transaction id.
std::vector<std::byte> xor_mapped_address(const udp::endpoint& address, const TransactionId& id);
std::optional<udp::endpoint> read_xor_mapped_address(Bytes value, const TransactionId& id);

// MESSAGE-INTEGRITY over the datagram as received, compared in constant time.
// The walk is bounded by the datagram's size, not by its length field.
bool verify_integrity(Bytes datagram, Bytes key);

// Whether a datagram on an agent socket is STUN rather than application data.
bool is_stun(Bytes datagram);

// A received message that borrows the datagram: no copy, no allocation.
struct StunView {
    std::uint16_t type = 0;
    TransactionId transaction_id{};
    Bytes attributes;  // bytes 20 .. 20 + length of the datagram
};

// None when shorter than a header or when the length field claims more than arrived.
std::optional<StunView> parse_stun(Bytes datagram);
// The value of the first attribute of this type. The walk stops at the first
// attribute whose value would run past the end, as the attributes after it are lost.
std::optional<Bytes> find_attribute(const StunView& message, std::uint16_t type);
std::optional<Bytes> find_attribute(const StunMessage& message, std::uint16_t type);

// Key bytes of an ICE password: its UTF-8 bytes as they are.
inline Bytes key_bytes(std::string_view password) {
    return std::as_bytes(std::span(password.data(), password.size()));
}

}  // namespace sivex::ice
