// The signal stream task: one ConnectStream at a time, reopened with back-off; each message
// opened and handled in arrival order; a liveness watcher per stream that probes through the
// service after silence and declares the stream dead when nothing comes back.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "relay_mgr_tasks.hpp"
#include "../supervise.hpp"
#include "sivex/core/log.hpp"
#include "sivex/mgmt/crypto.hpp"
#include "sivex/signal/messages.hpp"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace sivex::engine {

namespace {

// A real candidate line is under 120 bytes; longer ones are refused before anything buffers them.
constexpr std::size_t kMaxCandidateLine = 512;

// What one open stream shares with its watcher.
struct StreamLife {
    StreamLife(const asio::any_io_executor& ex, TaskClock::time_point opened) : last_received(opened), changed(ex) {}
    TaskClock::time_point last_received;
    bool dead = false;
    mgmt::grpc::Event changed;

    void declare_dead() {
        dead = true;
        changed.notify();
    }
};

asio::awaitable<void> wait_dead(std::shared_ptr<StreamLife> life) {
    while (!life->dead) co_await life->changed.wait();
}

// A throw anywhere in the watcher (a wait, a probe's making, a log line, whatever it throws),
// other than on our stop, ends the stream it watches, which is then reopened as a silent one is:
// a watcher gone without a word left its stream unwatched, and one that fell silent was kept for
// good.
asio::awaitable<void> watch_signal_liveness(std::shared_ptr<RelayManagerState> s, std::shared_ptr<StreamLife> life) {
    std::exception_ptr thrown;
    try {
        auto own = key_from_base64(s->own_key);
        if (!own) {
            log::warn(kRelayLogTarget, "signal: kendi anahtarimiz cozulemedi, akis gozcusu kapali");
            co_return;
        }
        const auto check = s->timings.liveness_check;
        auto deadline = s->clock->now();
        for (;;) {
            co_await s->clock->wait_until(deadline);
            deadline += check;
            if (s->clock->now() - life->last_received < check) continue;
            auto probe = signal::new_signal_body(signal::BodyType::Probe, std::string(signal::kProbePayload), 0);
            const auto probe_sent = s->clock->now();
            // A Send that throws, whatever it throws, is a probe that could not go out; only our stop
            // (the watcher's cancellation state) ends the watcher otherwise.
            std::optional<std::string> failure;
            try {
                auto sent = co_await s->signal->send(*own, std::move(probe));
                if (!sent) failure = sent.error().chain_text();
            } catch (const std::exception& e) {
                failure = e.what();
            } catch (...) {
                failure = "unknown exception";
            }
            if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
            if (failure) {
                log::warn(kRelayLogTarget, "signal: canlilik yoklamasi gonderilemedi", {{"error", *failure}});
                life->declare_dead();
                co_return;
            }
            co_await sleep_for(s->clock, s->timings.probe_wait);
            // Anything at all after the probe proves the stream delivers (a probe goes out only
            // after silence, so nothing received at its very instant came before it).
            if (life->last_received >= probe_sent) continue;
            const auto idle = std::chrono::duration_cast<std::chrono::seconds>(s->clock->now() - life->last_received);
            log::warn(kRelayLogTarget, "signal: akis olu (yoklama geri donmedi); yeniden baglaniliyor",
                      {{"idle_s", static_cast<std::int64_t>(idle.count())}});
            life->declare_dead();
            co_return;
        }
    } catch (...) {
        thrown = std::current_exception();
    }
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
    life->declare_dead();
    // What cannot be logged still ends the stream.
    try {
        log::warn(kRelayLogTarget, "signal: liveness watch failed; reconnecting", {{"error", what_of(thrown)}});
    } catch (...) {
    }
}

// The stream's next item; none when the read threw, which ends the stream like a failed read.
// `||` waits for one side to succeed, so a read that throws inside it would be held until the
// stream was found dead, up to the liveness bound, with nothing read meanwhile.
asio::awaitable<std::optional<signal::StreamItem>> next_item(signal::IncomingStream& stream) {
    std::optional<std::string> failure;
    try {
        co_return co_await stream.next();
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown exception";
    }
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
    log::warn(kRelayLogTarget, "signal: stream read failed", {{"error", *failure}});
    co_return std::nullopt;
}

asio::awaitable<void> answer_offer(std::shared_ptr<RelayManagerState> s, std::string peer_key, WgKey peer,
                                   signalexchange::Body offer) {
    auto url = s->current_relay_url();
    if (!url) {
        // No Answer can name a relay while ours is redialled: an Offer of ours makes up for it
        // once the relay is back.
        answer_lost(s, peer_key, s->offers->open_stream());
        co_return;
    }
    std::optional<signal::IceCredentials> creds;
    if (s->ice) creds = s->ice_hooks->credentials_for(peer_key);
    if (!creds) creds = signal::new_ice_credentials();
    auto answer = signal::new_signal_body(signal::BodyType::Answer, creds->payload(), s->port);
    answer.set_relay_server_address(*url);
    if (offer.has_session_id()) answer.set_session_id(offer.session_id());
    const auto stream_at_send = s->offers->open_stream();
    auto sent = co_await s->signal->send(peer, std::move(answer));
    if (sent) {
        log::debug(kRelayLogTarget, "relay: answered offer", {{"peer", short_key(peer_key)}});
        co_return;
    }
    // The offering side would wait for its retry, seconds away; an Offer of ours over the
    // reopened stream starts both agents on the current terms at once.
    answer_lost(s, peer_key, stream_at_send);
}

asio::awaitable<void> handle_message(std::shared_ptr<RelayManagerState> s, std::shared_ptr<StreamLife> life,
                                     signalexchange::EncryptedMessage m) {
    life->last_received = s->clock->now();
    if (m.key() == s->own_key) {
        log::debug(kRelayLogTarget, "signal: canlilik yoklamasi geri dondu");
        co_return;
    }
    const std::string& peer_key = m.key();
    // Only the canonical text of a key names a peer: " K" or "K\n" would be a second identity.
    auto sender = key_from_base64(peer_key);
    std::optional<signalexchange::Body> body;
    if (sender && key_to_base64(*sender) == peer_key) {
        auto plain = mgmt::open_box(s->keys.private_key, *sender, m.body());
        if (plain) body = signal::decode_body(*plain);
    }
    if (!body) {
        log::debug(kRelayLogTarget, "signal: decrypt failed", {{"peer", short_key(peer_key)}});
        co_return;
    }
    // Whoever can reach the signal service could otherwise make us open sockets and answer.
    if (!s->known.contains(peer_key)) {
        log::debug(kRelayLogTarget, "signal: message from unknown peer dropped", {{"peer", short_key(peer_key)}});
        co_return;
    }
    const auto type = body->type();
    if (type == static_cast<std::int32_t>(signal::BodyType::Candidate)) {
        if (!s->ice) co_return;
        if (body->payload().size() > kMaxCandidateLine) {
            log::debug(kRelayLogTarget, "signal: candidate line too long",
                       {{"peer", short_key(peer_key)}, {"len", body->payload().size()}});
            co_return;
        }
        s->ice_hooks->remote_candidate(peer_key, body->payload());
        co_return;
    }
    const bool offer = type == static_cast<std::int32_t>(signal::BodyType::Offer);
    const bool answer = type == static_cast<std::int32_t>(signal::BodyType::Answer);
    if (!offer && !answer) co_return;
    auto proxy = s->paths->ensure_peer_proxy(peer_key);
    if (!proxy) {
        log::warn(kRelayLogTarget, "relay: add_peer failed",
                  {{"peer", short_key(peer_key)}, {"error", proxy.error().message()}});
        co_return;
    }
    if (s->ice) s->ice_hooks->remote_credentials(peer_key, body->payload());
    if (answer) {
        s->offers->on_answer(peer_key);
        log::debug(kRelayLogTarget, "relay: got answer", {{"peer", short_key(peer_key)}});
        co_return;
    }
    co_await answer_offer(s, peer_key, *sender, std::move(*body));
}

}  // namespace

