// The signal stream task against the fake signal service: reopen back-off, liveness probes, and
// what each kind of received message does (and, for strangers, does not do). Time is a manual
// clock, so every schedule is checked to the millisecond however slowly the test runs.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "manual_clock.hpp"
#include "relay_fakes.hpp"
#include "sivex/core/log.hpp"
#include "../src/relay_mgr/relay_mgr_state.hpp"

namespace sivex::engine::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct StreamRig {
    asio::io_context io;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(io);
    std::shared_ptr<FaultyClock> task_clock = std::make_shared<FaultyClock>(clock);
    OrderedKeys k;
    std::shared_ptr<FakeSignal> signal = std::make_shared<FakeSignal>(io.get_executor(), k.own);
    std::shared_ptr<FakeDataPath> paths = std::make_shared<FakeDataPath>();
    std::shared_ptr<RelayManager> mgr;

    explicit StreamRig(RelayTimings t, int refuse = 0) {
        log::install(log::Filter::parse_or_info("sivex_engine=debug"));
        signal->refuse_opens = refuse;
        signal->clock = clock;
        RelayManagerDeps deps = fake_deps(signal, paths);
        deps.timings = t;
        deps.clock = task_clock;
        RelayStart start{k.own, RelayInfo{"rels://relay.example", "t", "", "http://signal.example:1", {}}, "wt0",
                         51820, false, false};
        mgr = complete(io, start_relay_manager(start, deps)).value();
        mgr->set_known_peers({k.low_text});
    }
    ~StreamRig() {
        mgr->stop();
        clock->settle();
    }
    void run(std::chrono::milliseconds d) { clock->advance(d); }
    std::vector<long> open_gaps() const {
        std::vector<long> out;
        for (std::size_t i = 1; i < signal->opens.size(); ++i)
            out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(signal->opens[i] - signal->opens[i - 1]).count());
        return out;
    }
};

RelayTimings timings() {
    RelayTimings t;
    t.retry_tick = 1h;
    t.stream_backoff_first = 10ms;
    t.stream_backoff_max = 300ms;
    t.liveness_check = 1h;
    t.probe_wait = 15ms;
    return t;
}

TEST(SignalStream, OpenBackoffDoublesAndAnOpenedStreamComesBackAfterTheFirstStep) {
    testing::internal::CaptureStdout();
    StreamRig rig(timings(), 5);
    rig.run(400ms);
    const auto first_opens = rig.signal->opens.size();
    const auto ended = rig.clock->now();
    rig.signal->end_stream();
    rig.run(100ms);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(first_opens, 6u) << out;
    ASSERT_EQ(rig.signal->opens.size(), 7u) << out;
    EXPECT_EQ(rig.open_gaps(), (std::vector<long>{10, 20, 40, 80, 160, 100}))
        << "doubling from the first step, then the open stream's 90 ms and one first step";
    const auto reopened = std::chrono::duration_cast<std::chrono::milliseconds>(rig.signal->opens.back() - ended);
    EXPECT_EQ(reopened.count(), 10) << "an opened stream resets the back-off";
    EXPECT_NE(out.find("WARN sivex_engine::relay_mgr: signal: open_stream failed error=ConnectStream RPC: status: UNAVAILABLE\n"),
              std::string::npos);
    EXPECT_NE(out.find("INFO sivex_engine::relay_mgr: signal: stream open\n"), std::string::npos);
    EXPECT_NE(out.find("WARN sivex_engine::relay_mgr: signal: stream ended; reconnecting\n"), std::string::npos);
}

RelayTimings liveness() {
    RelayTimings t = timings();
    t.liveness_check = 40ms;
    t.probe_wait = 15ms;
    return t;
}

