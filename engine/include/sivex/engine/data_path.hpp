// The narrow seams the relay manager drives: the relay data path (peer proxies and the relay
// client, from the relay module through an adapter) and the ICE manager (a no-op until it exists).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "sivex/core/error.hpp"
#include "sivex/engine/network_map.hpp"
#include "sivex/signal/credentials.hpp"

namespace sivex::engine {

// Relay URL, token payload and signature, read by the relay client at every connection pass.
struct RelayCredentialsView {
    std::string relay_url;
    std::string token_payload;
    std::string token_signature;
};

struct RelayClientHooks {
    std::function<RelayCredentialsView()> read_settings;
    // Told of each authenticated connection once the proxies send through it; returns at once.
    std::function<void()> on_connected;
};

// What the ICE manager needs of the peer proxies.
class DirectPaths {
public:
    virtual ~DirectPaths() = default;
    // From now on the peer's proxy sends WireGuard's datagrams through `send`, which
    // returns false once the path has gone (the proxy then uses the relay).
    virtual void set_direct(const std::string& peer_key,
                            std::function<bool(std::span<const std::uint8_t>)> send) = 0;
    virtual void clear_direct(const std::string& peer_key) = 0;
    // A datagram from the direct path, to WireGuard from the peer's proxy socket.
    virtual void deliver_to_wireguard(const std::string& peer_key, std::span<const std::uint8_t> datagram) = 0;
};

class DataPath {
public:
    virtual ~DataPath() = default;

    // The loopback address WireGuard uses for the peer, creating its proxy on first use.
    virtual Result<SocketAddr> ensure_peer_proxy(const std::string& peer_key) = 0;
    // Closes a departed peer's proxy; its next ensure_peer_proxy makes a fresh one.
    virtual void release_peer(const std::string& peer_key) = 0;
    // Key texts of every proxied peer.
    virtual std::vector<std::string> proxied_peers() const = 0;
    // Lazy runs: whether WireGuard has sent to the peer's proxy since it was last made inactive.
    virtual bool is_active(std::string_view peer_key) const = 0;
    virtual bool has_direct_path(std::string_view peer_key) const = 0;
    // Lazy runs: clears a proxy's active flag (its next datagram reports it again).
    virtual void reset_active(std::string_view peer_key) = 0;
    // Lazy runs: clears the active flag of every proxy whose last datagram from WireGuard is at
    // least `idle_secs` older than `now` (Unix seconds) and returns their keys.
    virtual std::vector<std::string> deactivate_idle(std::uint64_t now, std::uint64_t idle_secs) = 0;
    // Lazy runs: told a peer's key when WireGuard sends to its inactive proxy.
    virtual void set_activity_sink(std::function<void(const std::string&)> sink) = 0;

    // The relay instance address while a relay connection is authenticated.
    virtual std::optional<std::string> current_relay_url() const = 0;
    // Starts the relay client task (once).
    virtual void start_relay(RelayClientHooks hooks) = 0;
    // Stops the relay client and the proxies.
    virtual void stop() = 0;
    // The machine's uplink changed: the relay connection is dropped and dialled again at once.
    virtual void redial_relay() {}
    // The proxies' direct-path side for the ICE manager; none: no direct paths here.
    virtual std::shared_ptr<DirectPaths> direct_paths() { return nullptr; }
};

// What the signal stream and the offer side hand to the ICE manager. The default does nothing:
// every peer stays on the relay and credentials are fresh per message.
class IceHooks {
public:
    virtual ~IceHooks() = default;
    // An Offer's or Answer's payload ("ufrag:pwd") from a peer.
    virtual void remote_credentials(const std::string& /*peer_key*/, const std::string& /*payload*/) {}
    // One candidate line from a peer (at most 512 bytes).
    virtual void remote_candidate(const std::string& /*peer_key*/, const std::string& /*line*/) {}
    // This machine's stable credentials for a peer; none: fresh ones per message.
    virtual std::optional<signal::IceCredentials> credentials_for(const std::string& /*peer_key*/) {
        return std::nullopt;
    }
    virtual void set_stun_servers(std::vector<SocketAddr> /*servers*/) {}
    // Tries again to start the agents that were refused for want of descriptors (the offer
    // retry task's tick): the peer answered, so no Offer or Answer would ask again.
    virtual void retry_refused_agents() {}
    // The peers of the current network map.
    virtual void set_known_peers(const std::vector<std::string>& /*peer_keys*/) {}
    // The machine's uplink changed: every agent stops and every peer gets new credentials, so
    // the next Offer and Answer start agents that gather candidates afresh.
    virtual void restart() {}
    // The run's end.
    virtual void stop() {}
};

}  // namespace sivex::engine
