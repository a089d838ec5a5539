// The ICE manager's entry points: per-peer credentials, starting and replacing
// agents, remote candidates (buffered until an agent runs) and stopping agents.
#include "sivex/engine/ice_mgr.hpp"

#include <set>

#include <boost/asio/co_spawn.hpp>

#include "sivex/core/log.hpp"
#include "sivex/engine/relay_mgr.hpp"
#include "sivex/signal/credentials.hpp"

namespace sivex::engine {

namespace asio = boost::asio;

namespace {

// Completion handler for the spawned peer tasks: a null pointer means the task ended normally, and
// a std::exception is logged at warn.
void log_escape(std::exception_ptr e) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        log::warn(kIceLogTarget, "ice: peer task failed", {{"error", x.what()}});
    }
}

}  // namespace

IceManager::IceManager(IceManagerDeps deps) : deps_(std::move(deps)) {}

// Stops every running agent, as stop() does; the entries themselves stay until the map is
// destroyed.
IceManager::~IceManager() { stop(); }

// Creates the peer's entry on first use, with fresh local credentials. Every caller holds mutex_,
// which it must do because the map may be changed here.
IceManager::PeerState& IceManager::entry(const std::string& peer_key) {
    auto it = peers_.find(peer_key);
    if (it == peers_.end())
        it = peers_.emplace(peer_key, PeerState{.local = signal::new_ice_credentials(), .early = {},
                                                .remote = std::nullopt, .agent = nullptr, .refused = std::nullopt})
                 .first;
    return it->second;
}

// Always returns an engaged value, since entry() creates a missing peer's entry; as a result,
// asking for an unknown peer adds that peer.
std::optional<signal::IceCredentials> IceManager::credentials_for(const std::string& peer_key) {
    std::lock_guard lock(mutex_);
    return entry(peer_key).local;
}

void IceManager::set_stun_servers(std::vector<SocketAddr> servers) {
    std::lock_guard lock(mutex_);
    stun_ = std::move(servers);
}

std::vector<IpNet> IceManager::overlay() const {
    // An injected overlay_networks function takes the place of reading the WireGuard interface's
    // addresses.
    if (deps_.overlay_networks) return deps_.overlay_networks();
    return ice::interface_addresses(deps_.wg_iface);
}

// Compares by pointer identity. The result is false once the entry is erased, or once its agent is
// replaced or reset, so a stale agent's events are ignored.
bool IceManager::is_current(const std::string& peer_key, const std::shared_ptr<ice::Agent>& agent) const {
    std::lock_guard lock(mutex_);
    auto it = peers_.find(peer_key);
    return it != peers_.end() && it->second.agent == agent;
}

void IceManager::remote_credentials(const std::string& peer_key, const std::string& payload) {
    auto colon = payload.find(':');
    // The payload is ufrag:pwd, split at the first colon: "ab:cd" gives ("ab","cd"), "a:b:c" gives
    // ("a","b:c"), and "ab:", ":cd" and "abcd" are dropped.
    if (colon == std::string::npos || colon == 0 || colon + 1 == payload.size()) return;
    std::pair<std::string, std::string> remote{payload.substr(0, colon), payload.substr(colon + 1)};

    std::shared_ptr<ice::Agent> replaced;
    {
        std::lock_guard lock(mutex_);
        auto it = peers_.find(peer_key);
        // Only a running agent is compared or replaced. With no agent, the credentials start one
        // directly, even if they repeat earlier ones.
        if (it != peers_.end() && it->second.agent) {
            if (it->second.remote == remote) return;  // a repeated Offer or Answer
            replaced = std::move(it->second.agent);
            it->second.remote.reset();
        }
    }
    if (replaced) {
        // Stopped outright: its event task and pumps still hold it, and would otherwise
        // keep it checking for the rest of the run.
        replaced->stop();
        deps_.proxies->clear_direct(peer_key);
        log::debug(kIceLogTarget, "ice: peer restarted, replacing agent", {{"peer", short_key(peer_key)}});
    }

    // start_agent returns an error only when descriptors ran out; every other failure has been
    // logged and dropped inside it.
    if (auto ec = start_agent(peer_key, remote)) refused(peer_key, *ec);
}

