// One Sync frame opened into a NetworkMap, holding as little of a large map at once
// as the steps allow.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "sivex/core/keys.hpp"
#include "sivex/engine/network_map.hpp"

namespace sivex::engine {

// Why a frame gave no map. `reconnect`: the frame did not open or decode, so the
// stream is not to be trusted further; otherwise the map in it was refused.
struct FrameFault {
    bool reconnect = false;
    std::string text;
};

// Opens the sealed body of a Sync frame, decodes it and converts its network map;
// none when the frame carries no map. Each form is released as soon as the next
// exists (the plaintext wiped first), so a large map is held at most twice at once:
// as the decoded message and as the NetworkMap being built from it.
std::expected<std::optional<NetworkMap>, FrameFault> open_sync_map(std::string sealed, const WgKey& own_private,
                                                                   const WgKey& server_key,
                                                                   std::uint16_t keepalive_secs);

}  // namespace sivex::engine
