// Switching on IPv4 forwarding for advertised routes (never switched off again).
#pragma once

#include <string>

#include "sivex/wg/command.hpp"

namespace sivex::wg {

inline constexpr const char* kIpForwardPath = "/proc/sys/net/ipv4/ip_forward";

// Writes "1" to the forwarding switch; Spawn "write {path}" on failure.
CmdResult<void> enable_ip_forward(const std::string& path = kIpForwardPath);

}  // namespace sivex::wg
