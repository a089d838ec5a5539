// The relay manager against fakes of its seams: who offers, when retries come, what a relay
// reconnect and lazy mode change, and the pure helpers under them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <new>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "manual_clock.hpp"
#include "relay_fakes.hpp"
#include "sivex/core/log.hpp"
#include "../src/relay_mgr/relay_mgr_state.hpp"
#include "../src/relay_mgr/stun_servers.hpp"

namespace sivex::engine::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(RelayManagerRules, TieBreak) {
    struct Case {
        const char* own;
        const char* peer;
        bool offers;
    } cases[] = {{"B", "A", true}, {"A", "B", false}, {"A", "A", false}, {"AB", "A", true}, {"A", "AB", false},
                 {"a", "Z", true}};
    for (const auto& c : cases) EXPECT_EQ(offers_first(c.own, c.peer), c.offers) << c.own << " vs " << c.peer;
}

TEST(RelayManagerRules, RetryDelays) {
    RelayTimings t;
    const int want[] = {5, 10, 20, 40, 80, 160, 300, 300, 300};
    for (std::uint32_t a = 1; a <= 9; ++a) EXPECT_EQ(retry_delay(a, t), std::chrono::seconds(want[a - 1])) << a;
    EXPECT_EQ(retry_delay(64, t), 300s);
    EXPECT_EQ(retry_delay(65, t), 300s);
    EXPECT_EQ(retry_delay(UINT32_MAX, t), 300s);
}

TEST(RelayManagerRules, SignalUrlAndShortKey) {
    EXPECT_EQ(signal_dial_url("signal.example:443"), "https://signal.example:443");
    EXPECT_EQ(signal_dial_url("http://signal.example:10000"), "http://signal.example:10000");
    EXPECT_EQ(short_key("abcdefghijk"), "abcdefgh");
    EXPECT_EQ(short_key("abc"), "abc");
    EXPECT_EQ(short_key("ab\ncd\x1b\xff"), "ab\\ncd\\u{1b}\\xff");
}

std::string addrs(const std::vector<SocketAddr>& v) {
    std::string out;
    for (const auto& a : v) out += (out.empty() ? "" : " ") + fmt_socket_addr(a);
    return out;
}

// One pass over a STUN list with the Asio resolver, as the run's first lookup makes it.
asio::awaitable<std::vector<SocketAddr>> look_up_once(std::vector<std::string> urls) {
    StunList list(urls);
    auto resolved = co_await list.look_up(
        [](std::string host, std::uint16_t port) { return resolve_stun_name(std::move(host), port); });
    (void)resolved;
    co_return list.servers();
}

TEST(RelayManagerRules, StunList) {
    struct Case {
        std::vector<std::string> urls;
        const char* want;
    } cases[] = {
        {{"stuns:192.0.2.1:5349"}, "192.0.2.1:5349"},
        {{"stun:192.0.2.1:3478?transport=udp"}, ""},
        {{"stun:[2001:db8::1]:3478"}, "[2001:db8::1]:3478"},
        {{" stun://192.0.2.9 "}, "192.0.2.9:3478"},
        {{"stun:stun:192.0.2.3:1", "stun:192.0.2.4:99999", "stun:192.0.2.5:2"}, "192.0.2.3:1 192.0.2.5:2"},
    };
    auto resolve = [](std::vector<std::string> urls) {
        asio::io_context io;
        std::vector<SocketAddr> got;
        asio::co_spawn(io, look_up_once(std::move(urls)), [&](std::exception_ptr e, std::vector<SocketAddr> v) {
            EXPECT_FALSE(e);
            got = std::move(v);
        });
        io.run_for(10s);
        return got;
    };
    for (const auto& c : cases) EXPECT_EQ(addrs(resolve(c.urls)), c.want) << c.urls[0];
    // A host name without a port is looked up and gets 3478.
    EXPECT_NE(addrs(resolve({"stun:localhost"})).find("127.0.0.1:3478"), std::string::npos);
}

asio::awaitable<Result<std::shared_ptr<signal::Signal>>> refused_signal() {
    co_return fail(Error("connecting to signal", Error("connecting", Error("Connection refused (os error 111)"))));
}

RelayTimings quiet_retries() {
    RelayTimings t;
    t.retry_tick = 1h;  // only the first pass, at start
    t.lazy_check = 5ms;
    t.stream_backoff_first = 10ms;
    t.stream_backoff_max = 300ms;
    t.liveness_check = 1h;
    t.task_restart = 1s;
    return t;
}

// A started manager over the fakes, own key in the middle of three, on a manual clock.
struct Rig {
    asio::io_context io;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(io);
    std::shared_ptr<FaultyClock> task_clock = std::make_shared<FaultyClock>(clock);
    OrderedKeys k;
    std::shared_ptr<FakeSignal> signal = std::make_shared<FakeSignal>(io.get_executor(), k.own);
    std::shared_ptr<FakeDataPath> paths = std::make_shared<FakeDataPath>();
    std::shared_ptr<RelayManager> mgr;
    std::uint64_t now = 1'000'000;

    explicit Rig(bool lazy, RelayTimings timings = quiet_retries(), std::shared_ptr<IceHooks> ice = nullptr) {
        log::install(log::Filter::parse_or_info("sivex_engine=debug"));
        signal->clock = clock;
        RelayManagerDeps deps;
        auto fake = signal;
        deps.connect_signal = [fake](std::string, KeyPair) { return ready_signal(fake); };
        auto p = paths;
        deps.make_data_path = [p](std::uint16_t, bool) { return std::shared_ptr<DataPath>(p); };
        deps.timings = timings;
        deps.unix_now = [this] { return now; };
        deps.clock = task_clock;
        deps.ice = std::move(ice);
        RelayStart start{k.own, relay(), "wt0", 51820, lazy, true};
        mgr = complete(io, start_relay_manager(start, deps)).value();
        mgr->set_known_peers({k.low_text, k.high_text});
    }
    ~Rig() {
        mgr->stop();
        clock->settle();
    }
    static RelayInfo relay() {
        return RelayInfo{"rels://relay.example", "payload", "sig", "http://signal.example:10000", {}};
    }
    SocketAddr endpoint(const std::string& peer) { return complete(io, mgr->peer_endpoint(peer)).value(); }
    void run(std::chrono::milliseconds d) { clock->advance(d); }
    std::vector<SentMessage> offers(const std::string& to = {}) const { return signal->sent_of_type(signal::BodyType::Offer, to); }
};

bool credentials_payload(const std::string& p) {
    if (p.size() != 49 || p[16] != ':') return false;
    for (std::size_t i = 0; i < p.size(); ++i)
        if (i != 16 && !std::isalnum(static_cast<unsigned char>(p[i]))) return false;
    return true;
}

asio::awaitable<Result<std::shared_ptr<signal::Signal>>> signal_after_refusals(int* refusals,
                                                                              std::shared_ptr<FakeSignal> fake) {
    if (*refusals > 0) {
        --*refusals;
        auto refused = co_await refused_signal();
        co_return refused;
    }
    co_return std::shared_ptr<signal::Signal>(fake);
}

TEST(RelayManager, StartNeverWaitsForSignalWhichIsDialledUntilItAnswers) {
    log::install(log::Filter::parse_or_info("sivex_engine=debug"));
    asio::io_context io;
    auto clock = std::make_shared<ManualClock>(io);
    OrderedKeys k;
    auto fake = std::make_shared<FakeSignal>(io.get_executor(), k.own);
    auto paths = std::make_shared<FakeDataPath>();
    int refusals = 2;
    RelayManagerDeps deps;
    deps.clock = clock;
    deps.connect_signal = [&refusals, fake](std::string, KeyPair) { return signal_after_refusals(&refusals, fake); };
    deps.make_data_path = [paths](std::uint16_t, bool) { return std::shared_ptr<DataPath>(paths); };
    deps.timings = quiet_retries();
    RelayStart start{k.own, Rig::relay(), "wt0", 51820, false, false};
    start.relay.signal_url = "signal.example:10000";
    testing::internal::CaptureStdout();
    auto mgr = complete(io, start_relay_manager(start, deps)).value();
    // The relay client and the proxies are there before any signal channel.
    EXPECT_TRUE(paths->relay_started);
    mgr->set_known_peers({k.low_text});
    paths->url = "rels://instance.example:443";
    EXPECT_TRUE(complete(io, mgr->peer_endpoint(k.low_text)));
    EXPECT_TRUE(fake->sent.empty());
    clock->advance(200ms);
    mgr->stop();
    clock->settle();
    std::string out = testing::internal::GetCapturedStdout();
    const std::string refused = " WARN sivex_engine::relay_mgr: signal: connect failed error=signal connect "
                                "https://signal.example:10000: connecting to signal: connecting: Connection refused "
                                "(os error 111) retry_in=";
    EXPECT_NE(out.find(refused + "10ms\n"), std::string::npos) << out;
    EXPECT_NE(out.find(refused + "20ms\n"), std::string::npos) << out;
    // Once the channel is up, the Offer the endpoint call could not send goes out, and the stream opens.
    EXPECT_EQ(fake->sent_of_type(signal::BodyType::Offer, k.low_text).size(), 1u);
    EXPECT_EQ(fake->opens.size(), 1u);
}

