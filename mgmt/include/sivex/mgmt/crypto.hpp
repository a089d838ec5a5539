// Sealed boxes between two WireGuard keys (NaCl crypto_box, laid out nonce | tag | ciphertext)
// and the management envelope that carries them.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "management.pb.h"
#include "sivex/core/error.hpp"
#include "sivex/core/keys.hpp"

namespace sivex::mgmt {

enum class CryptoError { Encrypt, Decrypt, Short };

// "encrypt failed", "decrypt failed", "ciphertext too short".
std::string_view to_string(CryptoError e);
// `Encrypt`, `Decrypt`, `Short`.
std::string_view debug_name(CryptoError e);
// The error value carrying a CryptoError's text; it has no cause.
Error to_error(CryptoError e);

inline constexpr std::size_t kNonceLen = 24;
inline constexpr std::size_t kTagLen = 16;
inline constexpr std::size_t kBoxOverhead = kNonceLen + kTagLen;

// Box key derivation with its secret intermediates wiped. A peer key that gives an all-zero shared
// secret (a low-order point) is refused: anything boxed with it would be readable by everyone.
struct BoxKey {
    std::array<std::uint8_t, 32> bytes{};
    ~BoxKey();
};
std::expected<void, CryptoError> box_key(const WgKey& own_private, const WgKey& other_public, BoxKey& out);

std::expected<std::string, CryptoError> seal_box(const WgKey& own_private, const WgKey& other_public,
                                                 std::string_view plaintext);
std::expected<std::string, CryptoError> open_box(const WgKey& own_private, const WgKey& other_public,
                                                 std::string_view sealed);

// Sealing with a chosen nonce, for cross-checks against other NaCl implementations only.
std::expected<std::string, CryptoError> seal_box_with_nonce_for_test(
    const WgKey& own_private, const WgKey& other_public, std::span<const std::uint8_t, kNonceLen> nonce,
    std::string_view plaintext);

// Envelope with `wg_pub_key` = own public key text, `body` = sealed plaintext, `version` = 1.
Result<management::EncryptedMessage> encrypt_message(const WgKey& server_key, const KeyPair& own,
                                                     std::string_view plaintext);
Result<std::string> decrypt_message(const WgKey& server_key, const KeyPair& own, std::string_view sealed);

}  // namespace sivex::mgmt
