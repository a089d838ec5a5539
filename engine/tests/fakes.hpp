// Test doubles for the engine: a scripted source, a recording host and a
// recording sleeper that waits a thousandth of the nominal time.
#pragma once

#include <cerrno>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "sivex/engine/host.hpp"
#include "sivex/engine/sleeper.hpp"
#include "sivex/engine/source.hpp"

namespace sivex::engine::test {

using namespace std::chrono_literals;

// Waits until cancelled (the wait of a call that only a race can end).
inline asio::awaitable<void> wait_forever() {
    asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await t.async_wait(asio::use_awaitable);
}

// Records every nominal duration; waits scale × that long for real, or, for the durations
// listed in `hold`, until release() or a cancellation.
class RecordingSleeper final : public Sleeper {
public:
    explicit RecordingSleeper(double scale = 0.001) : scale_(scale) {}
    asio::awaitable<void> sleep(std::chrono::milliseconds d) override {
        durations.push_back(d);
        if (on_sleep) on_sleep(d);
        if (hold.contains(d)) {
            co_await held();
            co_return;
        }
        auto real = std::chrono::duration_cast<std::chrono::microseconds>(d * scale_);
        asio::steady_timer t(co_await asio::this_coro::executor, real);
        co_await t.async_wait(asio::use_awaitable);
    }
    // Ends the held waits as if their time had come; nothing is held from then on.
    void release() {
        hold.clear();
        ++releases_;
        for (asio::steady_timer* t : held_) t->cancel();
    }
    std::vector<std::chrono::milliseconds> durations;
    std::set<std::chrono::milliseconds> hold;
    // Runs before each wait; it may throw (any type): that wait fails as it is called.
    std::function<void(std::chrono::milliseconds)> on_sleep;

private:
    asio::awaitable<void> held() {
        const int releases = releases_;
        asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        held_.insert(&t);
        struct Forget {
            std::set<asio::steady_timer*>& held;
            asio::steady_timer* timer;
            ~Forget() { held.erase(timer); }
        } forget{held_, &t};
        auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        if (releases_ == releases) throw boost::system::system_error(ec);
    }

    double scale_;
    int releases_ = 0;
    std::set<asio::steady_timer*> held_;
};

// One step of a scripted source: a result, or a call that blocks until abandoned.
struct Step {
    std::optional<SourceResult> result;  // none: block until cancelled
    static Step map(NetworkMap m) { return Step{SourceResult(std::move(m))}; }
    static Step error(SourceError e) { return Step{SourceResult(std::unexpected(std::move(e)))}; }
    static Step block() { return Step{}; }
};

// Yields its steps in order; after the last one it calls on_exhausted and blocks.
// Keeps a "lock" that an RAII guard in the call frame holds, to show that an
// abandoned call releases it.
class ScriptedSource final : public NetworkMapSource {
public:
    explicit ScriptedSource(std::deque<Step> steps) : steps_(std::move(steps)) {}

    void on_uplink_changed(std::chrono::milliseconds deadline) override { uplink_tests.push_back(deadline); }
    asio::awaitable<SourceResult> next_map() override {
        ++calls;
        if (locked) ++entered_while_locked;
        locked = true;
        struct Unlock {
            bool& flag;
            ~Unlock() { flag = false; }
        } unlock{locked};
        if (steps_.empty()) {
            if (on_exhausted) on_exhausted();
            co_await wait_forever();
        }
        Step step = std::move(steps_.front());
        steps_.pop_front();
        if (!step.result) {
            ++stored;  // something the call received before it had to wait
            try {
                co_await wait_forever();
            } catch (...) {
                ++cancelled;
                throw;
            }
        }
        co_return std::move(*step.result);
    }

