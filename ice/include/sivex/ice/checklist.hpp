// The agent's decisions without I/O: which checks to send when, what answers mean,
// nomination in both roles and consent. The agent task feeds it time, remote
// candidates and datagrams; it answers through an Output.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sivex/ice/candidate.hpp"
#include "sivex/ice/stun.hpp"

namespace sivex::ice {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct LocalCandidate {
    Candidate candidate;
};
struct Nominated {
    udp::endpoint remote;
};
struct ConsentLost {};
using AgentEvent = std::variant<LocalCandidate, Nominated, ConsentLost>;

// Every interval of the agent; tests shrink them.
struct Timings {
    milliseconds check{250};          // checks while looking for a path
    milliseconds slow_check{5000};    // checks once nothing answered for slow_after
    milliseconds slow_after{30000};
    milliseconds consent{5000};       // consent checks on the selected path
    milliseconds consent_timeout{25000};
    milliseconds stun_window{2000};   // how long STUN-server answers count
};

struct Credentials {
    std::string local_ufrag, local_pwd, remote_ufrag, remote_pwd;
};

struct ChecklistConfig {
    Credentials credentials;
    bool controlling = false;
    std::vector<udp::endpoint> stun_servers;
    std::vector<IpNet> overlay;     // remotes in these networks get no checks
    udp::endpoint local_address;    // the socket's, for an srflx candidate's related address
    Timings timings{};
    bool loopback_allowed = false;  // tests only: agents of one process meet on loopback
};

// Where the checklist's decisions go.
class Output {
public:
    virtual ~Output() = default;
    virtual void send(Bytes datagram, const udp::endpoint& to) = 0;
    virtual void event(AgentEvent event) = 0;
    // Application data received on the nominated path (a view of the receive buffer).
    virtual void data(Bytes datagram) = 0;
    // The selected remote address changed (set on nomination, emptied on consent loss).
    virtual void select(std::optional<udp::endpoint> remote) = 0;
};

class Checklist {
public:
    // Remote candidates beyond this many are ignored: a peer cannot make the agent
    // check an unbounded list of addresses.
    static constexpr std::size_t kMaxRemotes = 32;
    static constexpr std::size_t kChecksKept = 8;

    Checklist(ChecklistConfig config, Output& out, Clock::time_point now);

    // Sends the STUN-server queries; the first tick is due at once.
    void start(Clock::time_point now);
    void add_remote(const Candidate& candidate);
    // Call when now >= next_tick().
    void on_tick(Clock::time_point now);
    void on_datagram(Bytes datagram, const udp::endpoint& from, Clock::time_point now);

    Clock::time_point next_tick() const { return next_tick_; }
    bool ended() const { return ended_; }
    bool nominated() const { return nominated_; }
    std::optional<udp::endpoint> selected() const { return selected_; }
    std::size_t remote_count() const { return remotes_.size(); }

private:
    struct Remote {
        udp::endpoint address;
        std::array<TransactionId, kChecksKept> checks{};  // ring of the last sent
        std::size_t check_count = 0;
        std::size_t check_next = 0;
        bool valid = false;          // our own check to it was answered
        bool use_candidate = false;  // the controlling peer nominated it before it was valid

        void remember(const TransactionId& id);
        bool sent(const TransactionId& id) const;
    };

    Remote* find(const udp::endpoint& address);
    Remote* add(const udp::endpoint& address);
    bool in_overlay(const udp::endpoint& address) const;
    std::optional<std::string_view> refusal(const udp::endpoint& address) const;
    void send_check(Remote& remote);
    void on_request(Bytes datagram, const StunView& message, const udp::endpoint& from,
                    Clock::time_point now);
    void on_success(Bytes datagram, const StunView& message, const udp::endpoint& from,
                    Clock::time_point now);
    void mark_valid(Remote& remote, Clock::time_point now);
    void nominate(const udp::endpoint& remote, Clock::time_point now, const char* message);
    void lose_consent(Clock::time_point now);

    ChecklistConfig config_;
    Output& out_;
    std::uint64_t tie_breaker_ = 0;
    std::vector<TransactionId> stun_transactions_;
    std::vector<Remote> remotes_;
    bool nominated_ = false;
    bool ended_ = false;
    std::optional<udp::endpoint> selected_;
    Clock::time_point start_;
    Clock::time_point last_seen_;
    Clock::time_point next_tick_;
    std::vector<std::byte> scratch_;  // every outgoing message is built here
};

}  // namespace sivex::ice
