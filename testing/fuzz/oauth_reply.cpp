// The identity provider's HTTP/1.1 reply: the reader fed in pieces (the first byte sets their
// size) until it says the reply is complete, then finished; and the bytes as a chunked body.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sivex/mgmt/oauth.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sivex::mgmt::oauth;
    if (size == 0) return 0;
    const std::size_t piece = data[0] % 64 + 1;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    ReplyReader reader;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        const auto done = reader.feed(bytes.substr(at, piece));
        if (!done || *done) break;
    }
    (void)reader.finish();
    (void)decode_chunked(bytes);
    return 0;
}
