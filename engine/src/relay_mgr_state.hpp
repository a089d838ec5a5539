// What the relay manager's tasks share: settings, offer bookkeeping, the signal client, the data
// path and the seams. One per run, held by the manager and every task.
#pragma once

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "sivex/engine/relay_mgr.hpp"
#include "sivex/mgmt/grpc/event.hpp"

namespace sivex::engine {

// A mutex-guarded set of key texts; the lock is held only inside each call.
class KeySet {
public:
    // True when the key was not there before.
    bool insert(const std::string& key) {
        std::lock_guard lock(mutex_);
        return keys_.insert(key).second;
    }
    void erase(const std::string& key) {
        std::lock_guard lock(mutex_);
        keys_.erase(key);
    }
    bool contains(const std::string& key) const {
        std::lock_guard lock(mutex_);
        return keys_.contains(key);
    }
    void clear() {
        std::lock_guard lock(mutex_);
        keys_.clear();
    }
    void replace(const std::vector<std::string>& keys) {
        std::lock_guard lock(mutex_);
        keys_ = std::unordered_set<std::string>(keys.begin(), keys.end());
    }
    // Drops every key that is not in `keep`.
    void keep_only(const KeySet& keep) {
        std::lock_guard lock(mutex_);
        std::erase_if(keys_, [&](const std::string& key) { return !keep.contains(key); });
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return keys_.size();
    }

private:
    mutable std::mutex mutex_;
    std::unordered_set<std::string> keys_;
};

// An unbounded queue of key texts with one waiting reader (lazy activation).
class KeyQueue {
public:
    explicit KeyQueue(const boost::asio::any_io_executor& ex) : changed_(ex) {}
    void push(std::string key) {
        if (closed_) return;
        items_.push_back(std::move(key));
        changed_.notify();
    }
    void close() {
        closed_ = true;
        changed_.notify();
    }
    // None once closed and empty.
    boost::asio::awaitable<std::optional<std::string>> pop();

private:
    std::deque<std::string> items_;
    bool closed_ = false;
    mgmt::grpc::Event changed_;
};

// The signal client as the manager's tasks see it: empty until the signal task has built the
// channel, so that neither start nor apply ever waits for the signal service.
class SignalLink final : public signal::Signal {
public:
    explicit SignalLink(KeyPair keys) : keys_(std::move(keys)) {}
    bool connected() const { return inner_ != nullptr; }
    void connect(std::shared_ptr<signal::Signal> inner) { inner_ = std::move(inner); }

    // Before the channel exists: "Send RPC" / "ConnectStream RPC" over "signal not connected".
    boost::asio::awaitable<Result<void>> send(WgKey recipient, signalexchange::Body body) override;
    boost::asio::awaitable<Result<std::unique_ptr<signal::IncomingStream>>> open_stream() override;
    const KeyPair& keys() const override { return keys_; }
    // Before the channel exists there is no connection to test.
    void test_connection(std::chrono::milliseconds deadline) override;

private:
    KeyPair keys_;
    std::shared_ptr<signal::Signal> inner_;
};

// The offer retry schedule of one peer.
struct OfferRetry {
    std::uint32_t attempts = 0;
    std::chrono::steady_clock::time_point next_at;
};

struct RelayManagerState : std::enable_shared_from_this<RelayManagerState> {
    boost::asio::any_io_executor ex;
    KeyPair keys;
    std::string own_key;
    std::string iface;
    std::uint16_t port = 0;
    bool lazy = false;
    bool ice = false;
    RelayTimings timings;
    std::function<std::uint64_t()> unix_now;
    std::shared_ptr<TaskClock> clock;  // never null

    mutable std::mutex settings_mutex;
    RelayInfo settings;  // replaced whole

    std::string signal_url;  // as dialled
    std::function<boost::asio::awaitable<Result<std::shared_ptr<signal::Signal>>>(std::string url, KeyPair keys)>
        connect_signal;
    std::shared_ptr<SignalLink> signal;  // never null; connected by the signal task
    std::shared_ptr<DataPath> paths;
    std::shared_ptr<IceHooks> ice_hooks;  // never null

    KeySet offered;
    KeySet answered;
    // Peers with an Offer queued for or held by a sender task, at most one each, and whether
    // its failure clears the peer's lazy active flag (single thread: start_offer and the senders).
    std::map<std::string, bool> sending;
    // The Offers start_offer hands to the sender tasks.
    std::shared_ptr<KeyQueue> offers;
    // Peers of the current network map; messages from anyone else are dropped after they open.
    KeySet known;
    // The retry task's schedule per peer (single thread: only that task and set_known_peers touch it).
    std::map<std::string, OfferRetry> retries;
    // Lazy runs: peers whose WireGuard traffic asks for an Offer.
    std::shared_ptr<KeyQueue> activations;

    mutable std::mutex direct_listener_mutex;
    std::function<void(const std::string&, bool)> direct_listener;
    void direct_changed(const std::string& peer_key, bool direct) const {
        std::function<void(const std::string&, bool)> listener;
        {
            std::lock_guard lock(direct_listener_mutex);
            listener = direct_listener;
        }
        if (listener) listener(peer_key, direct);
    }

