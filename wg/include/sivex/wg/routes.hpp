// Routes through the overlay interface.
#pragma once

#include <string>
#include <vector>

#include "sivex/core/ipnet.hpp"
#include "sivex/wg/command.hpp"

namespace sivex::wg {

// `ip route replace NET dev IF` for each network; a failure is logged as a
// warning and the next network is tried. Returns the networks it could not install, in order:
// not on the host, they are the caller's to try again.
[[nodiscard]] asio::awaitable<std::vector<IpNet>> add_routes(Runner& runner, std::string iface,
                                                             std::vector<IpNet> networks);
// `ip route del NET dev IF` for each network. Returns the networks it could not remove, in
// order: a route is gone when the command succeeded or answered "No such process" (none
// there) or "Cannot find device" (its interface gone, and its routes with it); any other outcome (a failed start, a time-out, another error) is logged with the
// command and its error, and the route is still the caller's to remove.
[[nodiscard]] asio::awaitable<std::vector<IpNet>> remove_routes(Runner& runner, std::string iface,
                                                                std::vector<IpNet> networks);

}  // namespace sivex::wg
