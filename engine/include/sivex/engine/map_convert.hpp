// The management service's network map turned into the engine's NetworkMap, and the
// packed-prefix reader that conversion needs (text prefixes: parse_ipnet in core).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "management.pb.h"
#include "sivex/core/ipnet.hpp"
#include "sivex/engine/network_map.hpp"

namespace sivex::engine {

// Walks packed prefixes (4 or 16 address bytes, then the prefix byte); strings of
// any other length are skipped; none at the end.
using PackedIter = google::protobuf::RepeatedPtrField<std::string>::const_iterator;
std::optional<IpNet> next_packed_ipnet(PackedIter& it, PackedIter end);

// Converts the network map of a Sync frame (which must carry one); relay, signal and
// STUN settings come from the same frame's server_config. Every peer gets
// `keepalive_secs` and no endpoint. The error is the text of the first bad field. An inbound
// accepting firewall rule that does not read exactly is left out with a warning, never widened.
std::expected<NetworkMap, std::string> convert_sync_response(const management::SyncResponse& response,
                                                            std::uint16_t keepalive_secs);

}  // namespace sivex::engine