    int calls = 0;
    int cancelled = 0;
    int stored = 0;
    int entered_while_locked = 0;
    std::vector<std::chrono::milliseconds> uplink_tests;
    bool locked = false;
    std::function<void()> on_exhausted;

private:
    std::deque<Step> steps_;
};

// Records host calls by name; results come from small scripts.
class RecordingHost final : public Host {
public:
    struct Call {
        Call(std::string op_, std::string iface_ = {}, std::uint16_t port_ = 0,
             std::vector<IpNet> networks_ = {}, std::vector<Peer> peers_ = {})
            : op(std::move(op_)), iface(std::move(iface_)), port(port_),
              networks(std::move(networks_)), peers(std::move(peers_)) {}
        std::string op;
        std::string iface;
        std::uint16_t port = 0;
        std::vector<IpNet> networks;
        std::vector<Peer> peers;
    };

    asio::awaitable<wg::CmdResult<void>> interface_up(InterfaceSettings s) override {
        calls.push_back({"interface_up", s.iface, s.listen_port, {s.address}, {}});
        if (on_interface_up) on_interface_up();
        if (hold_interface_up) {
            asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
            interface_gate_ = &t;
            auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
            interface_gate_ = nullptr;
            if (hold_interface_up) throw boost::system::system_error(ec);
        }
        if (busy_ports.contains(s.listen_port))
            co_return std::unexpected(wg::CommandError::command(
                "wg set private-key", "exit status: 1", "Unable to modify interface: Address already in use"));
        if (interface_error) co_return std::unexpected(*interface_error);
        co_return wg::CmdResult<void>{};
    }
    asio::awaitable<wg::CmdResult<void>> ensure_overlay_zone(std::string iface) override {
        calls.push_back({"ensure_overlay_zone", iface});
        co_return wg::CmdResult<void>{};
    }
    asio::awaitable<Result<LocalNetworks>> local_ipv4_networks(std::string iface) override {
        ++local_reads;
        calls.push_back({"local_ipv4_networks", iface});
        if (on_local_read) on_local_read(local_reads);
        if (hold_local_reads.contains(local_reads)) co_await wait_forever();
        if (!local_script.empty()) {
            local = local_script.front();
            if (local_script.size() > 1) local_script.pop_front();
        }
        if (local_unreadable || failing_local_reads.contains(local_reads))
            co_return fail(Error("reading the interface addresses", Error::from_errno(EMFILE)));
        co_return local;
    }
    asio::awaitable<std::vector<IpNet>> remove_routes(std::string iface, std::vector<IpNet> nets) override {
        calls.push_back({"remove_routes", iface, 0, nets});
        ++removals;
        std::vector<IpNet> kept;
        if (failing_removals.contains(removals)) kept = std::move(nets);
        co_return kept;
    }
    asio::awaitable<wg::CmdResult<void>> sync_peers(std::string iface, std::vector<Peer> peers) override {
        calls.push_back({"sync_peers", iface, 0, {}, std::move(peers)});
        if (on_sync) on_sync(calls.back().peers);
        if (sync_error) co_return std::unexpected(*sync_error);
        co_return wg::CmdResult<void>{};
    }
    asio::awaitable<std::vector<IpNet>> add_routes(std::string iface, std::vector<IpNet> nets) override {
        calls.push_back({"add_routes", iface, 0, nets});
        ++installs;
        std::vector<IpNet> failed;
        if (failing_installs.contains(installs)) failed = std::move(nets);
        co_return failed;
    }
    asio::awaitable<wg::CmdResult<void>> enable_ip_forward() override {
        calls.push_back({"enable_ip_forward"});
        if (forward_error) co_return std::unexpected(*forward_error);
        co_return wg::CmdResult<void>{};
    }
    asio::awaitable<wg::CmdResult<void>> apply_advertised_routes(std::string iface,
                                                                 std::vector<Route> routes) override {
        Call c{"apply_advertised_routes", iface};
        for (const Route& r : routes) c.networks.push_back(r.network);
        calls.push_back(std::move(c));
        if (firewall_error) co_return std::unexpected(*firewall_error);
        co_return wg::CmdResult<void>{};
    }
    asio::awaitable<wg::CmdResult<void>> apply_acl(std::string iface,
                                                   std::optional<std::vector<AclRule>> rules) override {
        calls.push_back({"apply_acl", iface});
        acl_calls.push_back(std::move(rules));
        if (acl_error) co_return std::unexpected(*acl_error);
        co_return wg::CmdResult<void>{};
    }
    asio::awaitable<wg::CmdResult<wg::DnsPublish>> publish_dns_records(std::vector<DnsRecord> records) override {
        calls.push_back({"publish_dns_records"});
        dns_calls.push_back(std::move(records));
        co_return dns_result;
    }
    asio::awaitable<std::vector<std::pair<WgKey, bool>>> take_peer_updates(std::string iface) override {
        calls.push_back({"take_peer_updates", iface});
        co_return peer_updates;
    }
    asio::awaitable<Result<std::string>> default_routes() override {
        ++routes_reads;
        if (on_routes_read) on_routes_read(routes_reads);
        if (routes_unreadable) co_return fail(Error("reading /proc/net/route", Error::from_errno(EMFILE)));
        co_return routes;
    }
    void open_network_notices(const asio::any_io_executor&) override { subscribed = true; }
    // Reports one of `network_events` kernel notices at once; none left: waits for
    // kernel_notice() or until cancelled.
    asio::awaitable<void> network_changed() override {
        while (network_events == 0) {
            asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
            notice_waiter_ = &t;
            struct Clear {
                asio::steady_timer*& waiter;
                ~Clear() { waiter = nullptr; }
            } clear{notice_waiter_};
            auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
            if (network_events == 0) throw boost::system::system_error(ec);
        }
        --network_events;
    }
    // Lets a held interface_up go on.
    void release_interface_up() {
        hold_interface_up = false;
        if (interface_gate_) interface_gate_->cancel();
    }
    // A change the kernel reports; as with a netlink socket, none is kept before the subscription.
    void kernel_notice() {
        if (!subscribed) return;
        ++network_events;
        if (notice_waiter_) notice_waiter_->cancel();
    }

