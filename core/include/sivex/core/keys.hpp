// WireGuard keys (X25519, 32 bytes), their base64 text form and key pairs.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "sivex/core/error.hpp"

namespace sivex {

struct WgKey {
    std::array<std::uint8_t, 32> bytes{};

    friend bool operator==(const WgKey&, const WgKey&) = default;
    friend auto operator<=>(const WgKey&, const WgKey&) = default;
};

struct KeyPair {
    WgKey private_key;  // exactly as drawn or stored (not clamped)
    WgKey public_key;

    ~KeyPair();
    KeyPair() = default;
    KeyPair(const KeyPair&) = default;
    KeyPair& operator=(const KeyPair&) = default;
};

// The one parser of key text: trims white space, strict base64, 32 bytes.
// Fails with the CoreError InvalidKey texts ("invalid key: base64: ...", "invalid key: expected 32 bytes").
Result<WgKey> key_from_base64(std::string_view text);
// The bare description under "invalid key: " (for readers that embed it in their own errors).
Result<WgKey> key_from_base64_detail(std::string_view text, std::string* detail);
std::string key_to_base64(const WgKey& key);

// X25519 public key of a private key (clamping a wiped working copy).
WgKey derive_public_key(const WgKey& private_key);
KeyPair generate_keypair();
KeyPair keypair_from_private(const WgKey& private_key);

// Fills with bytes from the operating system's random source; aborts when it fails,
// because no caller may go on with a key that was not filled from it.
void random_bytes(void* out, std::size_t len);

// Overwrites a secret in memory in a way the optimiser keeps.
void wipe(void* data, std::size_t len);

}  // namespace sivex