TEST(SignalStream, EchoedProbesKeepTheStreamAndAMissingEchoKillsIt) {
    testing::internal::CaptureStdout();
    StreamRig rig(liveness());
    rig.run(250ms);
    auto probes = rig.signal->sent_of_type(signal::BodyType::Probe, rig.k.own_text);
    ASSERT_GE(probes.size(), 1u);
    EXPECT_EQ(probes[0].body.payload(), "liveness");
    EXPECT_EQ(probes[0].body.wg_listen_port(), 0u);
    EXPECT_EQ(rig.signal->opens.size(), 1u) << "echoed probes keep the stream";
    rig.signal->echo = false;
    rig.run(200ms);
    EXPECT_GE(rig.signal->opens.size(), 2u) << "a probe without echo ends the stream";
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("DEBUG sivex_engine::relay_mgr: signal: canlilik yoklamasi geri dondu\n"), std::string::npos);
    EXPECT_NE(out.find("WARN sivex_engine::relay_mgr: signal: akis olu (yoklama geri donmedi); yeniden baglaniliyor idle_s=0\n"),
              std::string::npos)
        << out;
}

asio::awaitable<void> drip(std::shared_ptr<ManualClock> clock, std::shared_ptr<FakeSignal> s,
                           signalexchange::EncryptedMessage m, int n) {
    for (int i = 0; i < n; ++i) {
        co_await clock->wait_until(clock->now() + 5ms);
        s->deliver(m);
    }
}

TEST(SignalStream, AnyMessageAfterTheProbeKeepsTheStream) {
    StreamRig rig(liveness());
    rig.signal->echo = false;
    // A Candidate (ICE is off, so it is ignored) every 5 ms for 300 ms.
    auto candidate = sealed_message(rig.k.low, rig.k.own.public_key,
                                    signal::new_signal_body(signal::BodyType::Candidate, "candidate:1", 0));
    asio::co_spawn(rig.io, drip(rig.clock, rig.signal, candidate, 60), asio::detached);
    rig.run(300ms);
    EXPECT_EQ(rig.signal->opens.size(), 1u);
    EXPECT_TRUE(rig.signal->sent.empty()) << "no probe while messages flow, no reply to a Candidate";
    // Once they stop, silence is probed and, unanswered, ends the stream.
    rig.run(100ms);
    EXPECT_EQ(rig.signal->sent_of_type(signal::BodyType::Probe).size(), 1u);
    EXPECT_EQ(rig.signal->opens.size(), 2u);
}

// Rule: any throw costs only its message, and no part of the stream's task ends unlogged and for
// good: a probe whose Send throws (a fault inside the client, not an error it reports) leaves a
// stream that then falls silent still found dead and reopened.
TEST(SignalStream, AProbeWhoseSendThrowsLeavesTheStreamWatched) {
    testing::internal::CaptureStdout();
    StreamRig rig(liveness());
    rig.run(1ms);
    ASSERT_EQ(rig.signal->opens.size(), 1u);
    rig.signal->throw_send = true;
    rig.run(60ms);  // the first probe, at 40 ms, throws
    rig.signal->throw_send = false;
    rig.signal->echo = false;
    rig.run(1s);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_GE(rig.signal->opens.size(), 2u) << "the silent stream is found dead and reopened\n" << out;
}

// Rule: no part of the stream's task ends unlogged and for good. The liveness watcher's wait throws
// (a wait whose frame cannot be had): at its tick, or while it waits for a probe's echo. The
// stream it watched is ended and reopened at once, as a silent one is, with the failure logged,
// and the new stream is watched: it is found dead when it falls silent.
TEST(SignalStream, ALivenessWatcherWhoseWaitThrowsEndsItsStreamWhichReopensWatched) {
    struct Case {
        const char* name;
        std::chrono::milliseconds wait;
    } cases[] = {{"the tick's wait", liveness().liveness_check}, {"the wait for the echo", liveness().probe_wait}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStdout();
        // The first open is refused, so the stream opens, and its watcher starts, once the wait
        // throws on cue.
        StreamRig rig(liveness(), 1);
        rig.task_clock->throw_waits = 1;
        rig.task_clock->throw_length = c.wait;
        rig.run(100ms);
        const auto reopened = rig.signal->opens.size();
        rig.signal->echo = false;
        rig.run(200ms);
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_EQ(rig.task_clock->throw_waits, 0) << "the wait threw";
        EXPECT_EQ(reopened, 3u) << "the refused open, the watched stream, and the one reopened at the throw, which "
                                   "the echoes keep\n"
                                << out;
        EXPECT_EQ(count_of(out, "WARN sivex_engine::relay_mgr: signal: liveness watch failed; reconnecting error=std::bad_alloc\n"),
                  1u)
            << out;
        EXPECT_GT(rig.signal->opens.size(), reopened) << "the new stream is watched: silent, it is found dead";
    }
}

