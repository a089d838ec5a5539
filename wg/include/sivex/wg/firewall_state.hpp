// The route-firewall state file: the only memory of which firewall changes are
// sivex's own, so that withdrawing a route undoes exactly those.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "sivex/core/error.hpp"

namespace sivex::wg {

struct RouteFw {
    std::string zone;        // the LAN zone the route was attached to
    bool masq_dest = false;  // sivex added the route to the zone's masq_dest
                             // (iptables mode: sivex added its MASQUERADE rule)
    friend bool operator==(const RouteFw&, const RouteFw&) = default;
};

struct ZoneFw {
    bool fwd_in = false;   // sivex created the forwarding overlay → zone
    bool fwd_out = false;  // sivex created the forwarding zone → overlay
    bool masq = false;     // sivex set the zone's masq to 1
    friend bool operator==(const ZoneFw&, const ZoneFw&) = default;
};

// Maps are ordered by the bytes of their keys, as the file is.
struct FwState {
    std::map<std::string, RouteFw> routes;
    std::map<std::string, ZoneFw> zones;

    bool empty() const { return routes.empty() && zones.empty(); }
    friend bool operator==(const FwState&, const FwState&) = default;
};

// Pretty-printed JSON (two-blank indent, no final newline); fails only on text
// that is not UTF-8.
Result<std::string> format_fw_state(const FwState& state);
// Strict reading: `routes`, `zones` and a route's `zone` required, flags
// default to false, unknown keys ignored, a repeated record member an error, a
// repeated map key keeps its later value.
Result<FwState> parse_fw_state(std::string_view text);

enum class FwStateSource { Loaded, Missing, SetAside };

struct LoadedFwState {
    FwState state;
    FwStateSource source = FwStateSource::Missing;
};

// Reads the file whole. A missing file (ENOENT) is an empty state. A file read
// whole that does not parse is corrupt: it is moved to "{path}.corrupt" (or
// ".corrupt.N", never over an earlier one), logged as a WARN, and gives an empty
// state. A read that failed, or a corrupt file that could not be moved aside, is
// an error and leaves the file as it is.
[[nodiscard]] Result<LoadedFwState> load_fw_state(const std::string& path);
// Writes through "{path}.tmp", flushed to disk and renamed over the file, so an
// interrupted write leaves the old state or the new one, never a truncated one.
// Failures are logged at DEBUG and returned: callers must not make a change
// whose record could not be written.
[[nodiscard]] Result<void> save_fw_state(const std::string& path, const FwState& state);

}  // namespace sivex::wg
