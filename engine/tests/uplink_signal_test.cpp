// An uplink change and the signal connection: the manager has the channel tested, and a stream or
// channel reconnect waiting in its back-off tries again at once, with the back-off started over.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include "relay_fakes.hpp"
#include "sivex/core/log.hpp"
#include "../src/relay_mgr/relay_mgr_tasks.hpp"

namespace sivex::engine::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Far beyond any wait below: a reconnect that comes within the bound was woken, not timed out.
constexpr auto kLongBackoff = 60s;
constexpr auto kBound = 5s;

// The channel builder's answers: the first `refusals` calls fail.
struct ConnectScript {
    std::shared_ptr<FakeSignal> signal;
    int refusals = 0;
    int calls = 0;
};

asio::awaitable<Result<std::shared_ptr<signal::Signal>>> scripted_connect(std::shared_ptr<ConnectScript> script) {
    ++script->calls;
    if (script->refusals > 0) {
        --script->refusals;
        co_return fail(Error("connecting to signal", Error("Connection refused (os error 111)")));
    }
    co_return std::shared_ptr<signal::Signal>(script->signal);
}

struct UplinkRig {
    asio::io_context io;
    OrderedKeys k;
    std::shared_ptr<FakeSignal> signal = std::make_shared<FakeSignal>(io.get_executor(), k.own);
    std::shared_ptr<ConnectScript> connects = std::make_shared<ConnectScript>(ConnectScript{signal, 0, 0});
    std::shared_ptr<FakeDataPath> paths = std::make_shared<FakeDataPath>();
    std::shared_ptr<RelayManager> mgr;

    UplinkRig(int connect_refusals, int open_refusals) {
        log::install(log::Filter::parse_or_info("sivex_engine=debug"));
        connects->refusals = connect_refusals;
        signal->refuse_opens = open_refusals;
        RelayManagerDeps deps = fake_deps(signal, paths);
        auto script = connects;
        deps.connect_signal = [script](std::string, KeyPair) { return scripted_connect(script); };
        deps.timings.retry_tick = 1h;
        deps.timings.liveness_check = 1h;
        deps.timings.stream_backoff_first = kLongBackoff;
        deps.timings.stream_backoff_max = kLongBackoff;
        RelayStart start{k.own, RelayInfo{"rels://relay.example", "t", "", "http://signal.example:1", {}}, "wt0",
                         51820, false, false};
        mgr = complete(io, start_relay_manager(start, deps)).value();
    }
    ~UplinkRig() {
        mgr->stop();
        io.run_for(20ms);
    }
    // Runs in short steps until `done` holds or `bound` of wall time has passed; true when it held.
    template <typename Pred>
    bool run_until(Pred done, std::chrono::milliseconds bound) {
        return test::run_until(io, done, bound);
    }
};

TEST(UplinkSignal, AFailedConnectionTestReopensTheStreamAtOnce) {
    UplinkRig rig(0, 0);
    ASSERT_TRUE(rig.run_until([&] { return rig.signal->stream_open; }, kBound));
    rig.signal->fail_connection_tests = true;
    rig.mgr->on_uplink_changed(5s);
    EXPECT_EQ(rig.signal->connection_tests, std::vector<std::chrono::milliseconds>{5s});
    // The stream failed with its connection; it comes back without waiting out the back-off.
    EXPECT_TRUE(rig.run_until([&] { return rig.signal->opens.size() == 2 && rig.signal->stream_open; }, kBound))
        << rig.signal->opens.size();
}

TEST(UplinkSignal, BeforeTheChannelExistsThereIsNothingToTest) {
    UplinkRig rig(1, 0);
    ASSERT_TRUE(rig.run_until([&] { return rig.connects->calls == 1; }, kBound));
    rig.mgr->on_uplink_changed(5s);
    EXPECT_TRUE(rig.signal->connection_tests.empty());
}

TEST(UplinkSignal, AReconnectWaitingInItsBackoffTriesAgainAtOnce) {
    struct Case {
        const char* what;
        int connect_refusals, open_refusals;
    };
    for (const auto& c : {Case{"building the channel", 1, 0}, Case{"opening the stream", 0, 1}}) {
        UplinkRig rig(c.connect_refusals, c.open_refusals);
        // The first attempt failed.
        const auto opens = static_cast<std::size_t>(c.open_refusals);
        ASSERT_TRUE(rig.run_until([&] { return rig.connects->calls == 1 && rig.signal->opens.size() == opens; }, kBound))
            << c.what;
        // Well into the first pause.
        rig.io.run_for(50ms);
        ASSERT_FALSE(rig.signal->stream_open) << c.what;
        rig.mgr->on_uplink_changed(5s);
        EXPECT_TRUE(rig.run_until([&] { return rig.signal->stream_open; }, kBound)) << c.what;
        EXPECT_EQ(rig.connects->calls, 1 + c.connect_refusals) << c.what;
        EXPECT_EQ(rig.signal->opens.size(), 1u + c.open_refusals) << c.what;
    }
}

TEST(UplinkBackoff, DoublesToItsMaximumAndStartsOverAfterAnUplinkChange) {
    UplinkBackoff b(1s, 5s, 7);
    std::vector<std::chrono::milliseconds> seen;
    for (int i = 0; i < 4; ++i) {
        seen.push_back(b.delay());
        b.after_pause(7);
    }
    seen.push_back(b.delay());
    EXPECT_EQ(seen, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 5s, 5s}));
    b.after_pause(8);
    EXPECT_EQ(b.delay(), 1s);
    EXPECT_EQ(b.seen_uplink_changes(), 8u);
    b.after_pause(8);
    EXPECT_EQ(b.delay(), 2s) << "the change counts once";
}

}  // namespace
}  // namespace sivex::engine::test
