// Per-peer loopback UDP proxies that WireGuard uses as its peers' endpoints, and the registry that
// holds them with the slots through which they reach the relay connection, a direct path and lazy
// activation.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "sivex/core/descriptors.hpp"
#include "sivex/core/error.hpp"
#include "sivex/relay/frame_queue.hpp"
#include "sivex/relay/messages.hpp"

namespace sivex::relay {

// A nominated direct path's outbound side, filled by the ICE manager. send() copies the datagram
// and returns false once the path has gone, so the proxy falls back to the relay.
class DirectSender {
public:
    virtual ~DirectSender() = default;
    virtual bool send(std::span<const std::uint8_t> datagram) = 0;
};

// Told the peer key when a lazy run's proxy sees WireGuard's first datagram after being idle.
using ActivitySink = std::function<void(const std::string& peer_key)>;

class PeerProxy {
public:
    PeerProxy(boost::asio::any_io_executor ex, std::string peer_key, boost::asio::ip::udp::endpoint wg_endpoint);

    const std::string& peer_key() const { return peer_key_; }
    const RelayPeerId& relay_id() const { return relay_id_; }
    // Where WireGuard sends this peer's datagrams (127.0.0.1, an ephemeral port).
    boost::asio::ip::udp::endpoint local_endpoint() const { return local_; }
    // Where datagrams for WireGuard go, and the only source accepted: 127.0.0.1 and WireGuard's
    // listen port. A datagram from anywhere else is dropped: any local user can see this port.
    const boost::asio::ip::udp::endpoint& wg_endpoint() const { return wg_; }

    // Unix seconds of WireGuard's latest datagram (lazy runs only); 0 before any.
    std::atomic<std::uint32_t> last_activity{0};
    // Set by the first datagram in a lazy run; cleared by the relay manager.
    std::atomic<bool> active{false};

    bool has_direct_path() const;
    // Datagrams sent towards WireGuard, and datagrams dropped for coming from another source.
    std::uint64_t delivered() const { return delivered_; }
    std::uint64_t foreign_dropped() const { return foreign_dropped_; }
    // Socket buffer sizes the kernel granted (4 MiB asked for each way).
    int receive_buffer_bytes() const { return rcvbuf_; }
    int send_buffer_bytes() const { return sndbuf_; }

private:
    friend class ProxyRegistry;
    void send_to_wireguard(std::span<const std::uint8_t> datagram);

    std::string peer_key_;
    RelayPeerId relay_id_;
    boost::asio::ip::udp::socket socket_;
    boost::asio::ip::udp::endpoint local_;
    boost::asio::ip::udp::endpoint wg_;
    mutable std::mutex direct_mutex_;
    std::shared_ptr<DirectSender> direct_tx_;
    std::uint64_t delivered_ = 0;
    std::uint64_t foreign_dropped_ = 0;
    int rcvbuf_ = 0;
    int sndbuf_ = 0;
};

class ProxyRegistry : public std::enable_shared_from_this<ProxyRegistry> {
public:
    // Descriptors proxies leave to the rest of the client (core's reserve; ICE agents keep twice as many).
    static constexpr int kDescriptorReserve = sivex::kDescriptorReserve;

    // new_proxy_registry: no proxies, no relay connection, no activity sink, not lazy.
    static std::shared_ptr<ProxyRegistry> create(boost::asio::any_io_executor ex, std::uint16_t wg_port);
    ~ProxyRegistry();

    std::uint16_t wg_port() const { return wg_port_; }
    bool lazy() const { return lazy_; }
    // Set before the first proxy exists (uplinks read it when they start).
    void set_lazy(bool lazy) { lazy_ = lazy; }
    void set_activity_sink(ActivitySink sink);

    // The proxy's local address for a peer, creating the proxy (and its uplink) on first use.
    // Fails with "bind loopback proxy socket" or "proxy local_addr" over the socket error, and
    // with "bind loopback proxy socket" over "Too many open files" when the new socket would eat
    // into the last kDescriptorReserve descriptors of the process.
    Result<boost::asio::ip::udp::endpoint> ensure_peer_proxy(const std::string& peer_key);
    // Forgets a departed peer's proxy and closes its socket at once (its uplink then ends).
    // False when the peer had none.
    bool remove_peer_proxy(std::string_view peer_key);
    // Key texts of every proxied peer (a copy).
    std::vector<std::string> proxied_peers() const;
    std::shared_ptr<PeerProxy> find(std::string_view peer_key) const;
    std::shared_ptr<PeerProxy> find(const RelayPeerId& id) const;
    // Calls fn for every proxy under the registry's lock (the relay manager's idle check).
    void for_each_proxy(const std::function<void(PeerProxy&)>& fn) const;

    // The ICE manager's direct path for a peer; no effect when the peer has no proxy.
    void set_direct_tx(std::string_view peer_key, std::shared_ptr<DirectSender> sender);
    void clear_direct_tx(std::string_view peer_key);
    bool has_direct_path(std::string_view peer_key) const;
    // Clears a proxy's active flag (a lazy offer that could not be sent).
    void reset_active(std::string_view peer_key);

    // The relay client's writer queue while a connection is authenticated.
    void set_relay_tx(std::shared_ptr<FrameQueue> queue);
    void clear_relay_tx();
    std::shared_ptr<FrameQueue> relay_tx() const;

    // Relay datagrams to WireGuard, from the proxy of their source peer (dropped, with a DEBUG
    // line, when there is none).
    void deliver_relay_downlink(const RelayInbound& inbound);
    // Direct-path datagrams to WireGuard; dropped silently when the peer has no proxy.
    void deliver_to_wireguard(std::string_view peer_key, std::span<const std::uint8_t> datagram);

    // Closes every proxy socket, which ends the uplinks (the owner's stop; the destructor does it too).
    void stop();

private:
    ProxyRegistry(boost::asio::any_io_executor ex, std::uint16_t wg_port);
    // One datagram from the proxy socket: message is the Transport header and the datagram.
    void forward_uplink(PeerProxy& proxy, const boost::asio::ip::udp::endpoint& from, std::span<std::uint8_t> message);
    static boost::asio::awaitable<void> uplink(std::shared_ptr<PeerProxy> proxy, std::weak_ptr<ProxyRegistry> registry);

    boost::asio::any_io_executor ex_;
    std::uint16_t wg_port_;
    bool lazy_ = false;
    mutable std::mutex proxies_mutex_;
    std::unordered_map<RelayPeerId, std::shared_ptr<PeerProxy>, RelayPeerIdHash> proxies_;
    mutable std::mutex relay_mutex_;
    std::shared_ptr<FrameQueue> relay_tx_;
    mutable std::mutex activity_mutex_;
    ActivitySink activity_;
};

}  // namespace sivex::relay
