// ICE credentials from libsodium's random source, which aborts rather than return weak bytes.
#include "sivex/signal/credentials.hpp"

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "sivex/core/keys.hpp"

namespace sivex::signal {
namespace {
// 62 characters, so a byte mod 62 selects an index from 0 to 61.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kMaxLength = 48;
}  // namespace

std::string random_alphanumeric(std::size_t n) {
    // The check must come before filling the fixed 48-byte buffer, because a larger n would write
    // past its end.
    if (n > kMaxLength) throw std::invalid_argument("random_alphanumeric: at most 48 characters");
    // Zeroed, but only the first n bytes are filled and read. For n = 16, that is bytes[0] through
    // bytes[15].
    std::array<std::uint8_t, kMaxLength> bytes{};
    random_bytes(bytes.data(), n);
    std::string out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out += kAlphabet[bytes[i] % kAlphabet.size()];
    return out;
}

IceCredentials new_ice_credentials() {
    IceCredentials c;
    // ufrag is drawn first, then pwd, as the header states.
    c.ufrag = random_alphanumeric(16);
    c.pwd = random_alphanumeric(32);
    return c;
}

}  // namespace sivex::signal
