// The agent task: one receive loop and one tick loop around the checklist.
#include "sivex/ice/agent.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sivex/core/descriptors.hpp"
#include "sivex/core/log.hpp"
#include "log_target.hpp"

namespace sivex::ice {

namespace {

using detail::kAgentTarget;

// Completion handler of both loops: a null pointer means the loop returned normally, a
// std::exception is logged as a warning.
void log_escape(std::exception_ptr e) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        log::warn(kAgentTarget, "ice: agent task failed", {{"error", x.what()}});
    }
}

}  // namespace

// Members are built in declaration order, so local_ reads config.local_address before the config
// is moved into checklist_, and the queues exist before the checklist can report through *this.
Agent::Agent(asio::any_io_executor executor, udp::socket socket, ChecklistConfig config)
    : socket_(std::move(socket)),
      local_(config.local_address),
      tick_(executor),
      events_(executor),
      data_(executor),
      checklist_(std::move(config), *this, Clock::now()) {}

std::shared_ptr<Agent> Agent::start(asio::any_io_executor executor, AgentConfig config,
                                    std::string_view wg_iface, boost::system::error_code& ec) {
    return start_with_hosts(executor, std::move(config), host_addresses(wg_iface), ec);
}

std::shared_ptr<Agent> Agent::start_with_hosts(asio::any_io_executor executor, AgentConfig config,
                                               const std::vector<IpAddr>& hosts,
                                               boost::system::error_code& ec) {
    udp::socket socket(executor);
    socket.open(udp::v4(), ec);
    // A socket whose descriptor falls in the reserve is closed again and the call reports
    // too_many_files_open instead of close's result.
    if (!ec && in_descriptor_reserve(socket.native_handle(), kAgentDescriptorReserve)) {
        socket.close(ec);
        ec = make_error_code(boost::system::errc::too_many_files_open);
    }
    // Each step runs only when the previous ones succeeded, so `ec` holds the first error and
    // nullptr is returned with it.
    if (!ec) socket.bind(udp::endpoint(boost::asio::ip::address_v4::any(), 0), ec);
    if (!ec) socket.non_blocking(true, ec);
    udp::endpoint local;
    // Port 0 let the system choose; this port is reused for every host candidate and as the srflx
    // related address.
    if (!ec) local = socket.local_endpoint(ec);
    if (ec) return nullptr;

    ChecklistConfig checklist{
        .credentials = std::move(config.credentials),
        .controlling = config.controlling,
        .stun_servers = std::move(config.stun_servers),
        .overlay = std::move(config.overlay),
        .local_address = local,
        .timings = config.timings,
        .loopback_allowed = config.loopback_allowed,
    };
    auto agent = std::make_shared<Agent>(executor, std::move(socket), std::move(checklist));
    // Host candidates are queued before launch(), so readers of events() see them ahead of
    // anything the checklist reports.
    for (const auto& host : hosts) {
        agent->events_.push(LocalCandidate{Candidate{
            .foundation = candidate_foundation(CandidateKind::Host, host),
            .component = 1,
            .priority = kHostPriority,
            .address = udp::endpoint(host, local.port()),
            .related = std::nullopt,
            .kind = CandidateKind::Host,
        }});
    }
    // launch() calls shared_from_this(), which needs the agent already owned by the shared_ptr
    // made above.
    agent->launch();
    return agent;
}

void Agent::launch() {
    // start() runs before the loops, so the STUN-server queries are out and the tick loop's first
    // wait ends at once.
    checklist_.start(Clock::now());
    // Each loop holds a shared_ptr to the agent, keeping it alive until stop() or consent loss
    // ends both loops.
    asio::co_spawn(tick_.get_executor(), receive_loop(shared_from_this()), log_escape);
    asio::co_spawn(tick_.get_executor(), tick_loop(shared_from_this()), log_escape);
}

void Agent::add_remote(const Candidate& candidate) {
    if (stopped_) return;
    auto before = checklist_.next_tick();
    checklist_.add_remote(candidate);
    after_checklist(before);
}

// A second call does nothing. Cancelling the timer and closing the socket end the pending waits,
// after which both loops see stopped_ and leave; closed queues make readers get none.
void Agent::stop() {
    if (stopped_) return;
    stopped_ = true;
    boost::system::error_code ignored;
    tick_.cancel();
    socket_.close(ignored);
    selected_.reset();
    events_.close();
    data_.close();
}

// The socket is non-blocking, so a send that would block fails and, like any other send error, is
// ignored: the datagram is dropped.
void Agent::send_direct(std::span<const std::byte> datagram, const udp::endpoint& to) {
    boost::system::error_code ignored;
    socket_.send_to(asio::buffer(datagram.data(), datagram.size()), to, 0, ignored);
}

// Called after every checklist entry point with the tick deadline it had before, so an ended
// checklist stops the agent and an earlier deadline reaches the timer.
void Agent::after_checklist(Clock::time_point tick_before) {
    if (checklist_.ended()) {
        stop();
        return;
    }
    // The checklist moved its next tick earlier: wake the tick loop to re-arm.
    if (checklist_.next_tick() < tick_before) tick_.cancel();
}

asio::awaitable<void> Agent::receive_loop(std::shared_ptr<Agent> self) {
    while (!self->stopped_) {
        auto [ec, n] = co_await self->socket_.async_receive_from(
            asio::buffer(self->buffer_), self->sender_, asio::as_tuple(asio::use_awaitable));
        // stop() completes the pending receive with an error; stopped_ is checked first so that it
        // is not treated as a datagram error.
        if (self->stopped_) break;
        if (ec) {
            // Errors are skipped; one that says the socket is unusable ends the loop.
            if (ec == asio::error::bad_descriptor) break;
            continue;
        }
        // The datagram is a view of buffer_, valid only during on_datagram; application data
        // survives it only because the DatagramQueue push copies it.
        auto before = self->checklist_.next_tick();
        self->checklist_.on_datagram(std::span<const std::byte>(self->buffer_.data(), n), self->sender_,
                                     Clock::now());
        self->after_checklist(before);
    }
}

asio::awaitable<void> Agent::tick_loop(std::shared_ptr<Agent> self) {
    while (!self->stopped_) {
        // Re-armed every round from the checklist, so a deadline moved by add_remote or a datagram
        // takes effect here.
        self->tick_.expires_at(self->checklist_.next_tick());
        boost::system::error_code ec;
        co_await self->tick_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (self->stopped_) break;
        auto now = Clock::now();
        // A cancel from after_checklist wakes the wait early; the loop then re-arms with the newer
        // deadline instead of ticking.
        if (now < self->checklist_.next_tick()) continue;  // woken to re-arm
        self->checklist_.on_tick(now);
        if (self->checklist_.ended()) self->stop();
    }
}

void Agent::send(Bytes datagram, const udp::endpoint& to) {
    // Counts every datagram the checklist sends, including those dropped by send_direct;
    // send_direct() called by users is not counted.
    ++sent_;
    send_direct(datagram, to);
}

void Agent::event(AgentEvent event) { events_.push(std::move(event)); }

// The push copies the datagram and drops it when the queue is full or closed.
void Agent::data(Bytes datagram) { data_.push(datagram); }

// Set by the checklist on nomination and emptied on consent loss; stop() also empties it.
void Agent::select(std::optional<udp::endpoint> remote) { selected_ = remote; }

}  // namespace sivex::ice