std::optional<boost::system::error_code> IceManager::start_agent(const std::string& peer_key,
                                                                 const std::pair<std::string, std::string>& remote) {
    boost::system::error_code ec;
    // credentials_for takes mutex_ itself, so it is called here before this function locks
    // anything.
    auto local = *credentials_for(peer_key);
    // The two peers compare the same pair of keys as strings, so with distinct keys exactly one
    // side is controlling.
    bool controlling = deps_.own_key > peer_key;
    std::vector<ice::udp::endpoint> stun;
    {
        std::lock_guard lock(mutex_);
        for (const auto& s : stun_) stun.emplace_back(s.ip, s.port);
    }
    ice::AgentConfig config{
        .credentials = {local.ufrag, local.pwd, remote.first, remote.second},
        .controlling = controlling,
        .stun_servers = std::move(stun),
        .overlay = overlay(),
        .timings = deps_.timings,
        .loopback_allowed = deps_.loopback_allowed,
    };
    auto agent = deps_.host_addresses
                     ? ice::Agent::start_with_hosts(deps_.ex, std::move(config), deps_.host_addresses(), ec)
                     : ice::Agent::start(deps_.ex, std::move(config), deps_.wg_iface, ec);
    if (!agent) {
        using boost::system::errc::too_many_files_open, boost::system::errc::too_many_files_open_in_system;
        const bool short_of_descriptors = ec == too_many_files_open || ec == too_many_files_open_in_system;
        {
            // The peer's agent runs with our credentials already: ours starts from its
            // credentials once a descriptor is free, with no Offer or Answer needed.
            std::lock_guard lock(mutex_);
            // Only a shortage of descriptors keeps the remote credentials for
            // retry_refused_agents; any other failure clears refused, so the peer is not retried
            // until new credentials arrive.
            entry(peer_key).refused = short_of_descriptors ? std::optional(remote) : std::nullopt;
        }
        if (short_of_descriptors) return ec;
        log::debug(kIceLogTarget, "ice: start failed", {{"peer", short_key(peer_key)}, {"error", ec.message()}});
        return std::nullopt;
    }

    std::deque<std::string> early;
    {
        std::lock_guard lock(mutex_);
        auto& e = entry(peer_key);
        // An agent that appeared in the meantime is stopped and replaced, so an entry never has
        // two agents running.
        if (e.agent) e.agent->stop();
        e.agent = agent;
        e.remote = remote;
        e.refused.reset();
        // Candidates buffered before the agent existed are taken under the lock and replayed
        // outside it. Lines that could not be parsed were buffered as well, and they are parsed
        // again here.
        early = std::exchange(e.early, {});
    }
    log::debug(kIceLogTarget, "ice: agent started", {{"peer", short_key(peer_key)}, {"controlling", controlling}});
    for (const auto& line : early) {
        if (auto c = ice::parse_candidate(line)) {
            log::debug(kIceLogTarget, "ice: replaying early remote candidate",
                       {{"peer", short_key(peer_key)}, {"line", log::quoted(line)}});
            agent->add_remote(*c);
        } else {
            log::debug(kIceLogTarget, "ice: unparsable early candidate",
                       {{"peer", short_key(peer_key)}, {"line", log::quoted(line)}});
        }
    }
    // shared_from_this() requires the manager to be owned by a shared_ptr; the spawned task holds
    // that pointer, so the manager stays alive while the task runs.
    asio::co_spawn(deps_.ex, run_peer_events(shared_from_this(), peer_key, agent), log_escape);
    return std::nullopt;
}

// Collects under the lock and starts agents outside it. Entries that already have an agent are
// skipped, even if refused is set.
void IceManager::retry_refused_agents() {
    std::vector<std::pair<std::string, std::pair<std::string, std::string>>> waiting;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [key, e] : peers_)
            if (e.refused && !e.agent) waiting.emplace_back(key, *e.refused);
    }
    for (const auto& [key, remote] : waiting) {
        // The next ones would be refused as well: one socket per pass while descriptors are short.
        // Counted and logged once already, when the Offer or Answer was refused.
        if (start_agent(key, remote)) break;
    }
}

void IceManager::refused(const std::string& peer_key, const boost::system::error_code& ec) {
    std::size_t count = 0;
    {
        std::lock_guard lock(mutex_);
        // Counts the refusals since the last close_refusals and remembers the first peer refused.
        // Only the first refusal is warned about; later ones go to debug.
        if (refusals_.count++ == 0) refusals_.first_peer = peer_key;
        count = refusals_.count;
    }
    // The peer's proxy keeps it on the relay until retry_refused_agents finds a descriptor free.
    // A map too large for the limit would otherwise log a line per peer.
    if (count == 1)
        log::warn(kIceLogTarget, "ice: agent not started, peer stays on the relay",
                  {{"peer", short_key(peer_key)}, {"error", ec.message()}});
    else
        log::debug(kIceLogTarget, "ice: agent not started",
                   {{"peer", short_key(peer_key)}, {"error", ec.message()}});
}

