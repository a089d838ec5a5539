// The relay module's proxies and relay client behind the relay manager's DataPath seam.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "sivex/engine/data_path.hpp"
#include "sivex/engine/relay_mgr.hpp"

namespace sivex::engine {

// Proxies for WireGuard on `wg_port`; the relay client authenticates as `own_key`.
std::shared_ptr<DataPath> make_relay_data_path(boost::asio::any_io_executor ex, std::string own_key,
                                               std::uint16_t wg_port, bool lazy);

}  // namespace sivex::engine

namespace sivex::engine {

// The program's way of starting the relay manager: the gRPC signal client and the relay data path.
RelayStarter make_relay_starter(boost::asio::any_io_executor ex);

}  // namespace sivex::engine
