// The ICE manager: upgrades a relayed peer to a direct UDP path and back. It runs
// inside the signal stream's calls (credentials and candidates from peers), keeps
// one agent per peer, signals the agent's candidates and switches the peer's proxy
// between the relay and the nominated path.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "sivex/engine/data_path.hpp"
#include "sivex/ice/agent.hpp"
#include "sivex/signal/client.hpp"

namespace sivex::engine {

inline constexpr const char* kIceLogTarget = "sivex_engine::ice_mgr";

struct IceManagerDeps {
    boost::asio::any_io_executor ex;
    std::shared_ptr<signal::Signal> signal;
    std::shared_ptr<DirectPaths> proxies;
    std::string own_key;
    std::string wg_iface;
    std::uint16_t wg_port = 0;
    ice::Timings timings{};
    // Told the peer whose direct path was lost, so it may be offered to again.
    std::function<void(const std::string& peer_key)> path_lost;
    // Null: the machine's addresses (every interface but wg_iface) and wg_iface's networks.
    std::function<std::vector<IpAddr>()> host_addresses;
    std::function<std::vector<IpNet>()> overlay_networks;
    // Tests only: managers of one process whose agents meet on loopback.
    bool loopback_allowed = false;
};

class IceManager final : public IceHooks, public std::enable_shared_from_this<IceManager> {
public:
    static constexpr std::size_t kMaxEarly = 16;

    explicit IceManager(IceManagerDeps deps);
    ~IceManager() override;

    // An Offer's or Answer's "ufrag:pwd": starts an agent, keeps the running one for the
    // same credentials, replaces it (stopping it first) for new ones. An agent that would take
    // one of the client's reserved descriptors is not started: the peer stays on the relay
    // until retry_refused_agents finds one free.
    void remote_credentials(const std::string& peer_key, const std::string& payload) override;
    // Starts the agents refused a descriptor, from the credentials they were refused with, in
    // key order, until one is refused again.
    void retry_refused_agents() override;
    void remote_candidate(const std::string& peer_key, const std::string& line) override;
    // Stable for the run; created on first use.
    std::optional<signal::IceCredentials> credentials_for(const std::string& peer_key) override;
    void set_stun_servers(std::vector<SocketAddr> servers) override;

    // Stops the agents of peers that left the network map. Ends the apply's count of agents
    // refused a descriptor (one WARN at the first, the count at INFO here).
    void set_known_peers(const std::vector<std::string>& peer_keys) override;
    // Stops every agent (the run's end).
    void stop() override;
    // Stops every agent and gives every peer new credentials (the uplink changed).
    void restart() override;

    std::shared_ptr<ice::Agent> agent_for_test(const std::string& peer_key) const;
    std::size_t early_count_for_test(const std::string& peer_key) const;
    // Handles one agent event as the peer's event task does.
    boost::asio::awaitable<void> handle_event_for_test(std::string peer_key, std::shared_ptr<ice::Agent> agent,
                                                       ice::AgentEvent event);

private:
    struct PeerState {
        signal::IceCredentials local;
        std::deque<std::string> early;
        std::optional<std::pair<std::string, std::string>> remote;
        std::shared_ptr<ice::Agent> agent;
        // The peer's credentials of an agent refused a descriptor; none once one runs.
        std::optional<std::pair<std::string, std::string>> refused;
    };

    // Agents not started since the last set_known_peers for want of a descriptor.
    struct Refusals {
        std::size_t count = 0;
        std::string first_peer;
    };

    PeerState& entry(const std::string& peer_key);  // call under mutex_
    // The error of a start refused a descriptor; none when the agent started, or failed for any
    // other reason (logged here).
    std::optional<boost::system::error_code> start_agent(const std::string& peer_key,
                                                         const std::pair<std::string, std::string>& remote);
    void refused(const std::string& peer_key, const boost::system::error_code& ec);
    void close_refusals();
    bool is_current(const std::string& peer_key, const std::shared_ptr<ice::Agent>& agent) const;
    std::vector<IpNet> overlay() const;
    static boost::asio::awaitable<void> run_peer_events(std::shared_ptr<IceManager> self, std::string peer_key,
                                                        std::shared_ptr<ice::Agent> agent);
    static boost::asio::awaitable<void> pump_direct_to_wireguard(std::shared_ptr<IceManager> self,
                                                                 std::string peer_key,
                                                                 std::shared_ptr<ice::Agent> agent);
    boost::asio::awaitable<void> on_event(const std::string& peer_key, const std::shared_ptr<ice::Agent>& agent,
                                          ice::AgentEvent event);

    IceManagerDeps deps_;
    mutable std::mutex mutex_;  // peers_, stun_ and refusals_, never held across a suspension
    std::map<std::string, PeerState> peers_;
    std::vector<SocketAddr> stun_;
    Refusals refusals_;
};

}  // namespace sivex::engine
