// Lazy runs: a peer's first datagram from WireGuard asks for its Offer.
#include "relay_mgr_tasks.hpp"
#include "sivex/core/log.hpp"

namespace asio = boost::asio;

namespace sivex::engine {

asio::awaitable<void> run_lazy_activation(std::shared_ptr<RelayManagerState> s, std::shared_ptr<KeyQueue> q) {
    for (;;) {
        auto peer = co_await q->pop();
        if (!peer) co_return;
        // Queued before an apply dropped the peer.
        if (!s->known.contains(*peer)) continue;
        log::debug(kRelayLogTarget, "relay: lazy activation (outbound traffic)", {{"peer", short_key(*peer)}});
        request_offer(s, *peer, OfferRequest::first, true);
    }
}

}  // namespace sivex::engine
