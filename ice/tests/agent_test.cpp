// Two agents on loopback with short timings: nomination, data, stop and consent loss.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "sivex/ice/agent.hpp"
#include "loopback_agents.hpp"

namespace sivex::ice {
namespace {

using namespace std::chrono_literals;

const Timings kFast{.check = 20ms, .slow_check = 200ms, .slow_after = 2s, .consent = 50ms,
                    .consent_timeout = 300ms, .stun_window = 200ms};
// About one check each way and their answers, with room for a few late ticks; a
// nomination that waited a dozen ticks sends several times as many.
constexpr std::uint64_t kNominationPackets = 20;

std::vector<std::byte> payload(std::string_view s) {
    auto b = std::as_bytes(std::span(s.data(), s.size()));
    return {b.begin(), b.end()};
}

struct Loopback : ::testing::Test {
    asio::io_context io;
    std::shared_ptr<Agent> a, b;

    void SetUp() override {
        a = start_loopback_agent(io, true, "aaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbb", kFast);
        b = start_loopback_agent(io, false, "bbbbbbbbbbbbbbbb", "aaaaaaaaaaaaaaaa", kFast);
    }
    void TearDown() override {
        a->stop();
        b->stop();
        io.run_for(100ms);
    }
    // Runs the loop one handler at a time until pred() holds, so that what the agents did
    // can be read at the moment it starts to hold; `limit` only ends a test that failed.
    template <typename P>
    bool run_until(P pred, std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!pred() && std::chrono::steady_clock::now() < end) io.run_one_for(2ms);
        return pred();
    }
    void swap_candidates() { exchange_candidates(*a, *b); }
};

TEST_F(Loopback, NominateWithinATickAndPassDataOnlyAfterwards) {
    // Before any remote candidate there is no path: data is dropped.
    b->send_direct(payload("too early"), udp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                                       a->local_endpoint().port()));
    io.run_for(30ms);
    EXPECT_EQ(a->data().size(), 0u);

    auto sent_before = a->packets_sent() + b->packets_sent();
    swap_candidates();
    ASSERT_TRUE(run_until([&] { return a->selected() && b->selected(); }, 10s));
    // Counted in packets, not time: a stalled process ticks late but not more often.
    // Every tick of either agent costs a check and its answer.
    EXPECT_LE(a->packets_sent() + b->packets_sent() - sent_before, kNominationPackets);
    EXPECT_EQ(a->selected()->port(), b->local_endpoint().port());

    auto a_event = a->events().try_pop();
    ASSERT_TRUE(a_event && std::holds_alternative<Nominated>(*a_event));

    a->send_direct(payload("to b"), *a->selected());
    b->send_direct(payload("to a"), *b->selected());
    ASSERT_TRUE(run_until([&] { return a->data().size() == 1 && b->data().size() == 1; }, 10s));

    std::vector<std::byte> got;
    auto reader = [](std::shared_ptr<Agent> agent, std::vector<std::byte>& out) -> asio::awaitable<void> {
        auto d = co_await agent->data().pop();
        if (d) out.assign(d->begin(), d->end());
    };
    asio::co_spawn(io, reader(b, got), asio::detached);
    ASSERT_TRUE(run_until([&] { return !got.empty(); }, 10s));
    EXPECT_EQ(got, payload("to b"));
}

TEST_F(Loopback, StoppingOneSideLosesConsentOnTheOther) {
    swap_candidates();
    ASSERT_TRUE(run_until([&] { return a->selected() && b->selected(); }, 10s));
    while (a->events().try_pop()) {
    }
    // b sends once more after `mark` and stops at once: a's last sign of life from b
    // is then no earlier than `mark`, however late a gets to read it.
    auto mark = std::chrono::steady_clock::now();
    auto b_sent = b->packets_sent();
    ASSERT_TRUE(run_until([&] { return b->packets_sent() > b_sent; }, 10s));
    b->stop();
    EXPECT_TRUE(b->events().closed());
    EXPECT_TRUE(b->data().closed());

    ASSERT_TRUE(run_until([&] { return !a->running(); }, 10s));
    EXPECT_GE(std::chrono::steady_clock::now() - mark, kFast.consent_timeout);
    EXPECT_FALSE(a->selected());
    auto e = a->events().try_pop();
    ASSERT_TRUE(e);
    EXPECT_TRUE(std::holds_alternative<ConsentLost>(*e));
    EXPECT_TRUE(a->events().closed());
}

TEST_F(Loopback, AForgedNominationFromAnUncheckedAddressIsCheckedNotTaken) {
    // b has never checked this address. Someone there sends what a controlling peer
    // sends once its pair is valid: USE-CANDIDATE with b's password (a replayed check).
    udp::socket forger(io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    StunMessage m = new_binding_request();
    m.attributes.push_back({kAttrUsername, payload("bbbbbbbbbbbbbbbb:aaaaaaaaaaaaaaaa")});
    m.attributes.push_back({kAttrUseCandidate, {}});
    auto wire = encode_stun(m, key_bytes("bbbbbbbbbbbbbbbb0123456789abcdef"));
    forger.send_to(asio::buffer(wire), udp::endpoint(forger.local_endpoint().address(), b->local_endpoint().port()));

    // b answers and checks the address itself; the forger cannot answer that check.
    std::vector<std::vector<std::byte>> got;
    forger.non_blocking(true);
    auto received = [&] {
        std::array<std::byte, 1600> buf;
        udp::endpoint from;
        boost::system::error_code ec;
        while (auto n = forger.receive_from(asio::buffer(buf), from, 0, ec)) got.emplace_back(buf.begin(), buf.begin() + n);
        return got.size() >= 2;
    };
    ASSERT_TRUE(run_until(received, 10s));
    EXPECT_EQ(parse_stun(got[0])->type, kBindingSuccess);
    auto check = parse_stun(got[1]);
    ASSERT_TRUE(check);
    EXPECT_EQ(check->type, kBindingRequest);
    EXPECT_TRUE(verify_integrity(got[1], key_bytes("aaaaaaaaaaaaaaaa0123456789abcdef")));

    io.run_for(10 * kFast.check);
    EXPECT_FALSE(b->selected());
    while (auto e = b->events().try_pop()) EXPECT_FALSE(std::holds_alternative<Nominated>(*e));
}

TEST_F(Loopback, AStoppedAgentSendsNothingMore) {
    swap_candidates();  // once b has stopped nothing answers: a keeps checking until stopped
    ASSERT_TRUE(run_until([&] { return a->packets_sent() > 0; }, 10s));
    b->stop();
    io.run_for(50ms);
    a->stop();
    auto sent = a->packets_sent();
    io.run_for(100ms);
    EXPECT_EQ(a->packets_sent(), sent);
    EXPECT_GT(sent, 0u);
}

}  // namespace
}  // namespace sivex::ice
