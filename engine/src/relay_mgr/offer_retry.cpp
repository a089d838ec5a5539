// The offer retry task: every proxied peer of the map that has not answered an Offer with its
// current terms (lazy runs: every active one this side offered to) is offered again, forced, on
// its own doubling schedule; a new relay address makes every schedule due at once.
#include "relay_mgr_tasks.hpp"

namespace asio = boost::asio;

namespace sivex::engine {

std::chrono::milliseconds retry_delay(std::uint32_t attempts, const RelayTimings& timings) {
    // Far past any maximum in use, and short of shifting the first delay out of range.
    if (attempts == 0 || attempts > 40) return timings.retry_max;
    const std::uint64_t ms = static_cast<std::uint64_t>(timings.retry_first.count()) << (attempts - 1);
    return std::min(std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(ms, INT64_MAX))),
                    timings.retry_max);
}

asio::awaitable<void> run_offer_retry(std::shared_ptr<RelayManagerState> s) {
    if (!s->retry_seen_url) s->retry_seen_url = s->current_relay_url().value_or("");
    auto deadline = s->clock->now();
    const PeerOffers::WorldOf world = offer_world_of(s);
    const PeerOffers::TermsOf terms = [st = s.get()](const std::string& peer) { return offer_terms_digest(*st, peer); };
    for (;;) {
        std::string url = s->current_relay_url().value_or("");
        const bool relay_moved = url != *s->retry_seen_url;
        carry_out(s, s->offers->on_retry_tick(proxied_map_peers(*s), relay_moved, s->clock->now(), s->timings, world, terms));
        // Seen only once the tick that saw it went through: a tick that threw leaves the move to
        // the task's next run.
        s->retry_seen_url = std::move(url);
        // An agent refused for want of descriptors has no Offer or Answer left to start it (its
        // peer answered): it waits for a free descriptor on this schedule. After the Offers, so
        // that a start which keeps throwing holds none of them back: its throw ends the run, and
        // the run again, after its pause, ticks at once.
        if (s->ice) s->ice_hooks->retry_refused_agents();
        // Ticks missed while the process was stalled are made up at once.
        deadline += s->timings.retry_tick;
        co_await s->clock->wait_until(deadline);
    }
}

}  // namespace sivex::engine