// Rule: a run again resumes what failed. The signal channel comes up after two refusals, and the
// step right after it (the Offers the endpoint call could not send) throws: the task runs again
// with the channel it kept, and the Offer owed to the missing channel still goes out with the
// stream, once.
TEST(RelayManager, AThrowRightAfterTheSignalChannelCameUpLosesNoOwedOffer) {
    for (bool throws : {false, true}) {
        SCOPED_TRACE(throws ? "the step after the connect throws" : "nothing throws");
        log::install(log::Filter::parse_or_info("sivex_engine=debug"));
        asio::io_context io;
        auto clock = std::make_shared<ManualClock>(io);
        OrderedKeys k;
        auto fake = std::make_shared<FakeSignal>(io.get_executor(), k.own);
        fake->clock = clock;
        auto paths = std::make_shared<FakeDataPath>();
        int refusals = 2;
        RelayManagerDeps deps;
        deps.clock = clock;
        deps.connect_signal = [&refusals, fake](std::string, KeyPair) { return signal_after_refusals(&refusals, fake); };
        deps.make_data_path = [paths](std::uint16_t, bool) { return std::shared_ptr<DataPath>(paths); };
        deps.timings = quiet_retries();
        testing::internal::CaptureStdout();
        auto mgr = complete(io, start_relay_manager(RelayStart{k.own, Rig::relay(), "wt0", 51820, false, false}, deps))
                       .value();
        mgr->set_known_peers({k.low_text});
        paths->url = "rels://instance.example:443";
        EXPECT_TRUE(complete(io, mgr->peer_endpoint(k.low_text)));
        if (throws) paths->throw_proxied_peers = 1;  // its next caller is the step after the connect
        clock->advance(2s);
        mgr->stop();
        clock->settle();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(count_of(out, "relay: task ended task=signal stream"), throws ? 1u : 0u) << out;
        EXPECT_EQ(fake->sent_of_type(signal::BodyType::Offer, k.low_text).size(), 1u) << out;
        EXPECT_EQ(fake->opens.size(), 1u);
    }
}

TEST(RelayManager, EndpointOffersOnlyFromTheHigherKeyAndOnce) {
    Rig rig(false);
    EXPECT_TRUE(rig.paths->relay_started);
    // No relay connection: the proxy address and no Offer; one is owed until the relay has an address.
    EXPECT_EQ(fmt_socket_addr(rig.endpoint(rig.k.low_text)), "127.0.0.1:40000");
    EXPECT_TRUE(rig.offers().empty());
    EXPECT_EQ(rig.mgr->state_for_test().offers->phase(rig.k.low_text), OfferPhase::owed);

    rig.paths->url = "rels://instance.example:443";
    rig.endpoint(rig.k.low_text);
    rig.endpoint(rig.k.high_text);
    rig.endpoint(rig.k.low_text);
    rig.run(1ms);  // the sender tasks send it
    auto sent = rig.offers();
    ASSERT_EQ(sent.size(), 1u) << "only to the lower key, and only once while outstanding";
    EXPECT_EQ(sent[0].to, rig.k.low_text);
    const auto& b = sent[0].body;
    EXPECT_TRUE(credentials_payload(b.payload())) << b.payload();
    EXPECT_EQ(b.relay_server_address(), "rels://instance.example:443");
    EXPECT_EQ(b.wg_listen_port(), 51820u);
    EXPECT_EQ(b.agent_version(), "sivex-rs/0.2.40");
    EXPECT_FALSE(b.has_session_id());
    EXPECT_FALSE(rig.mgr->peer_has_direct_path(rig.k.low_text));
}

TEST(RelayManager, FailedSendIsLoggedAndUndone) {
    Rig rig(false);
    rig.paths->url = "rels://instance.example:443";
    rig.signal->fail_send = true;
    testing::internal::CaptureStdout();
    rig.endpoint(rig.k.low_text);
    rig.run(1ms);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("WARN sivex_engine::relay_mgr: relay: offer send failed peer=" + rig.k.low_text.substr(0, 8) +
                       " error=Send RPC\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(rig.mgr->state_for_test().offers->phase(rig.k.low_text), OfferPhase::backing_off)
        << "failed over the stream still open: not tried again at once";
    rig.signal->fail_send = false;
    rig.endpoint(rig.k.low_text);
    rig.run(1ms);
    EXPECT_EQ(rig.offers(rig.k.low_text).size(), 2u) << "the next trigger offers again";
}

RelayTimings fast_retries() {
    RelayTimings t = quiet_retries();
    t.retry_tick = 2ms;
    t.retry_first = 20ms;
    t.retry_max = 160ms;
    return t;
}

TEST(RelayManager, RetryScheduleDoublesToTheCap) {
    Rig rig(false, fast_retries());
    rig.paths->url = "rels://instance.example:443";
    // The higher-key peer never gets an Offer from the endpoint call; only retries reach it.
    rig.endpoint(rig.k.high_text);
    rig.run(700ms);
    auto sent = rig.offers(rig.k.high_text);
    std::vector<long> gaps;
    for (std::size_t i = 1; i < sent.size(); ++i)
        gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(sent[i].at - sent[i - 1].at).count());
    EXPECT_EQ(gaps, (std::vector<long>{20, 40, 80, 160, 160, 160}));
}

TEST(RelayManager, AnswerStopsRetriesAndARelayReconnectStartsThemAgain) {
    Rig rig(false, fast_retries());
    rig.paths->url = "rels://one.example:443";
    rig.endpoint(rig.k.high_text);
    rig.run(30ms);
    ASSERT_GE(rig.offers(rig.k.high_text).size(), 1u);
    rig.signal->deliver(sealed_message(rig.k.high, rig.k.own.public_key,
                                       signal::new_signal_body(signal::BodyType::Answer, "u:p", 1)));
    rig.run(20ms);
    EXPECT_EQ(rig.mgr->state_for_test().offers->phase(rig.k.high_text), OfferPhase::answered);
    const auto before = rig.offers(rig.k.high_text).size();
    rig.run(300ms);
    EXPECT_EQ(rig.offers(rig.k.high_text).size(), before) << "an answered peer is not retried";

    // The relay client reconnects: every proxied peer is offered at once, forced, and the
    // retry schedule starts from the first delay.
    rig.paths->url = "rels://two.example:443";
    rig.paths->hooks.on_connected();
    rig.run(5ms);
    auto after = rig.offers(rig.k.high_text);
    ASSERT_GT(after.size(), before);
    EXPECT_EQ(after[before].body.relay_server_address(), "rels://two.example:443");
    EXPECT_NE(rig.mgr->state_for_test().offers->phase(rig.k.high_text), OfferPhase::answered);
    EXPECT_FALSE(rig.mgr->state_for_test().offers->record(rig.k.high_text)->answered) << "its Answer named the old relay";
    rig.run(100ms);
    EXPECT_GE(rig.offers(rig.k.high_text).size(), before + 3) << "retries run again";
}

TEST(RelayManager, RetriesOnlyReachPeersOfTheMap) {
    Rig rig(false, fast_retries());
    rig.paths->url = "rels://instance.example:443";
    rig.endpoint(rig.k.high_text);
    rig.mgr->set_known_peers({rig.k.low_text});
    const auto before = rig.offers(rig.k.high_text).size();
    rig.run(100ms);
    EXPECT_EQ(rig.offers(rig.k.high_text).size(), before);
}

