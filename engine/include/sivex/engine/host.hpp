// The host operations the engine drives, as one narrow interface: the real one
// runs `ip`, `wg`, ... (SystemHost); tests record the calls and script results.
//
// The relay manager (peer endpoints through loopback proxies) is not here yet:
// adding it means adding its operations here, in SystemHost and in the relay
// step marked for it in apply.cpp.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "sivex/core/ipnet.hpp"
#include "sivex/core/keys.hpp"
#include "sivex/engine/network_map.hpp"
#include "sivex/engine/plan.hpp"
#include "sivex/wg/command.hpp"
#include "sivex/wg/dns.hpp"

namespace sivex::engine {

namespace asio = boost::asio;

// What interface_up is given. Holds the private key: never log it.
struct InterfaceSettings {
    std::string iface;
    WgKey private_key;
    IpNet address;
    std::uint16_t listen_port = 0;
};

class Host {
public:
    virtual ~Host() = default;

    // Creates (or re-applies) the interface with key, port and address, and sets
    // it up. A taken listen port is an error for which wg::is_addr_in_use holds.
    virtual asio::awaitable<wg::CmdResult<void>> interface_up(InterfaceSettings settings) = 0;
    // The overlay firewall zone (OpenWrt); succeeds doing nothing elsewhere.
    virtual asio::awaitable<wg::CmdResult<void>> ensure_overlay_zone(std::string iface) = 0;
    // An error when the host cannot be asked: never empty lists, which would read as a host
    // without networks, and let routes through the overlay shadow its LAN.
    virtual asio::awaitable<Result<LocalNetworks>> local_ipv4_networks(std::string iface) = 0;
    // Returns the networks whose routes could not be removed (each logged there); a route that
    // was not there counts as removed.
    [[nodiscard]] virtual asio::awaitable<std::vector<IpNet>> remove_routes(std::string iface,
                                                                            std::vector<IpNet> networks) = 0;
    // Makes the interface's peer list equal to `peers`.
    virtual asio::awaitable<wg::CmdResult<void>> sync_peers(std::string iface, std::vector<Peer> peers) = 0;
    // Returns the networks whose routes could not be installed (each logged there); the others
    // are still tried.
    [[nodiscard]] virtual asio::awaitable<std::vector<IpNet>> add_routes(std::string iface,
                                                                         std::vector<IpNet> networks) = 0;
    // Switches on IPv4 forwarding.
    virtual asio::awaitable<wg::CmdResult<void>> enable_ip_forward() = 0;
    // Forwarding and masquerading for the networks this machine routes for the
    // mesh; withdrawn routes lose theirs. Called also with none.
    virtual asio::awaitable<wg::CmdResult<void>> apply_advertised_routes(std::string iface,
                                                                         std::vector<Route> routes) = 0;
    // Installs the inbound rule chain for the rules, or removes it with none.
    virtual asio::awaitable<wg::CmdResult<void>> apply_acl(std::string iface,
                                                           std::optional<std::vector<AclRule>> rules) = 0;
    // Publishes the overlay host names; says whether dnsmasq was told.
    virtual asio::awaitable<wg::CmdResult<wg::DnsPublish>> publish_dns_records(std::vector<DnsRecord> records) = 0;
    // Per-peer connection flags the backend observed since the last call.
    virtual asio::awaitable<std::vector<std::pair<WgKey, bool>>> take_peer_updates(std::string iface) = 0;

    // The IPv4 default routes as text ("IFACE via GATEWAY metric N" lines); empty without one,
    // an error when the route table cannot be read.
    virtual asio::awaitable<Result<std::string>> default_routes();
    // Starts collecting the kernel's change notices, so that a change made between this call and
    // the first network_changed() is reported by it. This default has none to collect.
    virtual void open_network_notices(const asio::any_io_executor&) {}
    // Completes when the kernel reports a change of links, addresses or routes (several changes
    // may make one completion). This default never completes: only the watch's period reads.
    virtual asio::awaitable<void> network_changed();
};

}  // namespace sivex::engine
