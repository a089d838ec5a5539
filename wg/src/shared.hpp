#pragma once
// What several of this library's files share and nothing outside it needs.
#include <string_view>

namespace sivex::wg::detail {

// Where the interface, peer and route commands log.
inline constexpr std::string_view kCommandTarget = "sivex_wg::command";
// The firewall's zone sections looked at, from the first: more than any router holds.
inline constexpr int kMaxZones = 32;

}  // namespace sivex::wg::detail
