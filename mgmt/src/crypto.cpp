// Sealed boxes on libsodium: explicit X25519 + HSalsa20 so every secret intermediate is wiped.
#include "sivex/mgmt/crypto.hpp"

#include <cstring>
#include <sodium.h>

namespace sivex::mgmt {

// The fallback return covers a value outside the enumerators, which reads as a decrypt failure.
std::string_view to_string(CryptoError e) {
    switch (e) {
    case CryptoError::Encrypt: return "encrypt failed";
    case CryptoError::Decrypt: return "decrypt failed";
    case CryptoError::Short: return "ciphertext too short";
    }
    return "decrypt failed";
}

std::string_view debug_name(CryptoError e) {
    switch (e) {
    case CryptoError::Encrypt: return "Encrypt";
    case CryptoError::Decrypt: return "Decrypt";
    case CryptoError::Short: return "Short";
    }
    // As in to_string, an out-of-range value is named "Decrypt".
    return "Decrypt";
}

// Every crypto failure becomes an error of kind "mgmt.crypto" with the text above.
Error to_error(CryptoError e) { return Error(std::string(to_string(e)), "mgmt.crypto"); }

// Wiping on destruction clears the derived key on every return path of seal_into and open_box.
BoxKey::~BoxKey() { sodium_memzero(bytes.data(), bytes.size()); }

// Derives the box key by hand: X25519 of the clamped own private key with the peer's public key,
// then HSalsa20 over a zero 16-byte input, giving a key for the _afternm box calls. The scalar
// copy and the shared point are wiped before returning on either path.
std::expected<void, CryptoError> box_key(const WgKey& own_private, const WgKey& other_public, BoxKey& out) {
    // Clamping works on a copy, so the caller's key stays untouched: the low 3 bits are cleared,
    // the top bit cleared and bit 254 set.
    std::array<std::uint8_t, 32> clamped = own_private.bytes;
    clamped[0] &= 248;
    clamped[31] &= 127;
    clamped[31] |= 64;
    std::array<std::uint8_t, 32> shared{};
    // crypto_scalarmult refuses a result of all zeros (low-order peer key).
    int rc = crypto_scalarmult(shared.data(), clamped.data(), other_public.bytes.data());
    sodium_memzero(clamped.data(), clamped.size());
    // Reported as Encrypt here; open_box turns any failure of this call into Decrypt.
    if (rc != 0) {
        sodium_memzero(shared.data(), shared.size());
        return std::unexpected(CryptoError::Encrypt);
    }
    static const std::uint8_t zero_input[16] = {};
    crypto_core_hsalsa20(out.bytes.data(), zero_input, shared.data(), nullptr);
    sodium_memzero(shared.data(), shared.size());
    return {};
}

namespace {

// Output layout: nonce, then the tag, then the ciphertext, kBoxOverhead + plaintext size bytes in
// all; e.g. a 10-byte plaintext gives kBoxOverhead + 10 bytes.
std::expected<std::string, CryptoError> seal_into(const WgKey& own_private, const WgKey& other_public,
                                                  const std::uint8_t* nonce, std::string_view plaintext) {
    BoxKey key;
    if (!box_key(own_private, other_public, key)) return std::unexpected(CryptoError::Encrypt);
    std::string out(kBoxOverhead + plaintext.size(), '\0');
    auto* buf = reinterpret_cast<std::uint8_t*>(out.data());
    std::memcpy(buf, nonce, kNonceLen);
    std::memcpy(buf + kBoxOverhead, plaintext.data(), plaintext.size());
    // In place: the ciphertext overwrites the plaintext, the tag lands in front of it.
    if (crypto_box_easy_afternm(buf + kNonceLen, buf + kBoxOverhead, plaintext.size(), buf, key.bytes.data()) != 0)
        return std::unexpected(CryptoError::Encrypt);
    return out;
}

}  // namespace

// Each seal draws a fresh nonce, so sealing the same plaintext twice gives different bytes.
std::expected<std::string, CryptoError> seal_box(const WgKey& own_private, const WgKey& other_public,
                                                 std::string_view plaintext) {
    std::uint8_t nonce[kNonceLen];
    // Aborts the process when the random source fails: no seal goes on without a drawn nonce.
    random_bytes(nonce, sizeof nonce);
    return seal_into(own_private, other_public, nonce, plaintext);
}

// Same layout as seal_box with the nonce given, so tests can compare against fixed bytes.
std::expected<std::string, CryptoError> seal_box_with_nonce_for_test(
    const WgKey& own_private, const WgKey& other_public, std::span<const std::uint8_t, kNonceLen> nonce,
    std::string_view plaintext) {
    return seal_into(own_private, other_public, nonce.data(), plaintext);
}

// Takes the seal_into layout and returns the plaintext alone.
std::expected<std::string, CryptoError> open_box(const WgKey& own_private, const WgKey& other_public,
                                                 std::string_view sealed) {
    // Input shorter than the nonce is Short; input that holds the nonce but not a whole tag is
    // Decrypt, reported after key derivation.
    if (sealed.size() < kNonceLen) return std::unexpected(CryptoError::Short);
    BoxKey key;
    if (!box_key(own_private, other_public, key)) return std::unexpected(CryptoError::Decrypt);
    if (sealed.size() < kBoxOverhead) return std::unexpected(CryptoError::Decrypt);
    // Everything after the nonce, tag plus ciphertext, is copied and decrypted in place, the
    // plaintext landing at the start of the buffer.
    std::string out(sealed.substr(kNonceLen));
    auto* buf = reinterpret_cast<std::uint8_t*>(out.data());
    const auto* nonce = reinterpret_cast<const std::uint8_t*>(sealed.data());
    // Checks the tag in constant time before decrypting; in place into the working buffer.
    if (crypto_box_open_easy_afternm(buf, buf, out.size(), nonce, key.bytes.data()) != 0)
        return std::unexpected(CryptoError::Decrypt);
    // Drops the tag's worth of leftover bytes at the end; e.g. kTagLen + 10 bytes after the nonce
    // leave 10 bytes of plaintext.
    out.resize(out.size() - kTagLen);
    return out;
}

Result<management::EncryptedMessage> encrypt_message(const WgKey& server_key, const KeyPair& own,
                                                     std::string_view plaintext) {
    auto body = seal_box(own.private_key, server_key, plaintext);
    if (!body) return fail(to_error(body.error()));
    management::EncryptedMessage env;
    // The envelope carries this machine's public key in base64, the sealed body and version 1.
    env.set_wg_pub_key(key_to_base64(own.public_key));
    env.set_body(std::move(*body));
    env.set_version(1);
    return env;
}

// The server key is the other party in both directions, so the same derived key opens replies that
// encrypt_message's key sealed.
Result<std::string> decrypt_message(const WgKey& server_key, const KeyPair& own, std::string_view sealed) {
    auto plain = open_box(own.private_key, server_key, sealed);
    if (!plain) return fail(to_error(plain.error()));
    return std::move(*plain);
}

}  // namespace sivex::mgmt
