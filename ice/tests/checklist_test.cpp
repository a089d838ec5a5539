// The checklist on synthetic time: nomination in both roles, what is dropped,
// the STUN-server window, consent, the remote cap and slowed checks.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "sivex/ice/checklist.hpp"

namespace sivex::ice {
namespace {

using namespace std::chrono_literals;

udp::endpoint ep(const char* ip, unsigned short port) {
    return udp::endpoint(boost::asio::ip::make_address(ip), port);
}

Candidate host(const udp::endpoint& address) {
    return Candidate{.foundation = "1", .component = 1, .priority = kHostPriority, .address = address,
                     .related = std::nullopt, .kind = CandidateKind::Host};
}

struct Sent {
    std::vector<std::byte> bytes;
    udp::endpoint to;
};

struct Recorder : Output {
    std::vector<Sent> sent;
    std::vector<AgentEvent> events;
    std::vector<std::vector<std::byte>> data_seen;
    std::optional<udp::endpoint> selected;

    void send(Bytes d, const udp::endpoint& to) override { sent.push_back({{d.begin(), d.end()}, to}); }
    void event(AgentEvent e) override { events.push_back(std::move(e)); }
    void data(Bytes d) override { data_seen.emplace_back(d.begin(), d.end()); }
    void select(std::optional<udp::endpoint> r) override { selected = r; }

    template <typename E>
    std::size_t count() const {
        return std::count_if(events.begin(), events.end(), [](const auto& e) { return std::holds_alternative<E>(e); });
    }
};

const Clock::time_point t0{};

// One side of a pair: its checklist, what it sent, and its address.
struct Side {
    udp::endpoint address;
    Recorder out;
    Checklist list;

    Side(udp::endpoint a, ChecklistConfig c) : address(a), list(std::move(c), out, t0) { list.start(t0); }
};

ChecklistConfig config(bool controlling, std::string local_ufrag, std::string remote_ufrag) {
    ChecklistConfig c;
    c.credentials = {local_ufrag, local_ufrag + "-pwd-0123456789012345678", remote_ufrag,
                     remote_ufrag + "-pwd-0123456789012345678"};
    c.controlling = controlling;
    c.local_address = ep("0.0.0.0", 1);
    return c;
}

struct Pair {
    Side a{ep("192.0.2.1", 1000), config(true, "AAAAAAAAAAAAAAAA", "BBBBBBBBBBBBBBBB")};
    Side b{ep("192.0.2.2", 2000), config(false, "BBBBBBBBBBBBBBBB", "AAAAAAAAAAAAAAAA")};
    std::size_t a_done = 0, b_done = 0;

