// What the relay manager's tasks share: settings, the peers' Offer records, the signal client, the
// data path and the seams. One per run, held by the manager and every task.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "key_set.hpp"
#include "peer_offers.hpp"
#include "signal_link.hpp"
#include "sivex/engine/relay_mgr.hpp"
#include "sivex/mgmt/grpc/event.hpp"

namespace sivex::engine {

// What the peer answers an Offer with and its agent is started from: the relay address and, with
// ICE, this side's credentials. Without ICE each Offer draws fresh credentials that no agent uses,
// so only the address counts.
struct OfferTerms {
    std::string relay_url;
    std::optional<std::string> credentials;
    bool operator==(const OfferTerms&) const = default;
    // FNV-1a over the fields; two terms that differ collide once in 2^64.
    std::uint64_t digest() const;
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

    // Each peer's Offer: one record per peer of the map (see peer_offers.hpp). Made at start.
    std::unique_ptr<PeerOffers> offers;
    // The Offers handed to the sender tasks.
    std::shared_ptr<KeyQueue> offer_queue;
    // Peers of the current network map; messages from anyone else are dropped after they open.
    KeySet known;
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

    // The relay address the retry task last saw, kept across its runs and written only once the
    // tick that read it went through: one that moves while the task waits to be run again, or
    // that a tick which then threw had read, still makes every schedule due.
    std::optional<std::string> retry_seen_url;

    // Uplink changes so far; each one also wakes `uplink_changed`'s waiters (the reconnect and
    // lookup pauses), which compare the count with the one they last saw.
    std::uint64_t uplink_changes = 0;
    std::shared_ptr<mgmt::grpc::Event> uplink_changed;  // made at start

    // A task's stop. Whether it was asked for is the only thing that tells our stop from a fault:
    // a hook may throw the very error a cancelled wait throws.
    struct TaskStop {
        boost::asio::cancellation_signal signal;
        bool requested = false;
        // The task has ended: its slot still holds the spawn's handler until the stop goes, and
        // emitting into it would reach a frame that is gone.
        bool finished = false;
        void request() {
            requested = true;
            if (!finished) signal.emit(boost::asio::cancellation_type::terminal);
        }
    };
    // The stops of the running tasks, requested by stop(); a finished task's goes with it.
    std::map<std::uint64_t, std::unique_ptr<TaskStop>> stops;
    std::uint64_t next_stop = 0;
    bool stopped = false;

    std::optional<std::string> current_relay_url() const { return paths->current_relay_url(); }
    RelayInfo settings_copy() const {
        std::lock_guard lock(settings_mutex);
        return settings;
    }
    // Makes a fresh run of a task each time it is called.
    using TaskBody = std::function<boost::asio::awaitable<void>()>;
    // Spawns a task bound to a stop this state owns; returns the stop's key in `stops`. A task
    // that throws, other than on its stop or the manager's, is logged ("relay: task ended") and
    // run again after `timings.task_restart`; one that returns has finished its work.
    std::uint64_t spawn(TaskBody body, const char* name);
};

}  // namespace sivex::engine
