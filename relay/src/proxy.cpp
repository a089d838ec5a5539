// The proxies: creation and lookup in the registry, the uplink from WireGuard to a direct path or
// the relay, and delivery from the relay or a direct path back to WireGuard.
#include "sivex/relay/proxy.hpp"

#include <ctime>

#include <fcntl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sivex/core/descriptors.hpp"
#include "sivex/core/log.hpp"
#include "sockbuf.hpp"

namespace asio = boost::asio;
using asio::ip::udp;

namespace sivex::relay {
namespace {
constexpr std::string_view kTarget = "sivex_relay::proxy";
}  // namespace

PeerProxy::PeerProxy(asio::any_io_executor ex, std::string peer_key, udp::endpoint wg_endpoint)
    : peer_key_(std::move(peer_key)), relay_id_(hash_peer_id(peer_key_)), socket_(ex), wg_(wg_endpoint) {}

bool PeerProxy::has_direct_path() const {
    std::lock_guard lock(direct_mutex_);
    return direct_tx_ != nullptr;
}

void PeerProxy::send_to_wireguard(std::span<const std::uint8_t> datagram) {
    boost::system::error_code ec;  // a full or missing WireGuard socket loses the datagram, as UDP does
    socket_.send_to(asio::buffer(datagram.data(), datagram.size()), wg_, 0, ec);
    // delivered_ counts only sends that reported no error.
    if (!ec) ++delivered_;
}

ProxyRegistry::ProxyRegistry(asio::any_io_executor ex, std::uint16_t wg_port) : ex_(std::move(ex)), wg_port_(wg_port) {}

std::shared_ptr<ProxyRegistry> ProxyRegistry::create(asio::any_io_executor ex, std::uint16_t wg_port) {
    // The registry must be owned by a shared_ptr, because ensure_peer_proxy passes
    // weak_from_this() to each uplink coroutine.
    return std::shared_ptr<ProxyRegistry>(new ProxyRegistry(std::move(ex), wg_port));
}

ProxyRegistry::~ProxyRegistry() { stop(); }

// Closes every proxy socket but leaves the entries in the map. Each pending uplink receive then
// fails and its coroutine ends.
void ProxyRegistry::stop() {
    std::lock_guard lock(proxies_mutex_);
    for (auto& [id, proxy] : proxies_) {
        boost::system::error_code ignored;
        proxy->socket_.close(ignored);
    }
}

void ProxyRegistry::set_activity_sink(ActivitySink sink) {
    std::lock_guard lock(activity_mutex_);
    activity_ = std::move(sink);
}

Result<udp::endpoint> ProxyRegistry::ensure_peer_proxy(const std::string& peer_key) {
    RelayPeerId id = hash_peer_id(peer_key);
    {
        // Known peers need no socket at all.
        std::lock_guard lock(proxies_mutex_);
        if (auto it = proxies_.find(id); it != proxies_.end()) return it->second->local_;
    }
    // WireGuard is reached on the IPv4 loopback at wg_port_.
    udp::endpoint wg(asio::ip::address_v4::loopback(), wg_port_);
    auto proxy = std::make_shared<PeerProxy>(ex_, peer_key, wg);
    boost::system::error_code ec;
    proxy->socket_.open(udp::v4(), ec);
    if (!ec) ::fcntl(proxy->socket_.native_handle(), F_SETFD, FD_CLOEXEC);
    // If in_descriptor_reserve reports the new descriptor, the socket is closed and the call fails
    // with too_many_files_open.
    if (!ec && in_descriptor_reserve(proxy->socket_.native_handle(), kDescriptorReserve)) {
        proxy->socket_.close(ec);
        ec = make_error_code(boost::system::errc::too_many_files_open);
    }
    // Port 0 lets the system choose a free port, and local_endpoint reads it back. That endpoint
    // is what the caller receives.
    if (!ec) proxy->socket_.bind(udp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
    if (ec) return fail(Error::from_error_code(ec).context("bind loopback proxy socket"));
    proxy->local_ = proxy->socket_.local_endpoint(ec);
    if (ec) return fail(Error::from_error_code(ec).context("proxy local_addr"));
    // Non-blocking mode lets the uplink's synchronous receive_from burst return at once when
    // nothing is waiting. An error here is ignored.
    proxy->socket_.non_blocking(true, ec);
    // The buffer sizes actually granted are recorded on the proxy.
    BufferSizes granted = grow_socket_buffers(proxy->socket_.native_handle());
    proxy->rcvbuf_ = granted.receive;
    proxy->sndbuf_ = granted.send;
    {
        std::lock_guard lock(proxies_mutex_);
        proxies_.emplace(id, proxy);
    }
    // One uplink coroutine per proxy holds a strong reference to the proxy and only a weak one to
    // the registry.
    asio::co_spawn(ex_, uplink(proxy, weak_from_this()), asio::detached);
    return proxy->local_;
}

bool ProxyRegistry::remove_peer_proxy(std::string_view peer_key) {
    std::shared_ptr<PeerProxy> gone;
    {
        std::lock_guard lock(proxies_mutex_);
        auto it = proxies_.find(hash_peer_id(peer_key));
        if (it == proxies_.end()) return false;
        gone = std::move(it->second);
        proxies_.erase(it);
    }
    // The uplink's pending receive completes with an error and drops the last reference.
    boost::system::error_code ignored;
    gone->socket_.close(ignored);
    return true;
}

std::vector<std::string> ProxyRegistry::proxied_peers() const {
    std::lock_guard lock(proxies_mutex_);
    std::vector<std::string> keys;
    keys.reserve(proxies_.size());
    for (const auto& [id, proxy] : proxies_) keys.push_back(proxy->peer_key_);
    return keys;
}

std::shared_ptr<PeerProxy> ProxyRegistry::find(const RelayPeerId& id) const {
    std::lock_guard lock(proxies_mutex_);
    auto it = proxies_.find(id);
    return it == proxies_.end() ? nullptr : it->second;
}

std::shared_ptr<PeerProxy> ProxyRegistry::find(std::string_view peer_key) const { return find(hash_peer_id(peer_key)); }

// fn runs while proxies_mutex_ is held, so it must not call registry methods that take that lock.
void ProxyRegistry::for_each_proxy(const std::function<void(PeerProxy&)>& fn) const {
    std::lock_guard lock(proxies_mutex_);
    for (const auto& [id, proxy] : proxies_) fn(*proxy);
}

void ProxyRegistry::set_direct_tx(std::string_view peer_key, std::shared_ptr<DirectSender> sender) {
    std::lock_guard lock(proxies_mutex_);
    auto it = proxies_.find(hash_peer_id(peer_key));
    if (it == proxies_.end()) return;
    // The lock order is proxies_mutex_ first, then the proxy's direct_mutex_.
    std::lock_guard direct(it->second->direct_mutex_);
    it->second->direct_tx_ = std::move(sender);
}

void ProxyRegistry::clear_direct_tx(std::string_view peer_key) { set_direct_tx(peer_key, nullptr); }

bool ProxyRegistry::has_direct_path(std::string_view peer_key) const {
    auto proxy = find(peer_key);
    return proxy && proxy->has_direct_path();
}

void ProxyRegistry::reset_active(std::string_view peer_key) {
    // Clearing active makes the next uplink datagram from this peer notify the activity sink
    // again.
    if (auto proxy = find(peer_key)) proxy->active.store(false);
}

void ProxyRegistry::set_relay_tx(std::shared_ptr<FrameQueue> queue) {
    std::lock_guard lock(relay_mutex_);
    relay_tx_ = std::move(queue);
}

void ProxyRegistry::clear_relay_tx() { set_relay_tx(nullptr); }

std::shared_ptr<FrameQueue> ProxyRegistry::relay_tx() const {
    std::lock_guard lock(relay_mutex_);
    return relay_tx_;
}

void ProxyRegistry::deliver_relay_downlink(const RelayInbound& inbound) {
    // Inbound relay traffic is matched by its source id. Traffic from a peer without a proxy is
    // logged and dropped.
    auto proxy = find(inbound.src);
    if (!proxy) {
        log::debug(kTarget, "relay downlink: no proxy for src peer \u2014 dropped", {{"len", inbound.payload.size()}});
        return;
    }
    proxy->send_to_wireguard(inbound.payload);
}

void ProxyRegistry::deliver_to_wireguard(std::string_view peer_key, std::span<const std::uint8_t> datagram) {
    if (auto proxy = find(peer_key)) proxy->send_to_wireguard(datagram);
}

asio::awaitable<void> ProxyRegistry::uplink(std::shared_ptr<PeerProxy> proxy, std::weak_ptr<ProxyRegistry> weak) {
    // Room in front of the datagram for the Transport header, so the message is built in place.
    std::array<std::uint8_t, kTransportHeaderSize + kMaxDatagram> buf;
    // The header is written once. Every received datagram lands directly behind it, so the
    // Transport message needs no copy.
    auto header = transport_header(proxy->relay_id_);
    std::copy(header.begin(), header.end(), buf.begin());
    const auto area = asio::buffer(buf.data() + kTransportHeaderSize, kMaxDatagram);
    udp::endpoint from;
    while (true) {
        // Longer datagrams arrive cut to the buffer's 1500 bytes.
        auto [ec, n] = co_await proxy->socket_.async_receive_from(area, from, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;  // closed with the registry, or a socket fault: the downlink still works
        auto registry = weak.lock();
        // Once the registry is gone, nothing can forward the datagrams, so the loop ends.
        if (!registry) co_return;
        // Whatever else is already waiting goes out in the same turn, so the relay writer frames
        // a burst into one TLS write.
        for (int burst = 0; burst < 64; ++burst) {
            // The span covers the header plus the n datagram bytes just received.
            registry->forward_uplink(*proxy, from, std::span<std::uint8_t>(buf.data(), kTransportHeaderSize + n));
            // This synchronous receive drains up to 64 datagrams per wake-up without suspending.
            n = proxy->socket_.receive_from(area, from, 0, ec);
            if (ec) break;  // would block (or a fault the next wait reports)
        }
    }
}

void ProxyRegistry::forward_uplink(PeerProxy& proxy, const udp::endpoint& from, std::span<std::uint8_t> message) {
    // Only datagrams from the WireGuard endpoint are forwarded. Others are counted in
    // foreign_dropped_.
    if (from != proxy.wg_) {
        ++proxy.foreign_dropped_;
        return;
    }
    std::span<const std::uint8_t> datagram = std::span<const std::uint8_t>(message).subspan(kTransportHeaderSize);
    std::size_t n = datagram.size();
    if (lazy_) {
        proxy.last_activity.store(static_cast<std::uint32_t>(std::time(nullptr)));
        // The exchange reports only the change from inactive to active, so the sink runs once per
        // activation. The sink is copied under its lock and called without holding it.
        if (!proxy.active.exchange(true)) {
            ActivitySink sink;
            {
                std::lock_guard lock(activity_mutex_);
                sink = activity_;
            }
            if (sink) sink(proxy.peer_key_);
        }
    }

    std::shared_ptr<DirectSender> direct;
    {
        std::lock_guard lock(proxy.direct_mutex_);
        direct = proxy.direct_tx_;
    }
    // A direct path is preferred. If its send returns false, the datagram falls through to the
    // relay.
    if (direct && direct->send(datagram)) return;

    auto relay = relay_tx();
    if (!relay) {
        log::debug(kTarget, "relay uplink: relay down \u2014 dropped", {{"len", n}});
        return;
    }
    if (log::enabled(log::Level::Trace, kTarget)) log::trace(kTarget, "relay uplink: transport out", {{"len", n}});
    // The whole message, header included, becomes one ring record. If the ring is full, the queue
    // drops it and counts the drop.
    relay->push_binary(message, {});
}

}  // namespace sivex::relay