// Rule: any throw costs only its message, and a task that a throw ends runs again after its
// pause: a read of the stream that throws (whatever it throws) ends that stream, which is booked
// at once and reopened, not left unread until the liveness watch finds it silent.
TEST(SignalStream, AReadThatThrowsEndsTheStreamAndAnotherOpens) {
    for (Throw kind : {Throw::runtime_error, Throw::int_value, Throw::operation_aborted}) {
        SCOPED_TRACE(static_cast<int>(kind));
        RelayTimings t = timings();
        t.task_restart = 1s;
        StreamRig rig(t);
        rig.run(1ms);
        ASSERT_EQ(rig.mgr->state_for_test().offers->open_stream(), 1u);
        rig.signal->throw_in_read(kind);
        rig.run(1ms);
        EXPECT_EQ(rig.mgr->state_for_test().offers->open_stream(), 0u) << "the stream's end is booked";
        rig.run(1s);
        EXPECT_EQ(rig.signal->opens.size(), 2u) << "another stream opens";
        EXPECT_EQ(rig.mgr->state_for_test().offers->open_stream(), 2u);
    }
}

signalexchange::Body offer(std::optional<std::string> session) {
    auto b = signal::new_signal_body(signal::BodyType::Offer, "abcdefghabcdefgh:abcdefghabcdefghabcdefghabcdefgh", 51821);
    b.set_relay_server_address("rels://peer.example");
    if (session) b.set_session_id(*session);
    return b;
}