    std::vector<std::string> ops() const {
        std::vector<std::string> out;
        for (const auto& c : calls) out.push_back(c.op);
        return out;
    }
    std::vector<Call> calls_of(std::string_view op) const {
        std::vector<Call> out;
        for (const auto& c : calls)
            if (c.op == op) out.push_back(c);
        return out;
    }

    std::vector<Call> calls;
    std::set<std::uint16_t> busy_ports;
    bool hold_interface_up = false;  // interface_up waits for release_interface_up() or a cancellation
    std::function<void()> on_interface_up;  // before the hold
    // remove_routes calls (by number, from 1) that remove nothing: all their networks come back.
    std::set<int> failing_removals;
    int removals = 0;
    // add_routes calls (by number, from 1) that install nothing: all their networks come back.
    std::set<int> failing_installs;
    int installs = 0;
    std::optional<wg::CommandError> interface_error;
    std::optional<wg::CommandError> sync_error;
    std::function<void(const std::vector<Peer>&)> on_sync;  // before sync_error is read
    std::string routes;  // what default_routes reports
    std::optional<wg::CommandError> firewall_error;
    std::optional<wg::CommandError> acl_error;
    std::optional<wg::CommandError> forward_error;
    std::vector<std::optional<std::vector<AclRule>>> acl_calls;
    std::vector<std::vector<DnsRecord>> dns_calls;
    wg::CmdResult<wg::DnsPublish> dns_result = wg::DnsPublish::Reloaded;
    LocalNetworks local;
    // Successive readings (the last one repeats).
    std::deque<LocalNetworks> local_script;
    std::function<void(int)> on_local_read;  // may throw: a reading that fails
    int local_reads = 0;
    // Readings that fail (out of descriptors): those by number (the script still moves on), or
    // all of them while set.
    std::set<int> failing_local_reads;
    bool local_unreadable = false;
    bool routes_unreadable = false;
    std::set<int> hold_local_reads;  // these readings (by number) wait until cancelled
    std::function<void(int)> on_routes_read;  // may throw
    int routes_reads = 0;
    int network_events = 0;
    bool subscribed = false;
    std::vector<std::pair<WgKey, bool>> peer_updates;

private:
    asio::steady_timer* notice_waiter_ = nullptr;
    asio::steady_timer* interface_gate_ = nullptr;
};

}  // namespace sivex::engine::test