TEST(RelayManager, ADepartedPeerLeavesNothingBehindAndComesBackAfresh) {
    Rig rig(false, fast_retries());
    rig.paths->url = "rels://instance.example:443";
    const SocketAddr first = rig.endpoint(rig.k.low_text);
    rig.endpoint(rig.k.high_text);
    rig.run(30ms);
    rig.signal->deliver(sealed_message(rig.k.low, rig.k.own.public_key,
                                       signal::new_signal_body(signal::BodyType::Answer, "u:p", 1)));
    rig.run(10ms);
    auto& st = rig.mgr->state_for_test();
    ASSERT_EQ(st.offers->phase(rig.k.low_text), OfferPhase::answered);
    ASSERT_TRUE(st.offers->record(rig.k.high_text)->retry.has_value());

    rig.mgr->set_known_peers({});
    EXPECT_EQ(rig.paths->released, (std::vector<std::string>{rig.k.low_text, rig.k.high_text}));
    EXPECT_TRUE(rig.paths->proxies.empty());
    EXPECT_FALSE(st.offers->record(rig.k.low_text).has_value());
    EXPECT_FALSE(st.offers->record(rig.k.high_text).has_value());
    const auto before = rig.offers().size();
    rig.run(100ms);
    EXPECT_EQ(rig.offers().size(), before) << "nothing is offered to departed peers";

    // Back in the map: a new proxy, and an Offer at once as for a new peer.
    rig.mgr->set_known_peers({rig.k.low_text});
    EXPECT_NE(rig.endpoint(rig.k.low_text).port, first.port);
    auto after = rig.offers();
    ASSERT_GT(after.size(), before);
    for (std::size_t i = before; i < after.size(); ++i) EXPECT_EQ(after[i].to, rig.k.low_text);
}

// Counts the asks to start the agents refused for want of descriptors.
class RefusedAgentsIce final : public IceHooks {
public:
    void retry_refused_agents() override { ++asks; }
    int asks = 0;
};

TEST(RelayManager, RefusedAgentsAreTriedAgainOnEveryRetryTickInBothModes) {
    for (bool lazy : {false, true}) {
        SCOPED_TRACE(lazy ? "lazy" : "not lazy");
        RelayTimings t = quiet_retries();
        t.retry_tick = 5s;
        auto ice = std::make_shared<RefusedAgentsIce>();
        Rig rig(lazy, t, ice);
        rig.run(0ms);
        EXPECT_EQ(ice->asks, 1) << "at start";
        rig.run(4999ms);
        EXPECT_EQ(ice->asks, 1);
        rig.run(1ms);
        EXPECT_EQ(ice->asks, 2);
        rig.run(50s);
        EXPECT_EQ(ice->asks, 12);
    }
}

TEST(RelayManager, LazyOffersOnFirstTrafficAndIdlesAfter300s) {
    Rig rig(true);
    rig.paths->url = "rels://instance.example:443";
    rig.endpoint(rig.k.low_text);
    rig.endpoint(rig.k.high_text);
    rig.run(30ms);
    EXPECT_TRUE(rig.offers().empty()) << "no Offer while quiet";

    testing::internal::CaptureStdout();
    rig.paths->wireguard_sends(rig.k.high_text, rig.now);  // the other side offers: nothing from us
    rig.paths->wireguard_sends(rig.k.low_text, rig.now);
    rig.run(10ms);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("relay: lazy activation (outbound traffic) peer=" + rig.k.low_text.substr(0, 8)), std::string::npos);
    ASSERT_EQ(rig.offers().size(), 1u);
    EXPECT_EQ(rig.offers()[0].to, rig.k.low_text);
    EXPECT_TRUE(rig.paths->active.contains(rig.k.high_text)) << "the lower side keeps its flag";

    rig.now += 299;
    rig.run(20ms);
    EXPECT_TRUE(rig.paths->active.contains(rig.k.low_text));
    testing::internal::CaptureStdout();
    rig.now += 1;
    rig.run(20ms);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("relay: lazy deactivation (idle) peer=" + rig.k.low_text.substr(0, 8)), std::string::npos);
    EXPECT_EQ(rig.mgr->state_for_test().offers->phase(rig.k.low_text), OfferPhase::idle);
    rig.paths->wireguard_sends(rig.k.low_text, rig.now);
    rig.run(10ms);
    EXPECT_EQ(rig.offers(rig.k.low_text).size(), 2u) << "offered again on the next datagram";
}

TEST(RelayManager, LazyOfferThatCannotGoOutResetsTheFlag) {
    Rig rig(true);
    rig.endpoint(rig.k.low_text);
    rig.paths->wireguard_sends(rig.k.low_text, rig.now);  // no relay connection
    rig.run(10ms);
    EXPECT_FALSE(rig.paths->active.contains(rig.k.low_text));
    rig.paths->url = "rels://instance.example:443";
    rig.signal->fail_send = true;
    rig.paths->wireguard_sends(rig.k.low_text, rig.now);
    rig.run(10ms);
    EXPECT_FALSE(rig.paths->active.contains(rig.k.low_text));
    EXPECT_EQ(rig.paths->resets.size(), 2u);
    rig.signal->fail_send = false;
    rig.paths->wireguard_sends(rig.k.low_text, rig.now);
    rig.run(10ms);
    EXPECT_TRUE(rig.paths->active.contains(rig.k.low_text));
    EXPECT_EQ(rig.offers(rig.k.low_text).size(), 2u);
}

// A lazy rig whose busy peer (the lower key) answered its first Offer; retries only at start.
struct AnsweredLazyRig : Rig {
    std::shared_ptr<RestartingIce> ice;
    explicit AnsweredLazyRig(std::shared_ptr<RestartingIce> hooks, RelayTimings t = quiet_retries())
        : Rig(true, t, hooks), ice(std::move(hooks)) {
        paths->url = "rels://instance.example:443";
        endpoint(k.low_text);
        paths->wireguard_sends(k.low_text, now);
        run(1ms);
        answer();
    }
    void answer() {
        signal->deliver(sealed_message(k.low, k.own.public_key,
                                       signal::new_signal_body(signal::BodyType::Answer, "u:p", 1)));
        run(1ms);
    }
    std::string current() { return ice->credentials_for(k.low_text)->payload(); }
};

