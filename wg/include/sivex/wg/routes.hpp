// Routes through the overlay interface.
#pragma once

#include <string>
#include <vector>

#include "sivex/core/ipnet.hpp"
#include "sivex/wg/command.hpp"

namespace sivex::wg {

// `ip route replace NET dev IF` for each network; a failure is logged as a
// warning and the next network is tried.
asio::awaitable<void> add_routes(Runner& runner, std::string iface, std::vector<IpNet> networks);
// `ip route del NET dev IF` for each network; failures are ignored.
asio::awaitable<void> remove_routes(Runner& runner, std::string iface, std::vector<IpNet> networks);

}  // namespace sivex::wg
