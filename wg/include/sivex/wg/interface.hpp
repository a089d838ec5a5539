// The WireGuard interface itself: creating it with key, port and address, and removing it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sivex/core/ipnet.hpp"
#include "sivex/core/keys.hpp"
#include "sivex/wg/command.hpp"

namespace sivex::wg {

// What interface_up is given. Holds the private key: never log it.
struct WgInterfaceConfig {
    std::optional<std::uint32_t> fwmark;
    std::string iface;
    WgKey private_key;
    IpNet address;
    std::uint16_t listen_port = 0;
};

// Creates the interface (an existing one is fine), sets port and key (the key
// goes to `wg` on a pipe), adds the address and sets the link up. A taken
// listen port is an error for which is_addr_in_use() is true, returned before
// any address is applied. An interface that cannot be created, or an address
// that cannot be added, for any reason other than being present already is
// returned as an error.
[[nodiscard]] asio::awaitable<CmdResult<void>> interface_up(Runner& runner, WgInterfaceConfig config);

// Removes the interface. An interface that is already gone is success; any other
// failure is returned (the interface is then still there).
[[nodiscard]] asio::awaitable<CmdResult<void>> interface_down(Runner& runner, std::string iface);

}  // namespace sivex::wg