TEST(SignalStream, WhatEachMessageDoes) {
    StreamRig rig(timings());
    rig.run(20ms);
    const std::string low8 = rig.k.low_text.substr(0, 8);
    struct Case {
        const char* name;
        signalexchange::EncryptedMessage message;
        std::string log;          // a line the message must produce (empty for none)
        int answers;              // Answers sent to the low peer
        int proxies;              // ensure_peer_proxy calls
        bool relay_up = true;
        bool proxy_fails = false;
    };
    auto garbage = sealed_message(rig.k.low, rig.k.own.public_key, offer(std::nullopt));
    garbage.set_key(rig.k.own_text);
    auto not_a_key = sealed_message(rig.k.low, rig.k.own.public_key, offer(std::nullopt), "not a key at all");
    auto padded = sealed_message(rig.k.low, rig.k.own.public_key, offer(std::nullopt), " " + rig.k.low_text);
    auto to_other = sealed_message(rig.k.low, rig.k.high.public_key, offer(std::nullopt));
    to_other.set_remote_key(rig.k.own_text);
    signalexchange::EncryptedMessage not_a_body;
    not_a_body.set_key(rig.k.low_text);
    not_a_body.set_body(*mgmt::seal_box(rig.k.low.private_key, rig.k.own.public_key, std::string("\x12\x01\xff", 3)));
    auto stranger = sealed_message(rig.k.high, rig.k.own.public_key, offer(std::nullopt));
    std::vector<Case> cases{
        {"own key: a probe echo, never opened", garbage, "signal: canlilik yoklamasi geri dondu\n", 0, 0},
        {"undecodable sender key", not_a_key, "signal: decrypt failed peer=not a ke\n", 0, 0},
        {"sender key not in its canonical text", padded, "signal: decrypt failed peer= ", 0, 0},
        {"body sealed to another key", to_other, ("signal: decrypt failed peer=" + low8), 0, 0},
        {"opened body is not a Body", not_a_body, ("signal: decrypt failed peer=" + low8), 0, 0},
        {"a sender outside the map", stranger, "signal: message from unknown peer dropped", 0, 0},
        {"offer answered", sealed_message(rig.k.low, rig.k.own.public_key, offer("\x01\x02")),
         ("relay: answered offer peer=" + low8), 1, 1},
        {"answer recorded", sealed_message(rig.k.low, rig.k.own.public_key,
                                           signal::new_signal_body(signal::BodyType::Answer, "u:p", 1)),
         ("relay: got answer peer=" + low8), 0, 1},
        {"candidate with ICE off", sealed_message(rig.k.low, rig.k.own.public_key,
                                                  signal::new_signal_body(signal::BodyType::Candidate, "c", 0)),
         "", 0, 0},
        {"proxy cannot be made", sealed_message(rig.k.low, rig.k.own.public_key, offer(std::nullopt)),
         ("relay: add_peer failed peer=" + low8 + " error=bind loopback proxy socket\n"), 0, 1, true, true},
    };
    for (const auto& c : cases) {
        rig.paths->url = c.relay_up ? std::optional<std::string>("rels://instance.example:443") : std::nullopt;
        rig.paths->fail_proxy = c.proxy_fails;
        const auto answers = rig.signal->sent_of_type(signal::BodyType::Answer).size();
        const int proxies = rig.paths->ensure_calls;
        testing::internal::CaptureStdout();
        rig.signal->deliver(c.message);
        rig.run(10ms);
        std::string out = testing::internal::GetCapturedStdout();
        if (!c.log.empty()) {
            EXPECT_NE(out.find(c.log), std::string::npos) << c.name << "\n" << out;
        }
        EXPECT_EQ(rig.signal->sent_of_type(signal::BodyType::Answer).size() - answers, std::size_t(c.answers)) << c.name;
        EXPECT_EQ(rig.paths->ensure_calls - proxies, c.proxies) << c.name;
        EXPECT_EQ(rig.signal->opens.size(), 1u) << c.name << ": the stream stays";
    }
    auto answers = rig.signal->sent_of_type(signal::BodyType::Answer, rig.k.low_text);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].body.session_id(), "\x01\x02") << "the Offer's session id is echoed";
    EXPECT_EQ(answers[0].body.relay_server_address(), "rels://instance.example:443");
    EXPECT_TRUE(rig.mgr->state_for_test().offers->record(rig.k.low_text)->answered);
    EXPECT_EQ(rig.mgr->state_for_test().offers->phase(rig.k.low_text), OfferPhase::idle) << "answering touches no offer";
    EXPECT_EQ(offers_in_flight(*rig.mgr->state_for_test().offers), 0u) << "answering touches no offer";
    EXPECT_TRUE(rig.signal->sent_of_type(signal::BodyType::Offer).empty()) << "answering touches no offer";

    // With no relay to name, no Answer goes out: an Offer of ours is owed to the relay's connect.
    rig.paths->url.reset();
    rig.paths->fail_proxy = false;
    const int proxies = rig.paths->ensure_calls;
    rig.signal->deliver(sealed_message(rig.k.low, rig.k.own.public_key, offer(std::nullopt)));
    rig.run(10ms);
    EXPECT_EQ(rig.signal->sent_of_type(signal::BodyType::Answer, rig.k.low_text).size(), 1u);
    EXPECT_EQ(rig.paths->ensure_calls - proxies, 1);
    EXPECT_EQ(rig.mgr->state_for_test().offers->phase(rig.k.low_text), OfferPhase::owed);
}

TEST(SignalStream, WithoutIceEveryAnswerHasFreshCredentialsAndNoSessionWhenTheOfferHadNone) {
    StreamRig rig(timings());
    rig.paths->url = "rels://instance.example:443";
    rig.run(20ms);
    rig.signal->deliver(sealed_message(rig.k.low, rig.k.own.public_key, offer(std::nullopt)));
    rig.signal->deliver(sealed_message(rig.k.low, rig.k.own.public_key, offer(std::nullopt)));
    rig.run(20ms);
    auto answers = rig.signal->sent_of_type(signal::BodyType::Answer, rig.k.low_text);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_FALSE(answers[0].body.has_session_id());
    EXPECT_NE(answers[0].body.payload(), answers[1].body.payload());
    EXPECT_EQ(answers[0].body.type(), 1);
    EXPECT_EQ(answers[0].body.wg_listen_port(), 51820u);
}

}  // namespace
}  // namespace sivex::engine::test
