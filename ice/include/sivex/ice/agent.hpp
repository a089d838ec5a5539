// One ICE agent: its socket, its checklist and the two loops (receive, tick)
// that feed the checklist on the runtime thread.
#pragma once

#include <utility>

#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "sivex/ice/checklist.hpp"
#include "sivex/ice/queue.hpp"

namespace sivex::ice {

struct AgentConfig {
    Credentials credentials;
    bool controlling = false;
    std::vector<udp::endpoint> stun_servers;
    std::vector<IpNet> overlay;
    Timings timings{};
    bool loopback_allowed = false;  // tests only: agents of one process meet on loopback
};

// Shared by whoever uses, feeds or stops the agent. The agent runs until stop()
// or consent loss, whoever else still holds it: dropping references never stops it.
class Agent final : public std::enable_shared_from_this<Agent>, private Output {
public:
    // Binds a UDP socket to 0.0.0.0 port 0, queues a host candidate for every
    // usable local address (not `wg_iface`'s) and starts the agent's loops.
    // Errors: binding the socket or reading its address, and "Too many open files" when the
    // socket would take one of the last kAgentDescriptorReserve descriptors (core/descriptors.hpp).
    static std::shared_ptr<Agent> start(asio::any_io_executor executor, AgentConfig config,
                                        std::string_view wg_iface, boost::system::error_code& ec);
    // As start(), offering `hosts` as the host addresses instead of the machine's.
    static std::shared_ptr<Agent> start_with_hosts(asio::any_io_executor executor, AgentConfig config,
                                                   const std::vector<IpAddr>& hosts,
                                                   boost::system::error_code& ec);

    void add_remote(const Candidate& candidate);
    // Ends the agent now: its loops stop, its socket closes, both queues close.
    void stop();
    bool running() const { return !stopped_; }

    // LocalCandidate, Nominated, ConsentLost; closed when the agent ends.
    AsyncQueue<AgentEvent>& events() { return events_; }
    // Application datagrams from the nominated path; closed when the agent ends.
    DatagramQueue& data() { return data_; }
    // Where the direct path sends: none until nomination and after consent loss.
    std::optional<udp::endpoint> selected() const { return selected_; }
    // Sends on the agent's socket without waiting (dropped when it would block).
    void send_direct(std::span<const std::byte> datagram, const udp::endpoint& to);
    udp::endpoint local_endpoint() const { return local_; }
    std::uint64_t packets_sent() const { return sent_; }
    std::size_t remote_count() const { return checklist_.remote_count(); }

    Agent(asio::any_io_executor executor, udp::socket socket, ChecklistConfig config);
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

private:
    void launch();
    static asio::awaitable<void> receive_loop(std::shared_ptr<Agent> self);
    static asio::awaitable<void> tick_loop(std::shared_ptr<Agent> self);
    void after_checklist(Clock::time_point tick_before);

    void send(Bytes datagram, const udp::endpoint& to) override;
    void event(AgentEvent event) override;
    void data(Bytes datagram) override;
    void select(std::optional<udp::endpoint> remote) override;

    udp::socket socket_;
    udp::endpoint local_;
    asio::steady_timer tick_;
    AsyncQueue<AgentEvent> events_;
    DatagramQueue data_;
    Checklist checklist_;
    std::optional<udp::endpoint> selected_;
    bool stopped_ = false;
    std::uint64_t sent_ = 0;
    std::array<std::byte, 1600> buffer_;  // every datagram is received here
    udp::endpoint sender_;
};

}  // namespace sivex::ice
