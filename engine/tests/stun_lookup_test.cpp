// The STUN lookup task: names that did not resolve are looked up again (on a back-off and at an
// uplink change) until they do, a newer list drops an older lookup, and finished lookups leave
// nothing behind in the manager.
#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>

#include "relay_fakes.hpp"
#include "sivex/core/log.hpp"
#include "../src/relay_mgr/relay_mgr_tasks.hpp"

namespace sivex::engine::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kRunBound = 5s;

// Answers per host name, one per lookup (an empty answer: it did not resolve); a host whose
// answers ran out keeps the last one.
struct ResolverScript {
    std::map<std::string, std::deque<std::vector<IpAddr>>> answers;
    std::vector<std::string> asked;
    Throw throw_next = Throw::none;  // the next lookup throws this, once
    std::string throws_for;            // this host's every lookup throws `throws_for_kind`
    Throw throws_for_kind = Throw::none;
};

asio::awaitable<std::vector<IpAddr>> scripted_resolve(std::shared_ptr<ResolverScript> script, std::string host,
                                                      std::uint16_t) {
    script->asked.push_back(host);
    throw_as(std::exchange(script->throw_next, Throw::none), "resolver blew up");
    if (host == script->throws_for) throw_as(script->throws_for_kind, "resolver blew up for this name");
    auto& queue = script->answers[host];
    if (queue.empty()) co_return std::vector<IpAddr>{};
    auto answer = queue.front();
    if (queue.size() > 1) queue.pop_front();
    co_return answer;
}

class StunRecordingIce final : public IceHooks {
public:
    // Only the lists it took are recorded: the hand-overs that throw take nothing.
    void set_stun_servers(std::vector<SocketAddr> servers) override {
        throw_as(std::exchange(throw_next, Throw::none), "hand-over blew up");
        std::string text;
        for (const auto& s : servers) text += (text.empty() ? "" : " ") + fmt_socket_addr(s);
        handed.push_back(text);
    }
    std::vector<std::string> handed;
    Throw throw_next = Throw::none;  // the next hand-over throws this, once
};

struct StunRig {
    asio::io_context io;
    OrderedKeys k;
    std::shared_ptr<FakeSignal> signal = std::make_shared<FakeSignal>(io.get_executor(), k.own);
    std::shared_ptr<FakeDataPath> paths = std::make_shared<FakeDataPath>();
    std::shared_ptr<StunRecordingIce> ice = std::make_shared<StunRecordingIce>();
    std::shared_ptr<ResolverScript> resolver = std::make_shared<ResolverScript>();
    std::shared_ptr<RelayManager> mgr;

    StunRig(std::vector<std::string> stun, std::chrono::milliseconds retry_first,
            std::map<std::string, std::deque<std::vector<IpAddr>>> answers, Throw first_lookup = Throw::none,
            Throw first_hand_over = Throw::none, std::string throws_for = {}, Throw throws_for_kind = Throw::none) {
        log::install(log::Filter::parse_or_info("sivex_engine=debug"));
        resolver->answers = std::move(answers);
        resolver->throws_for = std::move(throws_for);
        resolver->throws_for_kind = throws_for_kind;
        resolver->throw_next = first_lookup;
        ice->throw_next = first_hand_over;
        RelayManagerDeps deps = fake_deps(signal, paths);
        deps.ice = ice;
        auto script = resolver;
        deps.resolve_stun = [script](std::string host, std::uint16_t port) {
            return scripted_resolve(script, std::move(host), port);
        };
        deps.timings.retry_tick = 1h;
        deps.timings.liveness_check = 1h;
        deps.timings.stun_retry_first = retry_first;
        deps.timings.stun_retry_max = 1h;
        deps.timings.task_restart = 20ms;
        RelayStart start{k.own, RelayInfo{"rels://relay.example", "t", "", "http://signal.example:1", std::move(stun)},
                         "wt0", 51820, false, true};
        mgr = complete(io, start_relay_manager(start, deps)).value();
    }
    ~StunRig() {
        mgr->stop();
        io.run_for(20ms);
    }
    template <typename Pred>
    bool run_until(Pred done, std::chrono::milliseconds bound) {
        return test::run_until(io, done, bound);
    }
    // Lets every task that is ready run, and the finished ones' stops go.
    void settle() { io.run_for(50ms); }
    std::size_t stops() { return mgr->state_for_test().stops.size(); }
};

IpAddr ip(const char* text) { return *parse_ip(text); }

// The tasks a run without lazy mode keeps for its whole life: signal, offer retry, the offer senders.
constexpr std::size_t kLongLived = 2 + kOfferSenders;

