// The signal task: builds the signal channel, retried with back-off until the service answers,
// offers what peer_endpoint could not offer meanwhile, then runs the signal stream.
#include <fmt/format.h>

#include "relay_mgr_tasks.hpp"
#include "sivex/core/log.hpp"

namespace asio = boost::asio;

namespace sivex::engine {

asio::awaitable<void> run_signal(std::shared_ptr<RelayManagerState> s) {
    // Run again after a throw, the task keeps the channel it built and runs the stream anew.
    if (s->signal->connected()) {
        co_await run_signal_stream(s);
        co_return;
    }
    UplinkBackoff backoff(s->timings.stream_backoff_first, s->timings.stream_backoff_max, s->uplink_changes);
    for (;;) {
        auto connected = co_await s->connect_signal(s->signal_url, s->keys);
        if (connected) {
            s->signal->connect(std::move(*connected));
            break;
        }
        auto e = connected.error().context(fmt::format("signal connect {}", s->signal_url));
        log::warn(kRelayLogTarget, "signal: connect failed",
                  {{"error", e.chain_text()}, {"retry_in", delay_text(backoff.delay())}});
        auto uplink = co_await uplink_pause(s, backoff.delay(), backoff.seen_uplink_changes());
        backoff.after_pause(uplink);
    }
    // What peer_endpoint could not offer while the channel was missing.
    if (!s->lazy) {
        for (const auto& peer : proxied_map_peers(*s)) request_offer(s, peer, OfferRequest::first, false);
    }
    co_await run_signal_stream(s);
}

}  // namespace sivex::engine
