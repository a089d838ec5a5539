// Opening a Sync frame: the input is the plaintext a management server seals, so that what is
// fuzzed is the decoding and the conversion of the map rather than the box's authentication.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <google/protobuf/stubs/logging.h>

#include "sivex/core/keys.hpp"
#include "sivex/engine/sync_frame.hpp"
#include "sivex/mgmt/crypto.hpp"

namespace {

sivex::KeyPair fixed_pair(std::uint8_t fill) {
    sivex::WgKey key;
    key.bytes.fill(fill);
    return sivex::keypair_from_private(key);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // As the program does: a decoder's complaints about a bad frame are not for the terminal.
    google::protobuf::SetLogHandler(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const sivex::KeyPair own = fixed_pair(1);
    static const sivex::KeyPair server = fixed_pair(2);
    auto sealed = sivex::mgmt::seal_box(server.private_key, own.public_key,
                                        std::string_view(reinterpret_cast<const char*>(data), size));
    if (!sealed) return 0;
    (void)sivex::engine::open_sync_map(std::move(*sealed), own.private_key, server.public_key, 25);
    return 0;
}
