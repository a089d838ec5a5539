// The local-network notification queue: capacity one; an item carries the reading that
// raised it (the loop's alarms carry none).
//
// Waiting on it consumes nothing, so a wait that loses a race (and is cancelled)
// never loses a notification; the winner takes it explicitly with take. (A
// buffered Asio channel is avoided on purpose: in Boost 1.81 a cancelled receive
// can make the next try_send on the empty channel fail.)
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "sivex/engine/plan.hpp"

namespace sivex::engine {

namespace asio = boost::asio;

// One reading of the host's networks: the local networks and the default routes.
struct NetworkReading {
    LocalNetworks networks;
    std::string default_routes;
    bool operator==(const NetworkReading&) const = default;
};

// What connections to the services depend on: the machine's own addresses and default routes.
struct Uplink {
    std::vector<IpAddr> addresses;
    std::string default_routes;
    bool operator==(const Uplink&) const = default;
    static Uplink of(const NetworkReading& r) { return {r.networks.addresses, r.default_routes}; }
};

// What the engine has seen of the host; the watch compares each of its readings with it. Written
// by the engine alone: its start reading and each notification's set both parts; an apply's own
// reading sets the networks only, since the uplink is judged by the watch's readings alone (an
// apply's may already hold the change the watch is about to report). Empty parts: no reading yet.
struct SeenHost {
    std::optional<LocalNetworks> networks;
    std::optional<Uplink> uplink;
    // Whether the reading tells the engine anything it has not seen.
    bool news(const NetworkReading& r) const { return networks != r.networks || uplink != Uplink::of(r); }
};

class LocalNetNotify {
public:
    enum class Offer { Accepted, Full, Gone };

    explicit LocalNetNotify(asio::any_io_executor executor);

    // Without waiting: Accepted, Full (one already waits and absorbs this one, taking its
    // newer reading), or Gone (the receiving end closed).
    Offer offer(NetworkReading reading);
    Offer offer() { return offer(NetworkReading{}); }
    // Takes the waiting notification's reading, if one waits.
    std::optional<NetworkReading> take();
    bool try_take() { return take().has_value(); }
    bool pending() const { return pending_.has_value(); }
    bool closed() const { return closed_; }
    // The receiving end is gone: later offers are refused with Gone.
    void close();
    // Completes once a notification waits (or the queue is closed); takes nothing.
    asio::awaitable<void> ready();

private:
    asio::steady_timer wake_;  // an event: cancel() wakes the waiter
    std::optional<NetworkReading> pending_;
    bool closed_ = false;
};

}  // namespace sivex::engine