std::map<std::string, std::deque<std::vector<IpAddr>>> fails_once() {
    return {{"stun.example", {{}, {ip("198.51.100.4")}}}};
}

TEST(StunLookup, ANameThatFailedIsLookedUpAgainUntilItResolves) {
    StunRig rig({"stun:stun.example:3478", "stun:192.0.2.7:3478"}, 20ms, fails_once());
    ASSERT_TRUE(rig.run_until([&] { return rig.ice->handed.size() == 2; }, kRunBound)) << rig.ice->handed.size();
    // What resolved at once is not held back; the retry adds the rest in URL order.
    EXPECT_EQ(rig.ice->handed[0], "192.0.2.7:3478");
    EXPECT_EQ(rig.ice->handed[1], "198.51.100.4:3478 192.0.2.7:3478");
    // Once every name resolved nothing is looked up any more, and the lookup is gone.
    rig.io.run_for(200ms);
    EXPECT_EQ(rig.resolver->asked, (std::vector<std::string>{"stun.example", "stun.example"}));
    EXPECT_EQ(rig.ice->handed.size(), 2u);
    EXPECT_EQ(rig.stops(), kLongLived) << "the signal, offer-retry and offer-sender tasks";
}

// A resolver that throws (whatever it throws) ends the lookup's run, not the lookup: it is logged
// and looked up again after the pause, with no uplink change or back-off step to wait for.
TEST(StunLookup, AResolverThatThrowsIsLookedUpAgainAfterThePause) {
    for (Throw kind : {Throw::int_value, Throw::operation_aborted}) {
        SCOPED_TRACE(static_cast<int>(kind));
        testing::internal::CaptureStdout();
        StunRig rig({"stun:stun.example:3478"}, 1h, {{"stun.example", {{ip("198.51.100.4")}}}}, kind);
        const bool handed = rig.run_until(
            [&] { return !rig.ice->handed.empty() && rig.ice->handed.back() == "198.51.100.4:3478"; }, kRunBound);
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(handed) << out;
        // The pass that threw hands over what it has (nothing yet), as a pass that found nothing does.
        EXPECT_EQ(rig.ice->handed, (std::vector<std::string>{"", "198.51.100.4:3478"}));
        EXPECT_EQ(rig.resolver->asked.size(), 2u);
        EXPECT_EQ(count_of(out, "WARN sivex_engine::relay_mgr: relay: task ended task=stun lookup error="), 1u) << out;
    }
}

// Rule: a throw costs only what threw. A name's lookup throws after another name of the list has
// resolved and been handed to the ICE manager: the server already handed stays handed.
TEST(StunLookup, ALookupThatThrowsKeepsTheServersAlreadyHanded) {
    StunRig rig({"stun:a.example:3478", "stun:b.example:3478"}, 30ms,
                {{"a.example", {{ip("198.51.100.4")}, {}}}, {"b.example", {{}}}});
    ASSERT_TRUE(rig.run_until([&] { return rig.ice->handed.size() == 1; }, kRunBound));
    ASSERT_EQ(rig.ice->handed[0], "198.51.100.4:3478");
    rig.resolver->throw_next = Throw::runtime_error;  // b's next lookup
    ASSERT_TRUE(rig.run_until([&] { return rig.resolver->asked.size() >= 4; }, kRunBound));
    rig.settle();
    for (const auto& list : rig.ice->handed) EXPECT_EQ(list, "198.51.100.4:3478") << "asked " << rig.resolver->asked.size();
}

// Rule: a step is recorded as done only once it has succeeded. The hand-over of the servers to
// the ICE manager throws: the lookup's run again hands them over, instead of taking them as
// handed and leaving ICE without a STUN server for the rest of the run.
TEST(StunLookup, AHandOverThatThrowsIsMadeAgainByTheNextRun) {
    for (Throw kind : {Throw::bad_alloc, Throw::operation_aborted}) {
        SCOPED_TRACE(static_cast<int>(kind));
        testing::internal::CaptureStdout();
        StunRig rig({"stun:192.0.2.7:3478"}, 1h, {}, Throw::none, kind);
        const bool handed = rig.run_until([&] { return !rig.ice->handed.empty(); }, kRunBound);
        rig.settle();
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(handed) << out;
        EXPECT_EQ(rig.ice->handed, std::vector<std::string>{"192.0.2.7:3478"});
        EXPECT_EQ(count_of(out, "relay: task ended task=stun lookup error="), 1u) << out;
        EXPECT_EQ(rig.stops(), kLongLived) << "the lookup has finished";
    }
}