asio::awaitable<void> run_signal_stream(std::shared_ptr<RelayManagerState> s) {
    // Our stop is told by this, never by what a handler throws: a hook may throw the very error a
    // cancelled wait throws.
    const asio::cancellation_state stop = co_await asio::this_coro::cancellation_state;
    // A stream that an uplink change killed (its channel failed the test) reopens without a pause.
    UplinkBackoff backoff(s->timings.stream_backoff_first, s->timings.stream_backoff_max, s->uplink_changes);
    for (;;) {
        auto opened = co_await s->signal->open_stream();
        if (!opened) {
            log::warn(kRelayLogTarget, "signal: open_stream failed", {{"error", opened.error().chain_text()}});
        } else {
            log::info(kRelayLogTarget, "signal: stream open");
            backoff.restart(s->uplink_changes);
            signal_stream_opened(s);
            // The records learn of the stream's end however the reading below ends, a throw or
            // this task's stop included: else they would hold Offers as awaiting Answers that no
            // stream can bring, and send new ones over a stream that is gone.
            struct StreamEnd {
                RelayManagerState& s;
                ~StreamEnd() { signal_stream_ended(s); }
            } stream_end{*s};
            auto stream = std::move(*opened);
            auto life = std::make_shared<StreamLife>(s->ex, s->clock->now());
            // The signal lives in the completion handler, so it outlives every operation it can cancel.
            // The watcher ends with its stream, also when this task itself is stopped.
            // A watcher that has ended (it found the stream dead) is sent no stop: its slot still
            // holds the spawn's handler, and the stop would reach a frame that is gone.
            struct StopWatcher {
                std::shared_ptr<asio::cancellation_signal> signal = std::make_shared<asio::cancellation_signal>();
                std::shared_ptr<bool> finished = std::make_shared<bool>(false);
                void stop() {
                    if (!*finished) signal->emit(asio::cancellation_type::terminal);
                }
                ~StopWatcher() { stop(); }
            } stop_watcher;
            auto held = stop_watcher.signal;
            asio::co_spawn(s->ex, watch_signal_liveness(s, life),
                           asio::bind_cancellation_slot(held->slot(), [held, finished = stop_watcher.finished](
                                                                          std::exception_ptr) { *finished = true; }));
            for (;;) {
                auto race = next_item(*stream) || wait_dead(life);
                auto got = co_await std::move(race);
                if (got.index() == 1 || !std::get<0>(got)) break;
                auto& item = *std::get<0>(got);
                if (!item) {
                    log::warn(kRelayLogTarget, "signal: stream error", {{"error", mgmt::grpc::to_text(item.error())}});
                    break;
                }
                if (!*item) break;
                // One message that fails (a Send or a hook that throws, whatever it throws) costs
                // its peer that message, not every peer its signalling for the rest of the run.
                std::optional<std::string> failure;
                try {
                    co_await handle_message(s, life, std::move(**item));
                } catch (const std::exception& e) {
                    if (stop.cancelled() != asio::cancellation_type::none) throw;
                    failure = e.what();
                } catch (...) {
                    if (stop.cancelled() != asio::cancellation_type::none) throw;
                    failure = "unknown exception";
                }
                if (failure) log::warn(kRelayLogTarget, "signal: message handling failed", {{"error", *failure}});
            }
            stream.reset();
            stop_watcher.stop();
            log::warn(kRelayLogTarget, "signal: stream ended; reconnecting");
        }
        auto uplink = co_await uplink_pause(s, backoff.delay(), backoff.seen_uplink_changes());
        backoff.after_pause(uplink);
    }
}

}  // namespace sivex::engine
