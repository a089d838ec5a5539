// HMAC-SHA1 through wolfCrypt: a stack context, no allocation, freed on every path.
#include "hmac_sha1.hpp"

// wolfSSL's headers only agree with the library when its configured options come first.
#include <wolfssl/options.h>
#include <wolfssl/wolfcrypt/hmac.h>

namespace sivex::ice {

namespace {

const byte* bytes(std::span<const std::byte> s) { return reinterpret_cast<const byte*>(s.data()); }

}  // namespace

bool hmac_sha1(std::span<const std::byte> key, std::span<const std::byte> data,
               std::array<std::byte, 20>& mac) {
    static_assert(WC_SHA_DIGEST_SIZE == 20);
    Hmac hmac;
    if (wc_HmacInit(&hmac, nullptr, INVALID_DEVID) != 0) return false;
    bool ok = wc_HmacSetKey(&hmac, WC_SHA, bytes(key), word32(key.size())) == 0 &&
              wc_HmacUpdate(&hmac, bytes(data), word32(data.size())) == 0 &&
              wc_HmacFinal(&hmac, reinterpret_cast<byte*>(mac.data())) == 0;
    wc_HmacFree(&hmac);
    return ok;
}

}  // namespace sivex::ice
