// Strict base64 with the reference decoder's exact fault texts, X25519 derivation.
#include "sivex/core/keys.hpp"

#include "sivex/core/base64.hpp"
#include "sivex/core/utf8.hpp"

#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <sodium.h>

namespace sivex {
namespace {

// Indexed by a 6-bit value; only the encoder below uses it, while the decoder goes through
// base64_symbol_value.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";


std::string invalid_symbol(unsigned char b, std::size_t off) {
    // The byte is printed as a decimal number: '!' at offset 5 gives "Invalid symbol 33, offset
    // 5.".
    return fmt::format("Invalid symbol {}, offset {}.", b, off);
}

// Canonical standard base64, reproducing the reference decoder's order of checks.
bool decode_base64(std::string_view in, std::string& out, std::string& fault) {
    const std::size_t len = in.size();
    // Decoded bytes are appended to out, which is not cleared; empty input succeeds and appends
    // nothing.
    if (len == 0) return true;
    std::size_t rem = len % 4;
    // When the length leaves one symbol over, a bad last byte is reported before any earlier bad
    // byte is looked at.
    if (rem == 1 && in[len - 1] != '=' && base64_symbol_value(in[len - 1]) < 0) {
        fault = invalid_symbol(in[len - 1], len - 1);
        return false;
    }
    // The suffix is the last full group or the partial one: a length of 44 gives 40, and 43 also
    // gives 40.
    std::size_t suffix_start = rem == 0 ? len - 4 : len - rem;
    std::uint32_t acc = 0;
    for (std::size_t i = 0; i < suffix_start; ++i) {
        int v = base64_symbol_value(in[i]);
        if (v < 0) {
            fault = invalid_symbol(in[i], i);
            return false;
        }
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        // Each full group of four symbols fills 24 bits, which are written out as three bytes,
        // high byte first.
        if (i % 4 == 3) {
            out.push_back(static_cast<char>(acc >> 16));
            out.push_back(static_cast<char>(acc >> 8));
            out.push_back(static_cast<char>(acc));
            acc = 0;
        }
    }
    std::size_t symbols = 0, padding = 0;
    std::size_t first_pad = 0;
    int last_value = 0;
    unsigned char last_byte = 0;
    std::uint32_t tail = 0;
    for (std::size_t i = suffix_start; i < len; ++i) {
        unsigned char b = static_cast<unsigned char>(in[i]);
        std::size_t idx = i - suffix_start;
        if (b == '=') {
            // Padding in either of the first two places of the final group is rejected at that
            // offset.
            if (idx < 2) {
                fault = invalid_symbol(b, i);
                return false;
            }
            if (padding == 0) first_pad = i;
            ++padding;
            continue;
        }
        // Any symbol after padding has begun is reported at the first '=' of the run, not at the
        // symbol itself.
        if (padding > 0) {
            fault = invalid_symbol('=', first_pad);
            return false;
        }
        int v = base64_symbol_value(b);
        if (v < 0) {
            fault = invalid_symbol(b, i);
            return false;
        }
        tail = (tail << 6) | static_cast<std::uint32_t>(v);
        last_value = v;
        last_byte = b;
        ++symbols;
    }
    // The reported length counts symbols only, so "QUJDR" gives "Invalid input length: 5".
    if (symbols < 2) {
        fault = fmt::format("Invalid input length: {}", suffix_start + symbols);
        return false;
    }
    // Padding is required: "QUI" has three symbols and no '=', which fails here.
    if ((padding + symbols) % 4 != 0) {
        fault = "Invalid padding";
        return false;
    }
    // 2 symbols → 1 byte (4 leftover bits), 3 → 2 bytes (2 bits), 4 → 3 bytes.
    int leftover_bits = symbols == 2 ? 4 : symbols == 3 ? 2 : 0;
    // The bits unused by the last symbol must be zero: "QQ==" decodes to "A", but "QR==" fails
    // because 'R' has its low bit set.
    if (leftover_bits && (last_value & ((1 << leftover_bits) - 1)) != 0) {
        fault = fmt::format("Invalid last symbol {}, offset {}.", last_byte, suffix_start + symbols - 1);
        return false;
    }
    tail >>= leftover_bits;
    // n symbols carry n-1 whole bytes, written from tail's high end down.
    std::size_t nbytes = symbols - 1;
    for (std::size_t k = nbytes; k-- > 0;) out.push_back(static_cast<char>(tail >> (8 * k)));
    return true;
}

}  // namespace

// sodium_memzero clears memory in a way the compiler may not remove as a dead store.
void wipe(void* data, std::size_t len) { sodium_memzero(data, len); }

void random_bytes(void* out, std::size_t len) {
    // sodium_init may be called repeatedly and returns a negative value only on failure, which is
    // fatal here.
    if (sodium_init() < 0) {
        std::fputs("fatal: the random source is unavailable\n", stderr);
        std::abort();
    }
    randombytes_buf(out, len);  // aborts on failure rather than return unfilled bytes
}

Result<WgKey> key_from_base64_detail(std::string_view text, std::string* detail) {
    std::string decoded, fault;
    // detail receives the fault text without the "invalid key: " prefix that the returned Error
    // carries.
    auto report = [&](std::string d) {
        if (detail) *detail = d;
        return fail(Error("invalid key: " + d, "core.invalid_key"));
    };
    // Surrounding whitespace is trimmed, and a partial decode is wiped on every exit path.
    if (!decode_base64(trim_ws(text), decoded, fault)) {
        wipe(decoded.data(), decoded.size());
        return report("base64: " + fault);
    }
    // A key must decode to exactly 32 bytes, which means 44 characters with one '='.
    if (decoded.size() != 32) {
        wipe(decoded.data(), decoded.size());
        return report("expected 32 bytes");
    }
    WgKey key;
    std::copy(decoded.begin(), decoded.end(), key.bytes.begin());
    wipe(decoded.data(), decoded.size());
    return key;
}

Result<WgKey> key_from_base64(std::string_view text) { return key_from_base64_detail(text, nullptr); }

std::string key_to_base64(const WgKey& key) {
    std::string out;
    out.reserve(44);
    const auto& b = key.bytes;
    // Ten full groups cover bytes 0 to 29 as 40 characters; the last two bytes make three
    // characters and one '=', 44 in all.
    for (std::size_t i = 0; i < 30; i += 3) {
        std::uint32_t v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    std::uint32_t v = (b[30] << 16) | (b[31] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
    return out;
}

WgKey derive_public_key(const WgKey& private_key) {
    // Clamping works on a copy: the low three bits are cleared, bit 255 cleared and bit 254 set,
    // and the caller's key is left unclamped.
    std::array<std::uint8_t, 32> scalar = private_key.bytes;
    scalar[0] &= 248;
    scalar[31] &= 127;
    scalar[31] |= 64;
    WgKey pub;
    crypto_scalarmult_curve25519_base(pub.bytes.data(), scalar.data());
    wipe(scalar.data(), scalar.size());
    return pub;
}

// The private key is zeroed whenever a KeyPair is destroyed.
KeyPair::~KeyPair() { wipe(private_key.bytes.data(), private_key.bytes.size()); }

KeyPair keypair_from_private(const WgKey& private_key) {
    KeyPair kp;
    kp.private_key = private_key;
    kp.public_key = derive_public_key(private_key);
    return kp;
}

KeyPair generate_keypair() {
    WgKey priv;
    random_bytes(priv.bytes.data(), priv.bytes.size());
    KeyPair kp = keypair_from_private(priv);
    // The local random key is wiped once it has been placed into kp.
    wipe(priv.bytes.data(), priv.bytes.size());
    return kp;
}

}  // namespace sivex
