// The real host: the engine's host operations carried out by the host-networking
// layer (`ip`, `wg`, `iptables`, `uci`, dnsmasq) through one command runner.
#pragma once

#include <memory>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "sivex/engine/host.hpp"
#include "sivex/wg/command.hpp"

namespace sivex::engine {

class SystemHost final : public Host {
public:
    explicit SystemHost(wg::Runner& runner) : runner_(runner) {}

    asio::awaitable<wg::CmdResult<void>> interface_up(InterfaceSettings settings) override;
    asio::awaitable<wg::CmdResult<void>> ensure_overlay_zone(std::string iface) override;
    asio::awaitable<Result<LocalNetworks>> local_ipv4_networks(std::string iface) override;
    asio::awaitable<std::vector<IpNet>> remove_routes(std::string iface, std::vector<IpNet> networks) override;
    asio::awaitable<wg::CmdResult<void>> sync_peers(std::string iface, std::vector<Peer> peers) override;
    asio::awaitable<std::vector<IpNet>> add_routes(std::string iface, std::vector<IpNet> networks) override;
    asio::awaitable<wg::CmdResult<void>> enable_ip_forward() override;
    asio::awaitable<wg::CmdResult<void>> apply_advertised_routes(std::string iface,
                                                                 std::vector<Route> routes) override;
    asio::awaitable<wg::CmdResult<void>> apply_acl(std::string iface,
                                                   std::optional<std::vector<AclRule>> rules) override;
    asio::awaitable<wg::CmdResult<wg::DnsPublish>> publish_dns_records(std::vector<DnsRecord> records) override;
    asio::awaitable<std::vector<std::pair<WgKey, bool>>> take_peer_updates(std::string iface) override;
    asio::awaitable<Result<std::string>> default_routes() override;
    // A route netlink socket (links, IPv4 addresses and routes), opened once and kept, so
    // changes between two calls are not lost.
    void open_network_notices(const asio::any_io_executor& ex) override;
    asio::awaitable<void> network_changed() override;

private:
    wg::Runner& runner_;
    std::unique_ptr<asio::posix::stream_descriptor> netlink_;
    bool netlink_failed_ = false;
};

}  // namespace sivex::engine
