// STUN decoding: one datagram on an agent socket through every reader of received messages.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "sivex/ice/stun.hpp"

namespace sivex::ice {

// HMAC-SHA1 is wolfCrypt's, outside what is fuzzed here; a MAC of zeros stands in, so that
// inputs can also pass the integrity check.
bool hmac_sha1(std::span<const std::byte>, std::span<const std::byte>, std::array<std::byte, 20>& mac) {
    mac.fill(std::byte{0});
    return true;
}

}  // namespace sivex::ice

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sivex::ice;
    const Bytes datagram = std::as_bytes(std::span(data, size));
    (void)is_stun(datagram);
    (void)verify_integrity(datagram, key_bytes("password"));
    const auto message = parse_stun(datagram);
    if (!message) return 0;
    for (std::uint16_t type : {kAttrUsername, kAttrMessageIntegrity, kAttrXorMappedAddress, kAttrPriority,
                               kAttrUseCandidate, kAttrFingerprint, kAttrIceControlled, kAttrIceControlling}) {
        const auto value = find_attribute(*message, type);
        if (value && type == kAttrXorMappedAddress) (void)read_xor_mapped_address(*value, message->transaction_id);
    }
    return 0;
}
