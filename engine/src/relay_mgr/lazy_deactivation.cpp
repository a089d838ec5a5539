// Lazy runs: peers whose WireGuard traffic has been idle for the limit become inactive, so their
// next datagram asks for an Offer again.
#include "relay_mgr_tasks.hpp"
#include "sivex/core/log.hpp"
#include "sivex/engine/status.hpp"

namespace asio = boost::asio;

namespace sivex::engine {

namespace {

std::uint64_t now_unix(const RelayManagerState& s) { return s.unix_now ? s.unix_now() : unix_now(); }

}  // namespace

asio::awaitable<void> run_lazy_deactivation(std::shared_ptr<RelayManagerState> s) {
    auto deadline = s->clock->now();
    for (;;) {
        for (const auto& peer : s->paths->deactivate_idle(now_unix(*s), s->timings.lazy_idle_secs)) {
            s->offers->on_lazy_idle(peer);
            log::debug(kRelayLogTarget, "relay: lazy deactivation (idle)", {{"peer", short_key(peer)}});
        }
        deadline += s->timings.lazy_check;
        co_await s->clock->wait_until(deadline);
    }
}

}  // namespace sivex::engine