// Rule: a throw costs only what threw. One name's every lookup throws (whatever it throws): the
// names after it are still looked up, and they and the literal address reach the ICE manager,
// while that name alone is looked up again on the task's restarts.
TEST(StunLookup, ANameWhoseLookupKeepsThrowingHoldsBackNoOtherServer) {
    for (Throw kind : {Throw::runtime_error, Throw::bad_alloc, Throw::operation_aborted}) {
        SCOPED_TRACE(static_cast<int>(kind));
        testing::internal::CaptureStdout();
        StunRig rig({"stun:bad.example:3478", "stun:good.example:3478", "stun:192.0.2.7:3478"}, 1h,
                    {{"good.example", {{ip("198.51.100.4")}}}}, Throw::none, Throw::none, "bad.example", kind);
        auto bad_asked = [&] {
            return std::count(rig.resolver->asked.begin(), rig.resolver->asked.end(), "bad.example");
        };
        const bool tried_again = rig.run_until([&] { return bad_asked() >= 3; }, kRunBound);
        rig.settle();
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(tried_again) << out;
        EXPECT_EQ(rig.ice->handed, std::vector<std::string>{"198.51.100.4:3478 192.0.2.7:3478"}) << out;
        EXPECT_EQ(std::count(rig.resolver->asked.begin(), rig.resolver->asked.end(), "good.example"), 1)
            << "a name that resolved is not looked up again";
        EXPECT_GE(count_of(out, "relay: task ended task=stun lookup error="), 2u) << out;
    }
}

// A newer list comes while the older lookup waits out its restart pause (its run threw): the
// older lookup ends there, and never looks its name up again.
TEST(StunLookup, ANewerListDuringTheRestartPauseEndsTheOlderLookup) {
    StunRig rig({"stun:bad.example:3478"}, 1h, {}, Throw::none, Throw::none, "bad.example", Throw::operation_aborted);
    ASSERT_TRUE(rig.run_until([&] { return !rig.resolver->asked.empty(); }, kRunBound));
    rig.mgr->update_relay_settings(
        RelayInfo{"rels://relay.example", "t", "", "http://signal.example:1", {"stun:192.0.2.9:3478"}});
    rig.io.run_for(200ms);
    EXPECT_EQ(rig.resolver->asked, std::vector<std::string>{"bad.example"});
    ASSERT_FALSE(rig.ice->handed.empty());
    EXPECT_EQ(rig.ice->handed.back(), "192.0.2.9:3478");
    EXPECT_EQ(rig.stops(), kLongLived) << "both lookups have ended";
}

TEST(StunLookup, AnUplinkChangeLooksUpAgainWhileANameIsUnresolved) {
    StunRig rig({"stun:stun.example:3478"}, 1h, fails_once());
    ASSERT_TRUE(rig.run_until([&] { return rig.resolver->asked.size() == 1; }, kRunBound));
    rig.settle();
    ASSERT_EQ(rig.ice->handed, std::vector<std::string>{""});
    rig.mgr->on_uplink_changed(5s);
    ASSERT_TRUE(rig.run_until([&] { return rig.ice->handed.size() == 2; }, kRunBound)) << rig.resolver->asked.size();
    EXPECT_EQ(rig.ice->handed[1], "198.51.100.4:3478");
    // Resolved: a later change looks nothing up.
    rig.mgr->on_uplink_changed(5s);
    rig.settle();
    EXPECT_EQ(rig.resolver->asked.size(), 2u);
}

TEST(StunLookup, ANewerListDropsTheOlderLookupAndFinishedLookupsLeaveNoStop) {
    // A name that never resolves keeps its lookup waiting for the next try.
    StunRig rig({"stun:never.example:3478"}, 1h, {});
    ASSERT_TRUE(rig.run_until([&] { return rig.resolver->asked.size() == 1; }, kRunBound));
    rig.settle();
    EXPECT_EQ(rig.stops(), kLongLived + 1) << "the waiting lookup beside the run's own tasks";
    for (int i = 1; i <= 20; ++i) {
        RelayInfo relay{"rels://relay.example", "t", "", "http://signal.example:1",
                        {fmt::format("stun:192.0.2.{}:3478", i)}};
        rig.mgr->update_relay_settings(relay);
        rig.settle();
    }
    EXPECT_EQ(rig.stops(), kLongLived);
    ASSERT_FALSE(rig.ice->handed.empty());
    EXPECT_EQ(rig.ice->handed.back(), "192.0.2.20:3478");
    EXPECT_EQ(rig.ice->handed.size(), 21u);
    // The dropped lookup never comes back with its name.
    rig.mgr->on_uplink_changed(5s);
    rig.settle();
    EXPECT_EQ(rig.resolver->asked.size(), 1u);
    EXPECT_EQ(rig.ice->handed.back(), "192.0.2.20:3478");
}

}  // namespace
}  // namespace sivex::engine::test