// Logs one summary of the refusals since the last map and resets the count, so the next refusal is
// warned about again.
void IceManager::close_refusals() {
    Refusals done;
    {
        std::lock_guard lock(mutex_);
        done = std::exchange(refusals_, {});
    }
    if (done.count > 0)
        log::info(kIceLogTarget, "ice: agents not started since the last map",
                  {{"refusals", done.count}, {"peer", short_key(done.first_peer)}});
}

void IceManager::remote_candidate(const std::string& peer_key, const std::string& line) {
    auto parsed = ice::parse_candidate(line);
    // A candidate whose address lies inside the overlay's prefixes is dropped before it can be
    // buffered. A line that cannot be parsed is not dropped here.
    if (parsed && ice::addr_in_prefixes(parsed->address.address(), overlay())) {
        log::debug(kIceLogTarget, "ice: overlay adresli uzak aday reddedildi (tunel kendi icinden gecemez)",
                   {{"peer", short_key(peer_key)}, {"line", log::quoted(line)}});
        return;
    }
    std::shared_ptr<ice::Agent> agent;
    {
        std::lock_guard lock(mutex_);
        auto& e = entry(peer_key);
        agent = e.agent;
        if (!agent) {
            // At most kMaxEarly lines are buffered per peer; any beyond that are dropped silently.
            // Buffering also creates the peer's entry.
            if (e.early.size() >= kMaxEarly) return;
            e.early.push_back(line);
        }
    }
    if (!agent) {
        log::debug(kIceLogTarget, "ice: early remote candidate buffered",
                   {{"peer", short_key(peer_key)}, {"line", log::quoted(line)}});
        return;
    }
    if (parsed) {
        log::debug(kIceLogTarget, "ice: remote candidate", {{"peer", short_key(peer_key)}, {"line", log::quoted(line)}});
        agent->add_remote(*parsed);
    } else {
        log::debug(kIceLogTarget, "ice: unparsable remote candidate",
                   {{"peer", short_key(peer_key)}, {"line", log::quoted(line)}});
    }
}

void IceManager::set_known_peers(const std::vector<std::string>& peer_keys) {
    // Each new peer list closes the refusal summary for the previous map.
    close_refusals();
    const std::set<std::string> known(peer_keys.begin(), peer_keys.end());
    std::vector<std::pair<std::string, std::shared_ptr<ice::Agent>>> gone;
    {
        // A departed peer's whole entry goes: one that comes back gets new credentials.
        std::lock_guard lock(mutex_);
        for (auto it = peers_.begin(); it != peers_.end();) {
            if (known.contains(it->first)) {
                ++it;
                continue;
            }
            if (it->second.agent) gone.emplace_back(it->first, std::move(it->second.agent));
            it = peers_.erase(it);
        }
    }
    // Agents are stopped and direct paths cleared outside the lock.
    for (auto& [key, agent] : gone) {
        agent->stop();
        deps_.proxies->clear_direct(key);
    }
}

// Stops the agents but keeps every entry with its credentials and remote values. The proxies'
// direct paths are not cleared here.
void IceManager::stop() {
    close_refusals();
    std::vector<std::shared_ptr<ice::Agent>> agents;
    {
        std::lock_guard lock(mutex_);
        for (auto& [key, e] : peers_)
            if (e.agent) agents.push_back(std::move(e.agent));
    }
    for (auto& a : agents) a->stop();
}

// Keeps every entry but gives each one new local credentials and clears its remote, refused and
// early state. Running agents are stopped outside the lock, and their direct paths are cleared.
void IceManager::restart() {
    std::vector<std::pair<std::string, std::shared_ptr<ice::Agent>>> old;
    {
        std::lock_guard lock(mutex_);
        for (auto& [key, e] : peers_) {
            // New credentials make the peer replace its agent too when our next Offer comes.
            e.local = signal::new_ice_credentials();
            e.remote.reset();
            e.refused.reset();
            e.early.clear();
            if (e.agent) old.emplace_back(key, std::move(e.agent));
        }
    }
    for (auto& [key, agent] : old) {
        agent->stop();
        deps_.proxies->clear_direct(key);
    }
}

// Returns nullptr for an unknown peer, and does not create an entry the way entry() does.
std::shared_ptr<ice::Agent> IceManager::agent_for_test(const std::string& peer_key) const {
    std::lock_guard lock(mutex_);
    auto it = peers_.find(peer_key);
    return it == peers_.end() ? nullptr : it->second.agent;
}

// Returns 0 for an unknown peer, without creating an entry.
std::size_t IceManager::early_count_for_test(const std::string& peer_key) const {
    std::lock_guard lock(mutex_);
    auto it = peers_.find(peer_key);
    return it == peers_.end() ? 0 : it->second.early.size();
}

}  // namespace sivex::engine