    // The STUN list last handed to a lookup, and how many lists were: a lookup that finishes
    // after a newer list was given is dropped.
    std::vector<std::string> stun_urls;
    std::uint64_t stun_generation = 0;
    StunResolver resolve_stun;  // never null
    std::optional<std::uint64_t> stun_task;  // the current lookup's stop

    // Uplink changes so far; each one also wakes `uplink_changed`'s waiters (the reconnect and
    // lookup pauses), which compare the count with the one they last saw.
    std::uint64_t uplink_changes = 0;
    std::shared_ptr<mgmt::grpc::Event> uplink_changed;  // made at start

    // The stops of the running tasks, emitted by stop(); a finished task's goes with it.
    std::map<std::uint64_t, std::unique_ptr<boost::asio::cancellation_signal>> stops;
    std::uint64_t next_stop = 0;
    bool stopped = false;

    std::optional<std::string> current_relay_url() const { return paths->current_relay_url(); }
    RelayInfo settings_copy() const {
        std::lock_guard lock(settings_mutex);
        return settings;
    }
    // Spawns a task bound to a stop this state owns; returns the stop's key in `stops`.
    std::uint64_t spawn(boost::asio::awaitable<void> task, const char* name);
};

// How many Offers are sent at once: with a frozen signal service each holds a sender for a whole
// Send deadline, so the others wait for a free sender, not for every deadline before theirs.
inline constexpr int kOfferSenders = 8;

// Hands an Offer to one peer to the sender tasks (see offer_sender.cpp) and returns at once;
// nothing when one is already outstanding for the peer.
void start_offer(const std::shared_ptr<RelayManagerState>& s, const std::string& peer_key, bool forced,
                 bool lazy_reset);

// A plain wait on the tasks' clock (their back-offs and probes).
boost::asio::awaitable<void> sleep_for(std::shared_ptr<TaskClock> clock, std::chrono::milliseconds d);

// A reconnect or lookup back-off: doubling from `first` to `max`, and back at `first` after an
// uplink change, since what failed over the old uplink may work over the new one at once.
class UplinkBackoff {
public:
    UplinkBackoff(std::chrono::milliseconds first, std::chrono::milliseconds max, std::uint64_t uplink_changes)
        : first_(first), max_(max), delay_(first), seen_(uplink_changes) {}
    std::chrono::milliseconds delay() const { return delay_; }
    std::uint64_t seen_uplink_changes() const { return seen_; }
    // After a success over the uplink as it is now.
    void restart(std::uint64_t uplink_changes) {
        delay_ = first_;
        seen_ = uplink_changes;
    }
    // After a pause that ended with `uplink_changes` counted.
    void after_pause(std::uint64_t uplink_changes) {
        if (uplink_changes != seen_) {
            restart(uplink_changes);
            return;
        }
        delay_ = std::min(delay_ * 2, max_);
    }

private:
    std::chrono::milliseconds first_, max_, delay_;
    std::uint64_t seen_;
};

// Sleeps `d`, cut short by an uplink change (no sleep at all when one came after
// `seen_uplink_changes`); returns the uplink changes counted at its end.
boost::asio::awaitable<std::uint64_t> uplink_pause(std::shared_ptr<RelayManagerState> s, std::chrono::milliseconds d,
                                                   std::uint64_t seen_uplink_changes);

// The tasks.
// Builds the signal channel (retried with back-off), then runs the signal stream.
boost::asio::awaitable<void> run_signal(std::shared_ptr<RelayManagerState> s);
boost::asio::awaitable<void> run_signal_stream(std::shared_ptr<RelayManagerState> s);
boost::asio::awaitable<void> run_offer_retry(std::shared_ptr<RelayManagerState> s);
// Sends the Offers of the queue one at a time; kOfferSenders of them share the queue.
boost::asio::awaitable<void> run_offer_sender(std::shared_ptr<RelayManagerState> s, std::shared_ptr<KeyQueue> q);
boost::asio::awaitable<void> run_lazy_activation(std::shared_ptr<RelayManagerState> s, std::shared_ptr<KeyQueue> q);
boost::asio::awaitable<void> run_lazy_deactivation(std::shared_ptr<RelayManagerState> s);
// Looks the STUN list up in its own task (when it changed) and hands the servers to the ICE manager.
void set_stun_urls(const std::shared_ptr<RelayManagerState>& s, const std::vector<std::string>& urls);
// Re-offers, forced, to every proxied peer after a relay (re)connect outside lazy mode.
void reoffer_after_relay_connect(const std::shared_ptr<RelayManagerState>& s);
// After the ICE agents started over with new credentials: re-offers, forced, to every lazy peer
// of the map whose traffic flows (its next retry is scheduled as after an activation).
void reoffer_active_lazy_peers(const std::shared_ptr<RelayManagerState>& s);

}  // namespace sivex::engine
