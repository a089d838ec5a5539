// The offer retry task: every proxied peer of the map that has not answered an Offer with its
// current terms (lazy runs: every active one this side offered to) is offered again, forced, on
// its own doubling schedule; a new relay address makes every schedule due at once.
#include <algorithm>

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
    auto& retries = s->retries;
    std::string seen_url = s->current_relay_url().value_or("");
    auto deadline = s->clock->now();
    for (;;) {
        // An agent refused for want of descriptors has no Offer or Answer left to start it (its
        // peer answered): it waits for a free descriptor on this schedule.
        if (s->ice) s->ice_hooks->retry_refused_agents();
        // A new relay connection starts every schedule again, due at once: the Offers so far
        // named the old relay. (Kept, not cleared: a lazy peer without a schedule is only retried
        // while its last Offer stands.)
        std::string url = s->current_relay_url().value_or("");
        if (url != seen_url) {
            for (auto& entry : retries) entry.second = OfferRetry{};
            seen_url = url;
        }
        auto peers = s->paths->proxied_peers();
        std::erase_if(retries, [&](const auto& entry) {
            return std::find(peers.begin(), peers.end(), entry.first) == peers.end();
        });
        const auto now = s->clock->now();
        for (const auto& peer : peers) {
            // Only peers of the current map are offered to.
            if (!s->known.contains(peer)) continue;
            // Lazy runs retry only the Offers that traffic asked for, while it lasts.
            if (s->lazy && !s->paths->is_active(peer)) {
                retries.erase(peer);
                continue;
            }
            // An Answer settles the peer only once an Offer with its current terms went out: one
            // to an Offer that went stale on its way leaves the peer's agent on the old terms.
            const bool answered = s->answered.contains(peer);
            if (answered && current_terms_offered(*s, peer)) {
                retries.erase(peer);
                continue;
            }
            auto it = retries.find(peer);
            if (s->lazy && it == retries.end()) {
                // The activation has just sent the first Offer; the other side offers otherwise.
                if (s->offered.contains(peer) || answered)
                    retries[peer] = OfferRetry{1, now + retry_delay(1, s->timings)};
                continue;
            }
            if (it != retries.end() && now < it->second.next_at) continue;
            std::uint32_t attempts = it == retries.end() ? 1 : it->second.attempts;
            if (it != retries.end() && attempts < UINT32_MAX) ++attempts;
            retries[peer] = OfferRetry{attempts, now + retry_delay(attempts, s->timings)};
            s->offered.erase(peer);
            start_offer(s, peer, true, false);
        }
        // Ticks missed while the process was stalled are made up at once.
        deadline += s->timings.retry_tick;
        co_await s->clock->wait_until(deadline);
    }
}

}  // namespace sivex::engine