    // Delivers everything sent so far, both ways, until nothing new is sent.
    void exchange(Clock::time_point now) {
        while (a_done < a.out.sent.size() || b_done < b.out.sent.size()) {
            while (a_done < a.out.sent.size()) {
                auto s = a.out.sent[a_done++];
                if (s.to == b.address) b.list.on_datagram(s.bytes, a.address, now);
            }
            while (b_done < b.out.sent.size()) {
                auto s = b.out.sent[b_done++];
                if (s.to == a.address) a.list.on_datagram(s.bytes, b.address, now);
            }
        }
    }
    // Skips what was sent so far (the network lost it).
    void lose() {
        a_done = a.out.sent.size();
        b_done = b.out.sent.size();
    }
};

std::vector<std::byte> payload(const char* text) {
    auto s = std::string_view(text);
    auto b = std::as_bytes(std::span(s.data(), s.size()));
    return {b.begin(), b.end()};
}

TEST(Checklist, BothRolesNominateOnOneTickAndDataFlowsOnlyAfter) {
    Pair p;
    p.a.list.add_remote(host(p.b.address));
    p.b.list.add_remote(host(p.a.address));

    p.a.list.on_datagram(payload("early data"), p.b.address, t0);
    EXPECT_TRUE(p.a.out.data_seen.empty());

    p.a.list.on_tick(t0);
    p.b.list.on_tick(t0);
    p.exchange(t0);
    // The controlling side nominates on its first answered check.
    EXPECT_EQ(p.a.out.selected, p.b.address);
    ASSERT_EQ(p.a.out.count<Nominated>(), 1u);
    EXPECT_EQ(std::get<Nominated>(p.a.out.events.back()).remote, p.b.address);
    EXPECT_FALSE(p.b.list.nominated());

    // Its next check carries USE-CANDIDATE; the controlled side follows.
    p.a.list.on_tick(t0 + 250ms);
    p.exchange(t0 + 250ms);
    EXPECT_EQ(p.b.out.selected, p.a.address);
    EXPECT_EQ(p.b.out.count<Nominated>(), 1u);

    p.a.list.on_datagram(payload("wg"), ep("198.51.100.9", 7), t0 + 300ms);  // any source, once nominated
    EXPECT_EQ(p.a.out.data_seen, std::vector<std::vector<std::byte>>{payload("wg")});
}

TEST(Checklist, OverlayRemotesGetNoChecks) {
    auto c = config(true, "AAAAAAAAAAAAAAAA", "BBBBBBBBBBBBBBBB");
    c.overlay = {{boost::asio::ip::make_address("100.64.0.1"), 10}};
    Recorder out;
    Checklist list(c, out, t0);
    list.start(t0);
    list.add_remote(host(ep("100.64.3.4", 9)));
    list.add_remote(host(ep("192.0.2.9", 9)));
    list.on_tick(t0);
    ASSERT_EQ(out.sent.size(), 1u);
    EXPECT_EQ(out.sent[0].to, ep("192.0.2.9", 9));
}

TEST(Checklist, ControlledNominatesAnUnknownSourceOfUseCandidate) {
    Pair p;
    // b knows nothing of a; a checks b, and the second check carries USE-CANDIDATE.
    p.a.list.add_remote(host(p.b.address));
    p.a.list.on_tick(t0);
    p.exchange(t0);
    EXPECT_EQ(p.b.out.count<Nominated>(), 0u);
    p.a.list.on_tick(t0 + 250ms);
    p.exchange(t0 + 250ms);
    EXPECT_EQ(p.b.out.selected, p.a.address);
    EXPECT_EQ(p.b.list.remote_count(), 1u);
}

TEST(Checklist, ControlledNominatesOnlyAnAddressItsOwnCheckReached) {
    Pair p;
    // What a sends once its pair is valid: a check with USE-CANDIDATE.
    StunMessage m = new_binding_request();
    m.attributes.push_back({kAttrUsername, payload("BBBBBBBBBBBBBBBB:AAAAAAAAAAAAAAAA")});
    m.attributes.push_back({kAttrUseCandidate, {}});
    auto wire = encode_stun(m, key_bytes("BBBBBBBBBBBBBBBB-pwd-0123456789012345678"));

    // Replayed from an address that never answers: answered and checked, never nominated.
    const auto elsewhere = ep("203.0.113.66", 4444);
    p.b.list.on_datagram(wire, elsewhere, t0);
    ASSERT_EQ(p.b.out.sent.size(), 2u);
    EXPECT_EQ(parse_stun(p.b.out.sent[1].bytes)->type, kBindingRequest);
    EXPECT_EQ(p.b.out.sent[1].to, elsewhere);
    for (auto t = t0; t < t0 + 2s; t += 250ms) p.b.list.on_tick(t);
    EXPECT_FALSE(p.b.list.nominated());

    // From a itself, still unchecked by b: nominated once b's triggered check is answered.
    p.b.list.on_datagram(wire, p.a.address, t0 + 2s);
    EXPECT_FALSE(p.b.list.nominated());
    p.exchange(t0 + 2s);
    EXPECT_EQ(p.b.out.selected, p.a.address);
    EXPECT_EQ(p.b.out.count<Nominated>(), 1u);
}

TEST(Checklist, RequestWithForeignUsernameIsAnsweredWhenItAuthenticates) {
    Pair p;
    StunMessage m = new_binding_request();
    auto user = payload("someone:else");
    m.attributes.push_back({kAttrUsername, user});
    p.b.list.on_datagram(encode_stun(m, key_bytes("not-the-local-pwd")), p.a.address, t0);
    EXPECT_TRUE(p.b.out.sent.empty());

    auto wire = encode_stun(m, key_bytes("BBBBBBBBBBBBBBBB-pwd-0123456789012345678"));
    p.b.list.on_datagram(wire, p.a.address, t0);
    ASSERT_EQ(p.b.out.sent.size(), 2u);  // the answer, then b's own check of the new address
    auto answer = parse_stun(p.b.out.sent[0].bytes);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->type, kBindingSuccess);
    EXPECT_EQ(read_xor_mapped_address(*find_attribute(*answer, kAttrXorMappedAddress), m.transaction_id),
              p.a.address);
}

TEST(Checklist, AnswerToACheckNotAmongTheLastEightIsIgnored) {
    Pair p;
    p.a.list.add_remote(host(p.b.address));
    for (int i = 0; i < 9; ++i) p.a.list.on_tick(t0 + i * 250ms);
    // b's answer to a's check number i (b also sends checks of its own).
    auto answer_to = [&](std::size_t i) {
        p.b.list.on_datagram(p.a.out.sent[i].bytes, p.a.address, t0 + 2s);
        auto it = std::find_if(p.b.out.sent.rbegin(), p.b.out.sent.rend(),
                               [](const Sent& s) { return parse_stun(s.bytes)->type == kBindingSuccess; });
        return it->bytes;
    };
    // b answers only the oldest check, which a no longer remembers.
    p.a.list.on_datagram(answer_to(0), p.b.address, t0 + 2s);
    EXPECT_FALSE(p.a.list.nominated());
    // The second oldest is still remembered.
    p.a.list.on_datagram(answer_to(1), p.b.address, t0 + 2s);
    EXPECT_TRUE(p.a.list.nominated());
}

// The server's answer to the agent's first STUN query, arriving at `after`.
Recorder srflx_after(Clock::duration after, udp::endpoint mapped = ep("198.51.100.1", 6000)) {
    auto c = config(false, "AAAAAAAAAAAAAAAA", "BBBBBBBBBBBBBBBB");
    c.overlay = {{boost::asio::ip::make_address("100.64.0.0"), 10}};
    c.stun_servers = {ep("203.0.113.1", 3478)};
    c.local_address = ep("0.0.0.0", 40000);
    Recorder out;
    Checklist list(c, out, t0);
    list.start(t0);
    auto query = parse_stun(out.sent.at(0).bytes);
    std::vector<std::byte> answer;
    begin_stun(answer, kBindingSuccess, query->transaction_id);
    write_attribute(answer, kAttrXorMappedAddress, xor_mapped_address(mapped, query->transaction_id));
    finish_stun(answer, std::nullopt);
    for (auto t = t0; t < t0 + after; t += 250ms) list.on_tick(t);
    list.on_datagram(answer, ep("203.0.113.1", 3478), t0 + after);
    return out;
}

TEST(Checklist, StunServerAnswersCountForTwoSeconds) {
    auto early = srflx_after(1s);
    ASSERT_EQ(early.count<LocalCandidate>(), 1u);
    const auto& c = std::get<LocalCandidate>(early.events[0]).candidate;
    EXPECT_EQ(format_candidate(c), "candidate:" + candidate_foundation(CandidateKind::Srflx, c.address.address()) +
                                       " 1 udp 1694498815 198.51.100.1 6000 typ srflx raddr 0.0.0.0 rport 40000");
    EXPECT_EQ(srflx_after(3s).count<LocalCandidate>(), 0u);
}

TEST(Checklist, AddressesThatCannotReachAPeerAreNeitherCheckedNorSignalled) {
    const std::vector<udp::endpoint> refused = {
        ep("0.0.0.0", 9),         ep("::", 9),          ep("127.0.0.1", 9),      ep("::1", 9),
        ep("::ffff:127.0.0.1", 9), ep("224.0.0.1", 9),   ep("ff02::1", 9),        ep("255.255.255.255", 9),
        ep("169.254.1.1", 9),     ep("fe80::1", 9),     ep("100.64.3.4", 9),     ep("192.0.2.9", 0),
    };
    for (const auto& address : refused) {
        SCOPED_TRACE(fmt_endpoint(address));
        // Remote: the peer's line names it; no check goes there.
        auto c = config(true, "AAAAAAAAAAAAAAAA", "BBBBBBBBBBBBBBBB");
        c.overlay = {{boost::asio::ip::make_address("100.64.0.0"), 10}};
        Recorder out;
        Checklist list(c, out, t0);
        list.start(t0);
        auto line = fmt::format("candidate:1 1 udp 2130706431 {} {} typ host", address.address().to_string(),
                                address.port());
        auto remote = parse_candidate(line);
        ASSERT_TRUE(remote) << line;
        list.add_remote(*remote);
        list.on_tick(t0);
        EXPECT_TRUE(out.sent.empty());
        EXPECT_EQ(list.remote_count(), 0u);
        // Own: a STUN answer that maps us there gives no candidate to signal.
        EXPECT_EQ(srflx_after(1s, address).count<LocalCandidate>(), 0u);
    }
    EXPECT_EQ(srflx_after(1s, ep("192.0.2.9", 9)).count<LocalCandidate>(), 1u);
}

TEST(Checklist, ConsentIsLostOnTheFirstTickAfter25SilentSeconds) {
    Pair p;
    p.a.list.add_remote(host(p.b.address));
    p.b.list.add_remote(host(p.a.address));
    auto t = t0;
    for (int i = 0; i < 3; ++i, t += 250ms) {
        p.a.list.on_tick(t);
        p.b.list.on_tick(t);
        p.exchange(t);
    }
    ASSERT_TRUE(p.a.list.nominated() && p.b.list.nominated());
    auto last_seen = t - 250ms;
    // From now on the path drops everything; ticks run when each side asks.
    while (!p.a.list.ended()) {
        t = p.a.list.next_tick();
        ASSERT_LT(t - last_seen, 31s);
        p.a.list.on_tick(t);
        p.lose();
    }
    EXPECT_GT(t - last_seen, 25s);
    EXPECT_LE(t - last_seen, 30s);
    EXPECT_EQ(p.a.out.count<ConsentLost>(), 1u);
    EXPECT_FALSE(p.a.out.selected);
}

TEST(Checklist, ConsentChecksGoOnlyToTheSelectedAddress) {
    Pair p;
    p.a.list.add_remote(host(p.b.address));
    p.a.list.add_remote(host(ep("192.0.2.77", 7)));
    p.b.list.add_remote(host(p.a.address));
    for (auto t = t0; t < t0 + 1s; t += 250ms) {
        p.a.list.on_tick(t);
        p.b.list.on_tick(t);
        p.exchange(t);
    }
    ASSERT_TRUE(p.a.list.nominated());
    auto before = p.a.out.sent.size();
    auto t = p.a.list.next_tick();
    p.a.list.on_tick(t);
    ASSERT_EQ(p.a.out.sent.size(), before + 1);
    EXPECT_EQ(p.a.out.sent.back().to, p.b.address);
    EXPECT_EQ(p.a.list.next_tick() - t, 5s);
}

TEST(Checklist, AcceptsAtMost32RemoteCandidates) {
    Recorder out;
    Checklist list(config(true, "AAAAAAAAAAAAAAAA", "BBBBBBBBBBBBBBBB"), out, t0);
    list.start(t0);
    for (unsigned short port = 1; port <= 40; ++port) list.add_remote(host(ep("192.0.2.1", port)));
    EXPECT_EQ(list.remote_count(), 32u);
    list.on_tick(t0);
    EXPECT_EQ(out.sent.size(), 32u);
}

TEST(Checklist, ChecksSlowDownAfter30SecondsWithoutAValidRemote) {
    Pair p;
    p.a.list.add_remote(host(p.b.address));
    std::vector<Clock::time_point> ticks;
    for (auto t = t0; t < t0 + 45s; t = p.a.list.next_tick()) {
        ticks.push_back(t);
        p.a.list.on_tick(t);
        p.lose();  // b never hears a
    }
    EXPECT_EQ(ticks[1] - ticks[0], 250ms);
    EXPECT_EQ(ticks.back() - ticks[ticks.size() - 2], 5s);
    EXPECT_LT(ticks.size(), 130u);

    // b starts late; its first check makes a valid and brings a's checks back at once.
    auto now = ticks.back() + 1s;
    p.b.list.add_remote(host(p.a.address));
    p.b.list.on_tick(now);
    p.exchange(now);
    EXPECT_EQ(p.a.list.next_tick(), now);
    p.a.list.on_tick(now);
    p.exchange(now);
    EXPECT_TRUE(p.a.list.nominated());
    EXPECT_TRUE(p.b.list.nominated());
}

}  // namespace
}  // namespace sivex::ice