TEST(RelayManager, AnOfferLostWithTheSignalStreamGoesOutAsSoonAsAStreamIsBack) {
    // An uplink change offers the busy peer new credentials while the connection under the signal
    // stream dies. No retry tick falls within the test: only the stream coming back can offer.
    struct Case {
        const char* name;
        void (*lose)(AnsweredLazyRig&);
    } cases[] = {
        {"the Send fails, then the stream ends",
         [](AnsweredLazyRig& rig) {
             rig.signal->failing.insert(rig.signal->sent.size() - 1);
             rig.signal->thaw();
             rig.run(1ms);
             rig.signal->break_stream();
         }},
        {"the stream ends and is back, then the Send fails",
         [](AnsweredLazyRig& rig) {
             rig.signal->break_stream();
             rig.run(1ms);
             ASSERT_EQ(rig.signal->opens.size(), 2u);
             rig.signal->failing.insert(rig.signal->sent.size() - 1);
             rig.signal->thaw();
         }},
        {"the Offer went out, its Answer to the stream that ended",
         [](AnsweredLazyRig& rig) {
             rig.signal->thaw();
             rig.run(1ms);
             rig.signal->break_stream();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AnsweredLazyRig rig(std::make_shared<RestartingIce>());
        ASSERT_EQ(rig.mgr->state_for_test().offers->phase(rig.k.low_text), OfferPhase::answered);
        rig.signal->freeze();
        rig.mgr->on_uplink_changed(5s);
        rig.run(1ms);
        ASSERT_EQ(rig.offers(rig.k.low_text).size(), 2u);
        c.lose(rig);
        rig.run(50ms);
        auto offers = rig.offers(rig.k.low_text);
        EXPECT_EQ(offers.size(), 3u) << "one more, no more";
        if (offers.size() != 3) continue;
        EXPECT_EQ(offers[2].body.payload(), rig.current());
        EXPECT_GE(offers[2].at, rig.signal->opens.back()) << "over the stream that is back";
    }
}

TEST(RelayManager, AnAnswerLostWithTheSignalStreamIsMadeUpForByAnOfferOnceAStreamIsBack) {
    Rig rig(true, quiet_retries(), std::make_shared<RestartingIce>());
    rig.paths->url = "rels://instance.example:443";
    rig.endpoint(rig.k.high_text);
    rig.paths->wireguard_sends(rig.k.high_text, rig.now);
    rig.run(1ms);
    ASSERT_TRUE(rig.offers().empty()) << "the higher key offers";
    rig.signal->failing.insert(rig.signal->sent.size());
    rig.signal->deliver(sealed_message(rig.k.high, rig.k.own.public_key,
                                       signal::new_signal_body(signal::BodyType::Offer, "u:p", 1)));
    rig.run(1ms);
    ASSERT_EQ(rig.signal->sent_of_type(signal::BodyType::Answer).size(), 1u);
    rig.signal->break_stream();
    rig.run(50ms);
    ASSERT_EQ(rig.signal->opens.size(), 2u);
    auto offers = rig.offers(rig.k.high_text);
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_GE(offers[0].at, rig.signal->opens.back());
}

// An Offer whose Send returns while no signal stream is open has its Answer come to no stream of
// ours: the next stream to open carries it. No retry tick falls within the test.
TEST(RelayManager, AnOfferThatReturnsWhileNoStreamIsOpenGoesOutWithTheNextStream) {
    struct Case {
        const char* name;
        void (*before)(Rig&);  // before the Offer is asked for
        void (*during)(Rig&);  // while its Send is on its way
        std::size_t offers;    // to the peer in all, the last over the stream that is back
    } cases[] = {
        {"the stream ends during the Send and is not back when it returns", [](Rig&) {},
         [](Rig& rig) {
             rig.signal->refuse_opens = 1;
             rig.signal->break_stream();
             rig.run(1ms);
         },
         2},
        {"a stream opens and ends during the Send", [](Rig&) {},
         [](Rig& rig) {
             rig.signal->break_stream();
             rig.run(10ms);  // back after its first pause
             ASSERT_TRUE(rig.signal->stream_open);
             rig.signal->refuse_opens = 1;
             rig.signal->break_stream();
             rig.run(1ms);
         },
         2},
        {"the Offer is asked for between two streams",
         [](Rig& rig) {
             rig.signal->refuse_opens = 1;
             rig.signal->break_stream();
             rig.run(1ms);
         },
         [](Rig&) {}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(false);
        rig.paths->url = "rels://instance.example:443";
        ASSERT_TRUE(rig.signal->stream_open);
        c.before(rig);
        rig.signal->freeze();
        rig.endpoint(rig.k.low_text);
        rig.run(1ms);
        c.during(rig);
        rig.signal->thaw();
        rig.run(1ms);
        ASSERT_FALSE(rig.signal->stream_open) << "the Send returned between streams";
        rig.run(200ms);
        ASSERT_TRUE(rig.signal->stream_open);
        auto offers = rig.offers(rig.k.low_text);
        EXPECT_EQ(offers.size(), c.offers) << "one over the stream that is back, no more";
        if (offers.empty()) continue;
        EXPECT_GE(offers.back().at, rig.signal->opens.back()) << "over the stream that is back";
    }
}

// The stream an Offer's Send began on ends and another opens before the Send returns: its Answer
// may have gone to the stream that ended, and the one that opened had nothing owed to carry. No
// retry tick falls within the test.
TEST(RelayManager, AnOfferWhoseStreamEndedOnItsWayGoesOutAgainOverTheStreamThatOpened) {
    Rig rig(false);
    rig.paths->url = "rels://instance.example:443";
    rig.signal->freeze();
    rig.endpoint(rig.k.low_text);
    rig.run(1ms);
    ASSERT_EQ(rig.signal->unanswered_sends(), 1u);
    rig.signal->break_stream();
    rig.run(10ms);  // back after its first pause
    ASSERT_TRUE(rig.signal->stream_open);
    ASSERT_EQ(rig.signal->opens.size(), 2u);
    rig.signal->thaw();
    rig.run(200ms);
    auto offers = rig.offers(rig.k.low_text);
    ASSERT_EQ(offers.size(), 2u) << "once more, over the stream that opened";
    EXPECT_GE(offers[1].at, rig.signal->opens.back());
    EXPECT_EQ(rig.mgr->state_for_test().offers->phase(rig.k.low_text), OfferPhase::awaiting_answer);
}

// The peer leaves the map and comes back while its first Offer's Send is on its way; another
// sender takes the new Offer. The first Send failing says nothing of the second.
TEST(RelayManager, ASendsEndCountsOnlyForTheSendThatTookTheOffer) {
    Rig rig(false);
    rig.paths->url = "rels://instance.example:443";
    rig.signal->freeze();
    rig.endpoint(rig.k.low_text);
    rig.run(1ms);
    const std::size_t first = rig.signal->sent.size() - 1;
    rig.mgr->set_known_peers({rig.k.high_text});
    rig.mgr->set_known_peers({rig.k.low_text, rig.k.high_text});
    rig.endpoint(rig.k.low_text);
    rig.run(1ms);
    ASSERT_EQ(rig.signal->unanswered_sends(), 2u) << "each Offer held by a sender of its own";
    rig.signal->failing.insert(first);
    rig.signal->thaw();
    rig.run(1ms);
    EXPECT_EQ(rig.mgr->state_for_test().offers->phase(rig.k.low_text), OfferPhase::awaiting_answer)
        << "the second Offer went out over the open stream";
    rig.run(200ms);
    EXPECT_EQ(rig.offers(rig.k.low_text).size(), 2u);
}

// A Send the service fails while its stream stays open is not tried again at once, which could
// loop on a service that keeps refusing: the next retry tick tries it (the first since the relay
// got its address, which makes every schedule due). Only the relay's connect would end the wait
// sooner (a test of its own).
TEST(RelayManager, AnOfferTheServiceFailsOverTheOpenStreamWaitsForTheRetryTick) {
    RelayTimings t = quiet_retries();
    t.retry_tick = 5s;
    t.retry_first = 5s;
    struct Case {
        const char* name;
        bool lazy;
    } cases[] = {
        {"an endpoint's Offer", false},
        {"a busy lazy peer's Offer after an uplink change", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.lazy, t, std::make_shared<RestartingIce>());
        const auto start = rig.clock->now();
        auto run_to = [&](std::chrono::milliseconds at) {
            rig.run(std::chrono::duration_cast<std::chrono::milliseconds>(start + at - rig.clock->now()));
        };
        rig.paths->url = "rels://instance.example:443";
        rig.signal->fail_send = !c.lazy;
        rig.endpoint(rig.k.low_text);
        if (c.lazy) {
            // Answered; the Offer after the uplink change does not clear the active flag, so the
            // peer's traffic would never ask again.
            rig.paths->wireguard_sends(rig.k.low_text, rig.now);
            rig.run(1ms);
            rig.signal->deliver(sealed_message(rig.k.low, rig.k.own.public_key,
                                               signal::new_signal_body(signal::BodyType::Answer, "u:p", 1)));
            rig.run(1ms);
            rig.signal->fail_send = true;
            rig.mgr->on_uplink_changed(5s);
        }
        rig.run(1ms);
        const auto failed = rig.offers(rig.k.low_text).size();
        ASSERT_GE(failed, 1u);
        EXPECT_EQ(rig.mgr->state_for_test().offers->phase(rig.k.low_text), OfferPhase::backing_off);
        rig.signal->fail_send = false;
        run_to(t.retry_tick - 1ms);
        ASSERT_TRUE(rig.signal->stream_open);
        EXPECT_EQ(rig.offers(rig.k.low_text).size(), failed) << "nothing before the tick";
        run_to(t.retry_tick);
        EXPECT_EQ(rig.offers(rig.k.low_text).size(), failed + 1) << "the tick tries it";
    }
}

// Lazy runs: an uplink change redials the relay, so the stream may be back before the relay has an
// address. The Offer lost with the old connection stays owed until both are there; nothing else
// would ask for it while the peer's traffic flows.
TEST(RelayManager, AnOfferOwedWhileTheRelayIsRedialledGoesOutOnceItConnects) {
    AnsweredLazyRig rig(std::make_shared<RestartingIce>());
    rig.signal->freeze();
    rig.mgr->on_uplink_changed(5s);
    rig.run(1ms);
    ASSERT_EQ(rig.offers(rig.k.low_text).size(), 2u);
    // The redial has cleared the relay's address; the Send and then the stream fail with the old
    // connection, and the stream comes back first.
    rig.paths->url.reset();
    rig.signal->failing.insert(rig.signal->sent.size() - 1);
    rig.signal->thaw();
    rig.run(1ms);
    rig.signal->break_stream();
    rig.run(50ms);
    ASSERT_EQ(rig.signal->opens.size(), 2u);
    ASSERT_EQ(rig.offers(rig.k.low_text).size(), 2u) << "nothing to offer without a relay address";

    rig.paths->url = "rels://two.example:443";
    const auto connected = rig.clock->now();
    rig.paths->hooks.on_connected();
    rig.run(1ms);
    auto offers = rig.offers(rig.k.low_text);
    ASSERT_EQ(offers.size(), 3u) << "the owed Offer goes out with the relay";
    EXPECT_EQ(offers[2].body.relay_server_address(), "rels://two.example:443");
    EXPECT_EQ(offers[2].body.payload(), rig.current());
    EXPECT_GE(offers[2].at, connected);
}

TEST(RelayManager, AnAnswerToAStaleOfferLeavesThePeerToTheRetriesUntilItsCurrentTermsGoOut) {
    RelayTimings t = quiet_retries();
    t.retry_tick = 1s;
    t.retry_first = 5s;
    AnsweredLazyRig rig(std::make_shared<RestartingIce>(), t);
    // Two uplink changes while the first one's Offer is on its way; the peer answers that Offer.
    rig.signal->freeze();
    rig.mgr->on_uplink_changed(5s);
    rig.run(1ms);
    rig.mgr->on_uplink_changed(5s);
    rig.answer();
    // The stale Offer returns; the one that follows it with the current terms fails.
    rig.signal->failing.insert(rig.signal->sent.size());
    rig.signal->thaw();
    rig.run(1ms);
    ASSERT_EQ(rig.offers(rig.k.low_text).size(), 3u);
    ASSERT_TRUE(rig.mgr->state_for_test().offers->record(rig.k.low_text)->answered);

    rig.run(t.retry_first + t.retry_tick);
    auto offers = rig.offers(rig.k.low_text);
    ASSERT_EQ(offers.size(), 4u) << "the retry offers the terms the Answer never saw";
    EXPECT_EQ(offers[3].body.payload(), rig.current());
    rig.run(60s);
    EXPECT_EQ(rig.offers(rig.k.low_text).size(), 4u) << "settled once they went out";
}

// The low peer's Offer is held on its way while `renew` asks for a new one; then `change` makes its
// terms stale, the peer answers it, and its stream ends (and may not reopen at once) before the
// Send returns.
void answer_stale_terms_then_end_the_stream(Rig& rig, void (*renew)(Rig&), void (*change)(Rig&)) {
    rig.signal->freeze();
    renew(rig);
    rig.run(1ms);
    ASSERT_EQ(rig.signal->unanswered_sends(), 1u);
    change(rig);
    rig.signal->deliver(sealed_message(rig.k.low, rig.k.own.public_key,
                                       signal::new_signal_body(signal::BodyType::Answer, "u:p", 1)));
    rig.run(1ms);
    rig.signal->refuse_opens = 1;
    rig.signal->break_stream();
    rig.run(1ms);
    rig.signal->thaw();
    rig.run(1ms);
    ASSERT_FALSE(rig.signal->stream_open) << "the Send returned between streams";
}

// An Answer comes while the Offer is on its way, the terms change under it (so the Answer names
// terms no agent of ours has), and its stream ends before the Send returns. The Offer with the
// current terms cannot go out then: it is owed, and the stream that comes back carries it. No
// retry tick falls within the test.
TEST(RelayManager, AFollowUpOwedAfterAnAnswerToStaleTermsGoesOutWithTheNextStream) {
    struct Case {
        const char* name;
        bool lazy;
        void (*change)(Rig&);  // the terms change while the Offer is on its way
        void (*renew)(Rig&);   // what renews the peer's Offers before it
    } cases[] = {
        {"the agents restart (uplink change)", true, [](Rig& rig) { rig.mgr->on_uplink_changed(5s); },
         [](Rig& rig) { rig.mgr->on_uplink_changed(5s); }},
        {"the relay moves (reconnect)", false,
         [](Rig& rig) {
             rig.paths->url = "rels://three.example:443";
             rig.paths->hooks.on_connected();
         },
         [](Rig& rig) {
             rig.paths->url = "rels://two.example:443";
             rig.paths->hooks.on_connected();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ice = std::make_shared<RestartingIce>();
        Rig rig(c.lazy, quiet_retries(), ice);
        rig.paths->url = "rels://instance.example:443";
        rig.endpoint(rig.k.low_text);
        if (c.lazy) rig.paths->wireguard_sends(rig.k.low_text, rig.now);
        rig.run(1ms);
        ASSERT_EQ(rig.offers(rig.k.low_text).size(), 1u);
        ASSERT_NO_FATAL_FAILURE(answer_stale_terms_then_end_the_stream(rig, c.renew, c.change));
        ASSERT_EQ(rig.offers(rig.k.low_text).size(), 2u);
        rig.run(200ms);
        ASSERT_TRUE(rig.signal->stream_open);
        auto offers = rig.offers(rig.k.low_text);
        EXPECT_EQ(offers.size(), 3u) << "the current terms go out with the stream that is back; phase "
                                     << to_string(rig.mgr->state_for_test().offers->phase(rig.k.low_text));
        if (offers.size() < 3) continue;
        EXPECT_GE(offers[2].at, rig.signal->opens.back());
        EXPECT_EQ(offers[2].body.relay_server_address(), *rig.paths->url);
        EXPECT_EQ(offers[2].body.payload(), ice->credentials_for(rig.k.low_text)->payload());
    }
}

// Lazy runs: a Send of ours (our Offer after an uplink change, or our Answer to the peer's Offer)
// fails over the open stream, either while the relay is being redialled (nothing could go out
// until it has an address again) or before, while it had its address (it backs off for the retry
// tick, and then the relay drops). Either way the relay's connect, at a new address, sends the
// Offer at once: a refusing service cannot loop on a connect. The stream stays open throughout;
// no retry tick falls within the test.
TEST(RelayManager, WhatFailsOrBacksOffAroundARelayRedialGoesOutWithItsConnect) {
    struct Case {
        const char* name;
        bool our_offer;     // our Offer's Send fails; otherwise our Answer to the peer's Offer
        bool during_redial;  // the Send fails while the relay has no address; else before it drops
    } cases[] = {
        {"our Offer fails during the redial", true, true},
        {"our Answer fails during the redial", false, true},
        {"our Offer backs off, then the relay drops", true, false},
        {"our Answer backs off, then the relay drops", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ice = std::make_shared<RestartingIce>();
        Rig rig(true, quiet_retries(), ice);
        rig.paths->url = "rels://instance.example:443";
        // Our Offers go to the lower key after traffic asks; the higher key offers to us.
        const std::string peer = c.our_offer ? rig.k.low_text : rig.k.high_text;
        const KeyPair& pair = c.our_offer ? rig.k.low : rig.k.high;
        rig.endpoint(peer);
        rig.paths->wireguard_sends(peer, rig.now);
        rig.run(1ms);
        if (c.our_offer && !c.during_redial) {
            rig.signal->deliver(sealed_message(pair, rig.k.own.public_key,
                                               signal::new_signal_body(signal::BodyType::Answer, "u:p", 1)));
            rig.run(1ms);
        }
        if (c.during_redial) rig.signal->freeze();
        else rig.signal->fail_send = true;
        if (c.our_offer) {
            rig.mgr->on_uplink_changed(5s);
        } else {
            rig.signal->deliver(sealed_message(pair, rig.k.own.public_key,
                                               signal::new_signal_body(signal::BodyType::Offer, "u:p", 1)));
        }
        rig.run(1ms);
        const auto before = rig.offers(peer).size();
        if (c.during_redial) {
            ASSERT_EQ(rig.signal->unanswered_sends(), 1u);
            // The redial clears the relay's address; the Send fails over the stream still open.
            rig.paths->url.reset();
            rig.signal->failing.insert(rig.signal->sent.size() - 1);
            rig.signal->thaw();
            rig.run(1ms);
            ASSERT_EQ(rig.offers(peer).size(), before);
        } else {
            rig.signal->fail_send = false;
            ASSERT_EQ(rig.mgr->state_for_test().offers->phase(peer), OfferPhase::backing_off);
            rig.paths->url.reset();  // the relay drops and is redialled
            rig.run(1ms);
        }

        rig.paths->url = "rels://two.example:443";
        const auto connected = rig.clock->now();
        rig.paths->hooks.on_connected();
        rig.run(1ms);
        ASSERT_EQ(rig.signal->opens.size(), 1u) << "the stream stayed";
        auto offers = rig.offers(peer);
        EXPECT_EQ(offers.size(), before + 1) << "out with the relay's connect; phase "
                                             << to_string(rig.mgr->state_for_test().offers->phase(peer));
        if (offers.size() != before + 1) continue;
        EXPECT_GE(offers.back().at, connected);
        EXPECT_EQ(offers.back().body.relay_server_address(), "rels://two.example:443");
    }
}

// A Send, or the credentials hook, throwing while we answer a peer's Offer: the stream goes on (or
// ends and reopens), later messages are read, and the Offer records see a stream open exactly
// while one is.
TEST(RelayManager, AThrowWhileAnsweringLeavesTheSignalStreamRunning) {
    struct Case {
        const char* name;
        void (*arm)(Rig&, RestartingIce&, bool);
    } cases[] = {
        {"the Answer's Send", [](Rig& rig, RestartingIce&, bool on) { rig.signal->throw_send = on; }},
        {"the credentials hook", [](Rig&, RestartingIce& ice, bool on) { ice.throw_credentials = on; }},
        // Neither a value of no exception type nor the error a cancelled wait throws passes for
        // our stop, or escapes the task.
        {"the credentials hook, with a value of no exception type",
         [](Rig&, RestartingIce& ice, bool on) {
             ice.kind = Throw::int_value;
             ice.throw_credentials = on;
         }},
        {"the credentials hook, with the error a cancelled wait throws",
         [](Rig&, RestartingIce& ice, bool on) {
             ice.kind = Throw::operation_aborted;
             ice.throw_credentials = on;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ice = std::make_shared<RestartingIce>();
        Rig rig(false, quiet_retries(), ice);
        rig.paths->url = "rels://instance.example:443";
        rig.run(1ms);
        ASSERT_TRUE(rig.signal->stream_open);
        auto peer_offer = [&] {
            rig.signal->deliver(sealed_message(rig.k.high, rig.k.own.public_key,
                                               signal::new_signal_body(signal::BodyType::Offer, "u:p", 1)));
        };
        testing::internal::CaptureStdout();
        c.arm(rig, *ice, true);
        peer_offer();
        rig.run(1ms);
        c.arm(rig, *ice, false);
        peer_offer();
        rig.run(200ms);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(count_of(out, " WARN sivex_engine::relay_mgr: signal: message handling failed error="), 1u) << out;
        EXPECT_EQ(count_of(out, "relay: task ended"), 0u) << out;
        EXPECT_EQ(rig.signal->sent_of_type(signal::BodyType::Answer, rig.k.high_text).size(), 1u)
            << "the next Offer is read and answered";
        EXPECT_TRUE(rig.signal->stream_open);
        EXPECT_EQ(rig.mgr->state_for_test().offers->open_stream() != 0, rig.signal->stream_open)
            << "the records' stream is the service's";

        // An Offer of ours goes out over a stream that is open.
        rig.endpoint(rig.k.low_text);
        rig.run(1ms);
        if (!rig.signal->stream_open)
            EXPECT_NE(rig.mgr->state_for_test().offers->phase(rig.k.low_text), OfferPhase::awaiting_answer)
                << "awaits an Answer that no stream can bring";
    }
}

// ICE hooks that, like the ICE manager, keep an entry for every peer they are asked credentials for
// and forget those the map dropped.
class EntryKeepingIce final : public IceHooks {
public:
    std::optional<signal::IceCredentials> credentials_for(const std::string& peer) override {
        entries.insert(peer);
        return signal::IceCredentials{"stableufragstabl", "stablepwdstablepwdstablepwdstab"};
    }
    void set_known_peers(const std::vector<std::string>& keys) override {
        std::erase_if(entries, [&](const std::string& p) { return std::find(keys.begin(), keys.end(), p) == keys.end(); });
    }
    std::set<std::string> entries;
};

// A peer leaves the map while its Offer is on its way: however the Send ends, nothing is kept for it,
// in the Offer records or the ICE manager.
TEST(RelayManager, ASendThatEndsAfterItsPeerLeftKeepsNothingOfIt) {
    struct Case {
        const char* name;
        bool fails;
    } cases[] = {{"the Send goes out", false}, {"the Send fails", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ice = std::make_shared<EntryKeepingIce>();
        Rig rig(false, quiet_retries(), ice);
        rig.paths->url = "rels://instance.example:443";
        rig.signal->freeze();
        rig.endpoint(rig.k.low_text);
        rig.run(1ms);
        ASSERT_EQ(rig.signal->unanswered_sends(), 1u);
        rig.mgr->set_known_peers({rig.k.high_text});
        ASSERT_FALSE(ice->entries.contains(rig.k.low_text));
        if (c.fails) rig.signal->failing.insert(rig.signal->sent.size() - 1);
        rig.signal->thaw();
        rig.run(200ms);
        EXPECT_FALSE(rig.mgr->state_for_test().offers->record(rig.k.low_text).has_value());
        EXPECT_FALSE(ice->entries.contains(rig.k.low_text)) << "the ICE side keeps an entry for a departed peer";
        EXPECT_EQ(rig.offers(rig.k.low_text).size(), 1u);
    }
}

// Two streams end and open while one Send is on its way: however it ends, it goes out once more,
// over the stream open now, and awaits its Answer there. No retry tick falls within the test.
TEST(RelayManager, AnOfferWhoseStreamTurnedOverTwiceOnItsWayGoesOutOnceMoreOverTheLast) {
    for (bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "the Send fails" : "the Send goes out");
        Rig rig(false);
        rig.paths->url = "rels://instance.example:443";
        rig.signal->freeze();
        rig.endpoint(rig.k.low_text);
        rig.run(1ms);
        ASSERT_EQ(rig.signal->unanswered_sends(), 1u);
        for (int i = 0; i < 2; ++i) {
            rig.signal->break_stream();
            rig.run(10ms);  // back after its first pause
        }
        ASSERT_EQ(rig.signal->opens.size(), 3u);
        ASSERT_TRUE(rig.signal->stream_open);
        if (fails) rig.signal->failing.insert(rig.signal->sent.size() - 1);
        rig.signal->thaw();
        rig.run(200ms);
        auto offers = rig.offers(rig.k.low_text);
        ASSERT_EQ(offers.size(), 2u) << "once more, no more";
        EXPECT_GE(offers[1].at, rig.signal->opens.back());
        EXPECT_EQ(rig.mgr->state_for_test().offers->phase(rig.k.low_text), OfferPhase::awaiting_answer);
    }
}

}  // namespace
}  // namespace sivex::engine::test

namespace sivex::engine::test {
namespace {

// Peers [high, low], low answered. At a retry tick high's Offer is due, and then the credentials
// hook throws while low's terms are read: high still goes to the senders, low loses only this
// tick's step (logged), and the task ticks on.
TEST(RelayManager, ARetryTickWhoseHookThrowsForOnePeerStillOffersTheOthers) {
    RelayTimings t = quiet_retries();
    t.retry_tick = 5s;
    t.retry_first = 5s;
    auto ice = std::make_shared<RestartingIce>();
    Rig rig(false, t, ice);
    rig.paths->url = "rels://instance.example:443";
    rig.endpoint(rig.k.high_text);
    rig.endpoint(rig.k.low_text);
    rig.run(1ms);
    rig.signal->deliver(sealed_message(rig.k.low, rig.k.own.public_key,
                                       signal::new_signal_body(signal::BodyType::Answer, "u:p", 1)));
    rig.run(1ms);
    auto& offers = *rig.mgr->state_for_test().offers;
    ASSERT_EQ(offers.phase(rig.k.low_text), OfferPhase::answered);
    ASSERT_TRUE(rig.offers(rig.k.high_text).empty()) << "the higher key offers first";

    testing::internal::CaptureStdout();
    ice->only_for = rig.k.low_text;
    ice->throw_credentials = true;
    rig.run(5s);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rig.offers(rig.k.high_text).size(), 1u) << "high's step was carried out; phase "
                                                       << to_string(offers.phase(rig.k.high_text));
    EXPECT_EQ(offers.phase(rig.k.high_text), OfferPhase::awaiting_answer);
    EXPECT_NE(out.find("WARN sivex_engine::relay_mgr: relay: offer step failed peer=" + short_key(rig.k.low_text) +
                       " error=credentials blew up\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(count_of(out, "relay: task ended"), 0u) << out;
    EXPECT_EQ(offers.phase(rig.k.low_text), OfferPhase::answered) << "low's record is as it was";

    ice->throw_credentials = false;
    rig.run(5s);
    EXPECT_EQ(rig.offers(rig.k.high_text).size(), 2u) << "the task ticks on: high's retry is due";
}

// A task that a throw ends, other than on our stop, is logged and runs again after the pause, and
// not before: the retry task (a hook it calls every tick) and the signal stream (a fault inside
// the client's open, of the type a cancelled wait throws, which must not pass for our stop).
TEST(RelayManager, ATaskThatAThrowEndsIsLoggedAndRunAgainAfterAPause) {
    struct Case {
        const char* name;
        std::chrono::milliseconds until_thrown;
        void (*fault)(Rig&, RestartingIce&);      // makes the task throw, once
        std::size_t (*runs)(Rig&, RestartingIce&);  // how often the task has done its work so far
    } cases[] = {
        {"offer retry", 5s, [](Rig&, RestartingIce& ice) { ice.throw_refused = 1; },
         [](Rig&, RestartingIce& ice) { return std::size_t(ice.refused_retries); }},
        {"signal stream", 20ms,
         [](Rig& rig, RestartingIce&) {
             rig.signal->throw_open = Throw::operation_aborted;
             rig.signal->break_stream();
         },
         [](Rig& rig, RestartingIce&) { return rig.signal->opens.size(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RelayTimings t = quiet_retries();
        t.retry_tick = 5s;
        auto ice = std::make_shared<RestartingIce>();
        Rig rig(false, t, ice);
        rig.paths->url = "rels://instance.example:443";
        rig.run(1ms);
        ASSERT_TRUE(rig.signal->stream_open);
        testing::internal::CaptureStdout();
        c.fault(rig, *ice);
        rig.run(c.until_thrown);
        const std::size_t runs = c.runs(rig, *ice);
        rig.run(900ms);
        EXPECT_EQ(c.runs(rig, *ice), runs) << "not before the pause ends";
        rig.run(200ms);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.runs(rig, *ice), runs + 1) << "run again after the pause\n" << out;
        EXPECT_EQ(count_of(out, std::string("WARN sivex_engine::relay_mgr: relay: task ended task=") + c.name +
                                    " error="),
                  1u)
            << out;
        EXPECT_NE(out.find("retry_in=1s\n"), std::string::npos) << out;
        EXPECT_TRUE(rig.signal->stream_open);
        EXPECT_NE(rig.mgr->state_for_test().offers->open_stream(), 0u) << "the records see the stream that is open";
    }
}

// Lazy runs: a hook throws while the peer's traffic asks for its Offer. That request is lost, and
// only that one: the active flag is cleared, so the peer's next datagram asks again and is offered.
TEST(RelayManager, AThrowWhileTrafficAsksForAnOfferCostsOnlyThatRequest) {
    Rig rig(true);
    rig.paths->url = "rels://instance.example:443";
    rig.endpoint(rig.k.low_text);
    rig.run(1ms);
    testing::internal::CaptureStdout();
    rig.paths->throw_is_active = 1;
    rig.paths->wireguard_sends(rig.k.low_text, rig.now);
    rig.run(1ms);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("relay: offer step failed peer=" + short_key(rig.k.low_text) + " error=is_active blew up\n"),
              std::string::npos)
        << out;
    EXPECT_TRUE(rig.offers(rig.k.low_text).empty());
    EXPECT_FALSE(rig.paths->active.contains(rig.k.low_text)) << "its next datagram asks again";

    rig.paths->wireguard_sends(rig.k.low_text, rig.now);
    rig.run(1ms);
    EXPECT_EQ(rig.offers(rig.k.low_text).size(), 1u);
}

// A sender's Send returns, and the world's hooks throw while its end is booked: the sender books
// it as refused without them, so the record leaves `sending` and the next request offers again.
TEST(RelayManager, AnOfferWhoseEndCannotReadTheWorldDoesNotStayOnItsWay) {
    Rig rig(false);
    rig.paths->url = "rels://instance.example:443";
    rig.signal->freeze();
    rig.endpoint(rig.k.low_text);
    rig.run(1ms);
    ASSERT_EQ(rig.signal->unanswered_sends(), 1u);
    testing::internal::CaptureStdout();
    rig.paths->throw_relay_url = true;
    rig.signal->thaw();
    rig.run(1ms);
    rig.paths->throw_relay_url = false;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("relay: offer sender failed peer=" + short_key(rig.k.low_text) + " error=relay url blew up\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(count_of(out, "relay: task ended"), 0u) << out;
    EXPECT_EQ(rig.mgr->state_for_test().offers->phase(rig.k.low_text), OfferPhase::idle);

    rig.endpoint(rig.k.low_text);
    rig.run(1ms);
    EXPECT_EQ(rig.offers(rig.k.low_text).size(), 2u) << "the next request offers again";
}

// The peer's Offer comes while our relay is being redialled: no Answer can name a relay, so none
// goes out, and what makes up for it is owed to the relay's connect, in lazy runs as in others.
// The stream stays open throughout, and no retry tick falls within the test.
TEST(RelayManager, AnOfferThatCameWhileTheRelayWasRedialledIsMadeUpForAtItsConnect) {
    for (bool lazy : {false, true}) {
        SCOPED_TRACE(lazy ? "lazy" : "not lazy");
        Rig rig(lazy, quiet_retries(), std::make_shared<RestartingIce>());
        rig.paths->url = "rels://instance.example:443";
        // The higher key offers to us: nothing of ours goes to it first.
        rig.endpoint(rig.k.high_text);
        rig.paths->wireguard_sends(rig.k.high_text, rig.now);
        rig.run(1ms);
        auto to_peer = [&] {
            return rig.offers(rig.k.high_text).size() +
                   rig.signal->sent_of_type(signal::BodyType::Answer, rig.k.high_text).size();
        };
        ASSERT_EQ(to_peer(), 0u);
        rig.paths->url.reset();
        rig.signal->deliver(sealed_message(rig.k.high, rig.k.own.public_key,
                                           signal::new_signal_body(signal::BodyType::Offer, "u:p", 1)));
        rig.run(1ms);
        ASSERT_EQ(to_peer(), 0u) << "nothing names a relay yet";

        rig.paths->url = "rels://two.example:443";
        rig.paths->hooks.on_connected();
        rig.run(1ms);
        ASSERT_EQ(rig.signal->opens.size(), 1u) << "the stream stayed";
        EXPECT_EQ(to_peer(), 1u) << "made up for with the relay's connect; phase "
                                 << to_string(rig.mgr->state_for_test().offers->phase(rig.k.high_text));
    }
}

// Lazy runs: the relay drops (and is redialled) while an Offer is on its way, the peer answers
// that Offer, and its stream ends before the Send returns. The Offer named a relay we no longer
// hold, so the Answer settles nothing: what follows it is owed, and the relay's connect sends it
// with the new address. No retry tick falls within the test.
TEST(RelayManager, AnOfferWhoseRelayDroppedOnItsWayIsOwedToTheRelaysConnect) {
    auto ice = std::make_shared<RestartingIce>();
    Rig rig(true, quiet_retries(), ice);
    rig.paths->url = "rels://instance.example:443";
    rig.endpoint(rig.k.low_text);
    rig.paths->wireguard_sends(rig.k.low_text, rig.now);
    rig.run(1ms);
    ASSERT_EQ(rig.offers(rig.k.low_text).size(), 1u);
    ASSERT_NO_FATAL_FAILURE(answer_stale_terms_then_end_the_stream(
        rig, [](Rig& r) { r.mgr->on_uplink_changed(5s); }, [](Rig& r) { r.paths->url.reset(); }));
    rig.run(200ms);
    ASSERT_TRUE(rig.signal->stream_open);
    ASSERT_EQ(rig.offers(rig.k.low_text).size(), 2u) << "nothing to offer without a relay address";

    rig.paths->url = "rels://two.example:443";
    const auto connected = rig.clock->now();
    rig.paths->hooks.on_connected();
    rig.run(1ms);
    auto offers = rig.offers(rig.k.low_text);
    ASSERT_EQ(offers.size(), 3u) << "out with the relay's connect; phase "
                                 << to_string(rig.mgr->state_for_test().offers->phase(rig.k.low_text));
    EXPECT_GE(offers[2].at, connected);
    EXPECT_EQ(offers[2].body.relay_server_address(), "rels://two.example:443");
    EXPECT_EQ(offers[2].body.payload(), ice->credentials_for(rig.k.low_text)->payload());
}

// Rule: a task that ends other than by our stop runs again after a pause, also when that pause
// itself throws (a wait whose frame cannot be allocated).
TEST(RelayManager, ATaskWhoseRestartPauseThrowsIsStillRunAgain) {
    RelayTimings t = quiet_retries();
    t.retry_tick = 5s;
    auto ice = std::make_shared<RestartingIce>();
    Rig rig(false, t, ice);
    rig.run(1ms);
    ASSERT_EQ(ice->refused_retries, 1);
    testing::internal::CaptureStdout();
    ice->throw_refused = 1;
    rig.task_clock->throw_waits = 1;
    rig.task_clock->throw_length = t.task_restart;
    rig.run(5s);
    ASSERT_EQ(ice->refused_retries, 2) << "the tick that threw";
    rig.run(60s);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_GT(ice->refused_retries, 2) << "the retry task ticks again\n" << out;
}

// Rule: a step that failed costs only that step. The retry tick's start of the agents refused for
// want of descriptors throws at every tick: the Offers that nobody answers are still retried on
// their own schedule, as often as without the fault, and the refused agents are still tried again.
TEST(RelayManager, ARefusedAgentsRetryThatKeepsThrowingHoldsBackNoOfferRetry) {
    // The Offers to an unanswering peer within a minute, and the refused agents retries meanwhile.
    auto minute = [](int throws) {
        RelayTimings t = quiet_retries();
        t.retry_tick = 5s;
        t.retry_first = 5s;
        t.retry_max = 40s;
        auto ice = std::make_shared<RestartingIce>();
        Rig rig(false, t, ice);
        rig.paths->url = "rels://instance.example:443";
        rig.run(1ms);
        ice->throw_refused = throws;
        const int refused_before = ice->refused_retries;
        rig.endpoint(rig.k.low_text);
        rig.run(60s);
        return std::pair{rig.offers(rig.k.low_text).size(), ice->refused_retries - refused_before};
    };
    const auto [offers, refused] = minute(0);
    ASSERT_GE(offers, 4u) << "sent at once, then retried 5, 10 and 20 s apart";
    testing::internal::CaptureStdout();
    const auto [offers_faulty, refused_faulty] = minute(1'000'000);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(offers_faulty, offers) << out;
    EXPECT_GE(refused_faulty, refused) << "tried again at least at every tick";
}

// A task that throws at every run is run again after every pause for as long as it throws, and
// its ends are told at WARN at most once per quiet spell of ten minutes (the others at debug,
// the WARN line counting them): a fault that lasts must not push every other line out of a
// router's small log.
TEST(RelayManager, ATaskThatThrowsAtEveryRunIsRunOnWithItsWarningsBounded) {
    RelayTimings t = quiet_retries();
    t.retry_tick = 5s;
    t.task_restart = 5s;
    auto ice = std::make_shared<RestartingIce>();
    Rig rig(false, t, ice);
    rig.run(1ms);
    ice->throw_refused = 1'000'000;
    const int before = ice->refused_retries;
    testing::internal::CaptureStdout();
    for (int minute = 0; minute < 60; ++minute) rig.run(60s);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_GE(ice->refused_retries - before, 700) << "run again after every pause of 5 s";
    EXPECT_EQ(count_of(out, "WARN sivex_engine::relay_mgr: relay: task ended task=offer retry"), 6u);
    EXPECT_GE(count_of(out, "DEBUG sivex_engine::relay_mgr: relay: task ended task=offer retry"), 690u);
    EXPECT_NE(out.find("task=offer retry error=refused agents blew up ended_quietly=119 retry_in=5s\n"),
              std::string::npos)
        << "the second WARN counts the ends told at debug since the first";
}

// Rule: a trigger's steps are carried out for every peer, and a step is recorded as done only once
// it has succeeded. Lazy runs: a tick of the retry task throws, before the relay moves (it then
// moves while the task waits to be run again) or after the tick read a move. Either way
// the move still makes the busy peer's schedule due at once, as it does at any tick, instead of
// leaving its Offer naming the old relay for the schedule's 40 s.
TEST(RelayManager, ARelayMoveAroundARetryTickThatThrewStillMakesItsScheduleDue) {
    struct Case {
        const char* name;
        bool moves_first;             // the relay moves before the tick that throws
        void (*fault)(Rig&, RestartingIce&);  // the tick throws, once
    } cases[] = {
        {"the tick throws before the relay moves, which it does during the pause", false,
         [](Rig&, RestartingIce& ice) { ice.throw_refused = 1; }},
        {"the relay moves, and the tick throws after it read the move", true,
         [](Rig& rig, RestartingIce&) { rig.paths->throw_proxied_peers = 1; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RelayTimings t = quiet_retries();
        t.retry_tick = 5s;
        t.retry_first = 5s;
        t.retry_max = 40s;
        t.lazy_check = 1h;
        auto ice = std::make_shared<RestartingIce>();
        Rig rig(true, t, ice);
        rig.paths->url = "rels://instance.example:443";
        rig.endpoint(rig.k.low_text);
        rig.paths->wireguard_sends(rig.k.low_text, rig.now);
        rig.run(1ms);
        ASSERT_EQ(rig.offers(rig.k.low_text).size(), 1u);
        rig.run(200s);  // the schedule at its cap
        auto sent = rig.offers(rig.k.low_text).size();
        for (int i = 0; i < 10 && rig.offers(rig.k.low_text).size() == sent; ++i) rig.run(5s);
        ASSERT_GT(rig.offers(rig.k.low_text).size(), sent) << "a retry went out just now";
        sent = rig.offers(rig.k.low_text).size();

        auto move = [&] {
            rig.paths->url = "rels://two.example:443";
            rig.paths->hooks.on_connected();
        };
        testing::internal::CaptureStdout();
        if (c.moves_first) move();
        c.fault(rig, *ice);
        rig.run(5s);  // this tick throws; the task runs again after its pause of 1 s
        if (!c.moves_first) move();
        rig.run(11s);
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_EQ(count_of(out, "relay: task ended task=offer retry"), 1u) << out;
        const auto offers = rig.offers(rig.k.low_text);
        ASSERT_GT(offers.size(), sent) << "an Offer naming the new relay within two ticks of the move; phase "
                                       << to_string(rig.mgr->state_for_test().offers->phase(rig.k.low_text));
        EXPECT_EQ(offers.back().body.relay_server_address(), "rels://two.example:443");
    }
}

// Rule: a hook that fails for one peer costs only that peer's step. Lazy runs: an owed Offer goes
// out with the stream that is back, and its sender's credentials hook throws. The peer's traffic
// flows on (so it never asks again as a new activation): the Offer must still go out later.
TEST(RelayManager, ALazyOfferWhoseSenderThrewIsOfferedAgainWhileTheTrafficFlows) {
    RelayTimings t = quiet_retries();
    t.retry_tick = 5s;
    t.lazy_check = 1h;
    auto ice = std::make_shared<RestartingIce>();
    Rig rig(true, t, ice);
    rig.paths->url = "rels://instance.example:443";
    rig.endpoint(rig.k.low_text);
    rig.run(1ms);
    ASSERT_TRUE(rig.signal->stream_open);
    rig.signal->end_stream();
    rig.run(1ms);
    ASSERT_FALSE(rig.signal->stream_open);
    rig.paths->wireguard_sends(rig.k.low_text, rig.now);
    rig.run(1ms);
    auto& offers = *rig.mgr->state_for_test().offers;
    ASSERT_EQ(offers.phase(rig.k.low_text), OfferPhase::owed);

    testing::internal::CaptureStdout();
    ice->only_for = rig.k.low_text;
    ice->throw_credentials = true;
    rig.run(20ms);  // the stream is back: the owed Offer goes to a sender, which throws
    ice->throw_credentials = false;
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(count_of(out, "relay: offer sender failed peer=" + short_key(rig.k.low_text)), 1u) << out;
    ASSERT_TRUE(rig.offers(rig.k.low_text).empty());
    for (int i = 0; i < 12; ++i) {
        rig.paths->wireguard_sends(rig.k.low_text, rig.now);
        rig.run(5s);
    }
    // Offered again at the next datagram, then on its retry schedule (nobody answers here).
    EXPECT_GE(rig.offers(rig.k.low_text).size(), 1u)
        << "phase " << to_string(offers.phase(rig.k.low_text)) << ", active "
        << rig.paths->active.contains(rig.k.low_text);
}

}  // namespace
}  // namespace sivex::engine::test
