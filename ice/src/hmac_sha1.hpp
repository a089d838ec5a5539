// HMAC-SHA1 for STUN's MESSAGE-INTEGRITY, so the crypto library stays behind one function.
#pragma once

#include <array>
#include <cstddef>
#include <span>

namespace sivex::ice {

// Returns false only if the crypto library refuses (it never does for a valid key and buffer);
// the caller then treats the MAC as absent, never as computed.
bool hmac_sha1(std::span<const std::byte> key, std::span<const std::byte> data,
               std::array<std::byte, 20>& mac);

}  // namespace sivex::ice
