// What the relay manager's tasks share: settings, offer bookkeeping, the signal client, the data
// path and the seams. One per run, held by the manager and every task.
#pragma once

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

private:
    KeyPair keys_;
    std::shared_ptr<signal::Signal> inner_;
};

// The offer retry schedule of one peer.
struct OfferRetry {
    std::uint32_t attempts = 0;
    std::chrono::steady_clock::time_point next_at;
};

struct RelayManagerState {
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

    // Task stops, emitted by stop().
    std::vector<std::unique_ptr<boost::asio::cancellation_signal>> stops;
    bool stopped = false;

    std::optional<std::string> current_relay_url() const { return paths->current_relay_url(); }
    RelayInfo settings_copy() const {
        std::lock_guard lock(settings_mutex);
        return settings;
    }
    // Spawns a task bound to a stop this state owns.
    void spawn(boost::asio::awaitable<void> task, const char* name);
};

// Offers to one peer (see relay_mgr.cpp); never fails to its caller.
boost::asio::awaitable<void> send_offer(std::shared_ptr<RelayManagerState> s, std::string peer_key, bool forced,
                                        bool lazy_reset);

// A plain wait on the tasks' clock (their back-offs and probes).
boost::asio::awaitable<void> sleep_for(std::shared_ptr<TaskClock> clock, std::chrono::milliseconds d);

// The tasks.
// Builds the signal channel (retried with back-off), then runs the signal stream.
boost::asio::awaitable<void> run_signal(std::shared_ptr<RelayManagerState> s);
boost::asio::awaitable<void> run_signal_stream(std::shared_ptr<RelayManagerState> s);
boost::asio::awaitable<void> run_offer_retry(std::shared_ptr<RelayManagerState> s);
boost::asio::awaitable<void> run_lazy_activation(std::shared_ptr<RelayManagerState> s, std::shared_ptr<KeyQueue> q);
boost::asio::awaitable<void> run_lazy_deactivation(std::shared_ptr<RelayManagerState> s);
// Looks the STUN list up in its own task (when it changed) and hands the servers to the ICE manager.
void set_stun_urls(const std::shared_ptr<RelayManagerState>& s, const std::vector<std::string>& urls);
// Re-offers, forced, to every proxied peer after a relay (re)connect outside lazy mode.
boost::asio::awaitable<void> reoffer_after_relay_connect(std::shared_ptr<RelayManagerState> s);

}  // namespace sivex::engine
