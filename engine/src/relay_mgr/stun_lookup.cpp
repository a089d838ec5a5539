// The STUN lookup task: one per STUN list, handing the servers to the ICE manager and looking
// the names that did not resolve up again until they do; a newer list stops the older lookup.
#include <exception>

#include "relay_mgr_tasks.hpp"
#include "stun_servers.hpp"
#include "sivex/core/log.hpp"

namespace asio = boost::asio;

namespace sivex::engine {

namespace {

// One list's lookup, kept across the runs of its task: a run that a throw ended leaves what
// resolved, and what the ICE manager took, in place; each is written after its step succeeded.
struct StunLookup {
    explicit StunLookup(const std::vector<std::string>& urls) : list(urls) {}
    StunList list;
    std::optional<std::vector<SocketAddr>> handed;
};

// A resolver not yet up at boot must not leave the run without server-reflexive candidates:
// names that did not resolve are looked up again until they do.
asio::awaitable<void> look_up_stun_servers(std::shared_ptr<RelayManagerState> s, std::shared_ptr<StunLookup> lookup,
                                           std::uint64_t generation) {
    StunList& list = lookup->list;
    UplinkBackoff backoff(s->timings.stun_retry_first, s->timings.stun_retry_max, s->uplink_changes);
    for (;;) {
        // A pass that threw (a name's lookup) still hands over what the others found; the throw
        // then ends the run, and the run again looks up only what is still unresolved.
        std::exception_ptr thrown;
        try {
            co_await list.look_up(s->resolve_stun);
        } catch (...) {
            thrown = std::current_exception();
        }
        // Overtaken by a newer list.
        if (s->stopped || generation != s->stun_generation) co_return;
        // Handed only once the ICE manager took them: a hand-over that throws is made again by the
        // next run.
        if (auto servers = list.servers(); lookup->handed != servers) {
            s->ice_hooks->set_stun_servers(servers);
            lookup->handed = std::move(servers);
        }
        if (thrown) std::rethrow_exception(thrown);
        if (list.complete()) co_return;
        log::info(kRelayLogTarget, "ice: STUN names did not resolve; looking them up again",
                  {{"unresolved", list.unresolved()}, {"retry_in", delay_text(backoff.delay())}});
        auto uplink = co_await uplink_pause(s, backoff.delay(), backoff.seen_uplink_changes());
        if (s->stopped || generation != s->stun_generation) co_return;
        backoff.after_pause(uplink);
    }
}

}  // namespace

void set_stun_urls(const std::shared_ptr<RelayManagerState>& s, const std::vector<std::string>& urls) {
    if (!s->ice || s->stopped || urls == s->stun_urls) return;
    s->stun_urls = urls;
    // The older lookup may be waiting to try again; it has nothing left to do.
    if (s->stun_task) {
        if (auto it = s->stops.find(*s->stun_task); it != s->stops.end()) it->second->request();
    }
    const std::uint64_t generation = ++s->stun_generation;
    auto lookup = std::make_shared<StunLookup>(urls);
    s->stun_task =
        s->spawn([s, lookup, generation] { return look_up_stun_servers(s, lookup, generation); }, "stun lookup");
}

}  // namespace sivex::engine
