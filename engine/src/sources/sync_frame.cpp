// Opening a Sync frame: decrypt, decode, convert, dropping each form once used.
#include "sivex/engine/sync_frame.hpp"

#include <memory>
#include <utility>

#include "management.pb.h"
#include "sivex/engine/map_convert.hpp"
#include "sivex/mgmt/crypto.hpp"

namespace sivex::engine {

// There are three results: a fault, an empty optional when the response carries no network map, or
// the converted map. The fault's bool is true when opening or decoding fails and false when
// conversion fails.
std::expected<std::optional<NetworkMap>, FrameFault> open_sync_map(std::string sealed, const WgKey& own_private,
                                                                   const WgKey& server_key,
                                                                   std::uint16_t keepalive_secs) {
    auto plain = mgmt::open_box(own_private, server_key, sealed);
    // Swapping with an empty string releases the sealed bytes now rather than at return.
    std::string().swap(sealed);
    if (!plain) return std::unexpected(FrameFault{true, std::string(mgmt::to_string(plain.error()))});

    auto response = std::make_unique<management::SyncResponse>();
    const bool decoded = response->ParseFromString(*plain);
    // The plaintext is overwritten before its buffer is released, whether or not decoding
    // succeeded.
    wipe(plain->data(), plain->size());
    std::string().swap(*plain);
    if (!decoded) return std::unexpected(FrameFault{true, "decoding SyncResponse"});
    if (!response->has_network_map()) return std::optional<NetworkMap>();

    auto map = convert_sync_response(*response, keepalive_secs);
    // The decoded message is freed as soon as conversion is done, before the result is built.
    response.reset();
    if (!map) return std::unexpected(FrameFault{false, std::move(map.error())});
    return std::optional<NetworkMap>(std::move(*map));
}

}  // namespace sivex::engine
