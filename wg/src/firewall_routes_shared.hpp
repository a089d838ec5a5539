#pragma once
// What the two modes of the advertised-route firewall share and nothing outside them needs.
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "sivex/wg/firewall_routes.hpp"
#include "sivex/wg/firewall_state.hpp"

namespace sivex::wg::detail {

// What the removal step has to undo, from the records and the current routes.
struct Withdrawal {
    std::vector<std::string> stale;        // routes no longer advertised
    std::vector<std::string> unmasked;     // still advertised, masquerade switched off
    std::vector<std::string> orphans;      // zones no remaining route uses
    std::vector<std::string> masq_unused;  // zones still used, none of their routes masquerades

    bool empty(bool uci) const {
        return stale.empty() && unmasked.empty() && (!uci || (orphans.empty() && masq_unused.empty()));
    }
};

Withdrawal plan_withdrawal(const FwState& state, const std::vector<AdvertisedRoute>& routes);

// The state file as a step of a pass: a read or write that failed is the pass's error.
[[nodiscard]] CmdResult<FwState> load_route_state(const std::string& path);
[[nodiscard]] CmdResult<void> save_route_state(const std::string& path, const FwState& state);

// The uci-mode pass: one reading of each package, one batch, one commit.
[[nodiscard]] asio::awaitable<CmdResult<void>> apply_routes_uci(Runner& runner, std::string iface,
                                                                std::vector<AdvertisedRoute> routes, FwState state,
                                                                FirewallPaths paths);

}  // namespace sivex::wg::detail
