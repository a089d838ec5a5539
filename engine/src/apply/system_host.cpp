// SystemHost: converts the engine's records into the host layer's and calls it.
#include "sivex/engine/system_host.hpp"

#include <array>
#include <cerrno>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sivex/core/log.hpp"
#include "sivex/engine/engine.hpp"

#include "sivex/core/keys.hpp"
#include "sivex/wg/acl.hpp"
#include "sivex/wg/dns.hpp"
#include "sivex/wg/firewall.hpp"
#include "sivex/wg/firewall_routes.hpp"
#include "sivex/wg/interface.hpp"
#include "sivex/wg/ip_forward.hpp"
#include "sivex/wg/local_networks.hpp"
#include "sivex/wg/peers.hpp"
#include "sivex/wg/routes.hpp"

namespace sivex::engine {

// The engine's and the host layer's protocol enums are checked to share the Icmp and Tcp values,
// so the static_cast in apply_acl maps those two one to one.
static_assert(static_cast<int>(AclProto::Icmp) == static_cast<int>(wg::AclProto::Icmp) &&
              static_cast<int>(AclProto::Tcp) == static_cast<int>(wg::AclProto::Tcp));

asio::awaitable<wg::CmdResult<void>> SystemHost::interface_up(InterfaceSettings settings) {
    wg::WgInterfaceConfig config{std::nullopt, std::move(settings.iface), settings.private_key, settings.address,
                                 settings.listen_port};
    // settings is taken by value, so the private key now has two copies: this one, copied into
    // config just above and no longer needed, and the one in config, which is wiped once the host
    // layer's call has returned.
    wipe(settings.private_key.bytes.data(), settings.private_key.bytes.size());
    auto r = co_await wg::interface_up(runner_, config);
    wipe(config.private_key.bytes.data(), config.private_key.bytes.size());
    co_return r;
}

asio::awaitable<wg::CmdResult<void>> SystemHost::ensure_overlay_zone(std::string iface) {
    // Named arguments only: GCC 12 destroys some temporaries of a co_await
    // full-expression twice (a defaulted argument, for one).
    wg::FirewallPaths paths;
    auto r = co_await wg::ensure_overlay_zone(runner_, std::move(iface), std::move(paths));
    co_return r;
}

// The host layer's reading is synchronous; its error is passed on unchanged and its two lists are
// only repackaged into the engine's record.
asio::awaitable<Result<LocalNetworks>> SystemHost::local_ipv4_networks(std::string iface) {
    auto read = wg::local_ipv4_networks(iface);
    if (!read) co_return fail(std::move(read.error()));
    co_return LocalNetworks{std::move(read->networks), std::move(read->addresses)};
}

// Returns whatever list wg::remove_routes yields, without looking at it.
asio::awaitable<std::vector<IpNet>> SystemHost::remove_routes(std::string iface, std::vector<IpNet> networks) {
    auto kept = co_await wg::remove_routes(runner_, std::move(iface), std::move(networks));
    co_return kept;
}

// peers arrives by value, so each peer's allowed_ips can be moved out of it without touching the
// caller's records.
asio::awaitable<wg::CmdResult<void>> SystemHost::sync_peers(std::string iface, std::vector<Peer> peers) {
    std::vector<wg::Peer> wanted;
    wanted.reserve(peers.size());
    for (Peer& p : peers) {
        std::optional<wg::Endpoint> endpoint;
        // A peer with no endpoint keeps an empty optional, which is passed on as no endpoint
        // rather than a zero address.
        if (p.endpoint) endpoint = wg::Endpoint{p.endpoint->ip, p.endpoint->port};
        wanted.push_back(wg::Peer{p.public_key, std::move(p.allowed_ips), endpoint, p.keepalive_secs});
    }
    auto r = co_await wg::sync_peers(runner_, std::move(iface), std::move(wanted));
    co_return r;
}

asio::awaitable<std::vector<IpNet>> SystemHost::add_routes(std::string iface, std::vector<IpNet> networks) {
    auto failed = co_await wg::add_routes(runner_, std::move(iface), std::move(networks));
    co_return failed;
}

// enable_ip_forward runs synchronously; it is only wrapped so it matches the other awaitable host
// calls.
asio::awaitable<wg::CmdResult<void>> SystemHost::enable_ip_forward() { co_return wg::enable_ip_forward(); }

asio::awaitable<wg::CmdResult<void>> SystemHost::apply_advertised_routes(std::string iface,
                                                                         std::vector<Route> routes) {
    std::vector<wg::AdvertisedRoute> advertised;
    advertised.reserve(routes.size());
    for (const Route& r : routes) advertised.push_back(wg::AdvertisedRoute{r.network, r.masquerade});
    wg::FirewallPaths paths;
    auto r = co_await wg::apply_advertised_routes(runner_, std::move(iface), std::move(advertised), std::move(paths));
    co_return r;
}

asio::awaitable<wg::CmdResult<void>> SystemHost::apply_acl(std::string iface,
                                                           std::optional<std::vector<AclRule>> rules) {
    // Keeps the difference between no rule set (rules empty, converted stays empty) and an empty
    // rule set (converted holds an empty vector), so the host layer can tell the two apart.
    std::optional<std::vector<wg::AclRule>> converted;
    if (rules) {
        converted.emplace();
        converted->reserve(rules->size());
        for (AclRule& r : *rules)
            converted->push_back(
                wg::AclRule{r.accept, static_cast<wg::AclProto>(r.proto), r.port, std::move(r.sources)});
    }
    auto r = co_await wg::apply_acl(runner_, std::move(iface), std::move(converted));
    co_return r;
}

asio::awaitable<wg::CmdResult<wg::DnsPublish>> SystemHost::publish_dns_records(std::vector<DnsRecord> records) {
    std::vector<wg::DnsRecord> converted;
    converted.reserve(records.size());
    for (DnsRecord& r : records) converted.push_back(wg::DnsRecord{std::move(r.name), r.ip});
    // Built as a named local, like paths in ensure_overlay_zone, so no temporary is created inside
    // the co_await full-expression.
    std::string hosts_dir(wg::kHostsDir);
    auto r = co_await wg::publish_dns_records(runner_, std::move(converted), std::move(hosts_dir));
    co_return r;
}

asio::awaitable<std::vector<std::pair<WgKey, bool>>> SystemHost::take_peer_updates(std::string iface) {
    co_return wg::take_peer_updates(iface);
}

asio::awaitable<Result<std::string>> SystemHost::default_routes() { co_return wg::default_routes_v4(); }

void SystemHost::open_network_notices(const asio::any_io_executor& ex) {
    // Runs at most once in effect: after a socket is open or a failure is recorded, later calls
    // return at once, so a failure is warned about only once and never retried.
    if (netlink_ || netlink_failed_) return;
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    // Subscribes to link, IPv4 address and IPv4 route notices from the kernel routing socket.
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
    // If socket() failed, fd is negative and bind is skipped; errno then still holds the error
    // from socket(), otherwise the one from bind().
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) {
        // The stream_descriptor takes over fd, so fd is not closed here.
        netlink_ = std::make_unique<asio::posix::stream_descriptor>(ex, fd);
        return;
    }
    log::warn(kLogTarget, "network change notices unavailable; reading every period",
              {{"error", os_error_text(errno)}});
    if (fd >= 0) ::close(fd);
    netlink_failed_ = true;
}

// Without a netlink socket, the base Host::network_changed takes its place, which the warning
// above calls reading every period.
asio::awaitable<void> SystemHost::network_changed() {
    open_network_notices(co_await asio::this_coro::executor);
    if (!netlink_) {
        co_await Host::network_changed();
        co_return;
    }
    co_await netlink_->async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
    // What changed is read from the host afterwards; the notices only say when.
    std::array<char, 8192> buf;
    // Drains every queued notice, one datagram per recv, until none is left (recv returns -1 when
    // the queue is empty, because of MSG_DONTWAIT), so the next call waits for new notices and
    // does not wake at once on old ones.
    while (::recv(netlink_->native_handle(), buf.data(), buf.size(), MSG_DONTWAIT) > 0) {
    }
}

}  // namespace sivex::engine
