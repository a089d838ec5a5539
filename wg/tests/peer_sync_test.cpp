// The peer sync: the dump reader, the diff and its packing, and what sync_peers
// runs against the recording runner.
#include <gtest/gtest.h>

#include "sivex/wg/fake_runner.hpp"
#include "sivex/wg/peer_dump.hpp"
#include "sivex/wg/peer_plan.hpp"
#include "sivex/wg/peers.hpp"
#include "sivex/wg/run_sync.hpp"

using namespace sivex;
using namespace sivex::wg;
using Argv = std::vector<std::string>;

namespace {

// Every byte is 0x5a except the first four, which hold n low byte first, so distinct n below 2^32
// give distinct keys; key_of(1) starts 01 00 00 00.
WgKey key_of(std::uint32_t n) {
    WgKey k;
    k.bytes.fill(0x5a);
    for (int i = 0; i < 4; ++i) k.bytes[i] = static_cast<std::uint8_t>(n >> (8 * i));
    return k;
}
// The base64 text of key_of(n), the form that both the dump columns and the expected `wg set`
// words use.
std::string b64(std::uint32_t n) { return key_to_base64(key_of(n)); }

IpNet net(const std::string& text) {
    auto slash = text.find('/');
    return IpNet{*parse_ip(text.substr(0, slash)),
                 static_cast<std::uint8_t>(std::stoi(text.substr(slash + 1)))};
}
// Keeps the given order, because the expected allowed-ips lists are compared in order.
std::vector<IpNet> nets(std::initializer_list<const char*> texts) {
    std::vector<IpNet> out;
    for (const char* t : texts) out.push_back(net(t));
    return out;
}
Endpoint ep(const char* ip, std::uint16_t port) { return Endpoint{*parse_ip(ip), port}; }

// The interface line: the private key (here the 44 characters of key 99) comes first.
const std::string kPrivate = b64(99);
const std::string kInterfaceLine = kPrivate + "\t" + b64(98) + "\t51820\toff\n";

// A peer line has eight fields: public key, preshared key "(none)", endpoint, allowed IPs, latest
// handshake, two byte counters and keepalive. Only the four arguments change between peers.
std::string peer_line(std::uint32_t key, const std::string& endpoint, const std::string& allowed,
                      const std::string& keepalive) {
    return b64(key) + "\t(none)\t" + endpoint + "\t" + allowed + "\t1700000000\t1024\t2048\t" +
           keepalive + "\n";
}

// Drives sync_peers on "wt0" to completion through run_sync, so the FakeRunner has recorded every
// argv once this returns.
CmdResult<void> sync(FakeRunner& fake, const std::vector<Peer>& peers) {
    return run_sync([&](boost::asio::io_context&) { return sync_peers(fake, "wt0", peers); });
}

}  // namespace

// Covers each endpoint form: IPv4, bracketed IPv6, link-local with a zone (flagged endpoint_zoned)
// and "(none)". Allowed IPs "(none)" become an empty list and keepalive "off" becomes 0. Peer 3 is
// written by hand with a real key in the preshared column.
TEST(WgDump, ReadsEveryColumnForm) {
    std::string out = kInterfaceLine +
                      peer_line(1, "203.0.113.7:51820", "100.64.0.7/32,10.1.0.0/24", "25") +
                      peer_line(2, "[2001:db8::1]:51821", "(none)", "off") + b64(3) + "\t" +
                      b64(97) + "\t[fe80::1%veth0]:7\tfd00::/64\t0\t0\t0\toff\n" +
                      peer_line(4, "(none)", "10.9.0.0/16", "off");
    auto peers = parse_wg_dump(out);
    ASSERT_TRUE(peers) << peers.error();
    ASSERT_EQ(peers->size(), 4u);
    EXPECT_EQ((*peers)[0].public_key, key_of(1));
    EXPECT_EQ((*peers)[0].allowed_ips, nets({"100.64.0.7/32", "10.1.0.0/24"}));
    EXPECT_EQ((*peers)[0].endpoint, ep("203.0.113.7", 51820));
    EXPECT_EQ((*peers)[0].keepalive_secs, 25);
    EXPECT_EQ((*peers)[1].endpoint, ep("2001:db8::1", 51821));
    EXPECT_TRUE((*peers)[1].allowed_ips.empty());
    EXPECT_EQ((*peers)[1].keepalive_secs, 0);
    // The zoned endpoint is the third peer's "[fe80::1%veth0]:7".
    EXPECT_TRUE((*peers)[2].endpoint_zoned);
    EXPECT_FALSE((*peers)[3].endpoint);

    // An interface line with "(none)" keys and a 0x fwmark parses, and with no peer lines the
    // result is an empty list.
    auto none = parse_wg_dump("(none)\t(none)\t0\t0xca6c\n");
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->empty());
}

// Each malformed dump must fail with this exact message. Lines are counted from 1, starting at the
// interface line. A fwmark is read as "off" or the 0x form, so decimal 51820 fails. A trailing
// comma yields an empty allowed IP. A CR stays in the last field, so CRLF endings fail at
// keepalive.
TEST(WgDump, RejectsWhatItCannotRead) {
    struct Case {
        std::string out;
        std::string error;
    };
    const std::string ok = peer_line(1, "(none)", "(none)", "off");
    const Case cases[] = {
        {"", "no interface line"},
        {kInterfaceLine + ok.substr(0, ok.size() - 1), "output ends inside a line"},
        {kPrivate + "\t" + b64(98) + "\t51820\n", "line 1: 3 fields, expected 4"},
        {"!" + kPrivate.substr(1) + "\t" + b64(98) + "\t51820\toff\n", "line 1: bad private key"},
        {kPrivate + "\t" + b64(98) + "\t65536\toff\n", "line 1: bad listen port `65536`"},
        {kPrivate + "\t" + b64(98) + "\t51820\t51820\n", "line 1: bad fwmark `51820`"},
        {kInterfaceLine + "\n", "line 2: 1 fields, expected 8"},
        {kInterfaceLine + ok + b64(2) + "\t(none)\t(none)\t(none)\t0\t0\t0\n",
         "line 3: 7 fields, expected 8"},
        {kInterfaceLine + " " + ok.substr(1), "line 2: bad public key"},
        {kInterfaceLine + b64(1) + "\tsecret\t(none)\t(none)\t0\t0\t0\toff\n",
         "line 2: bad preshared key"},
        {kInterfaceLine + peer_line(1, "203.0.113.7", "(none)", "off"),
         "line 2: bad endpoint `203.0.113.7`"},
        {kInterfaceLine + peer_line(1, "2001:db8::1:80", "(none)", "off"),
         "line 2: bad endpoint `2001:db8::1:80`"},
        {kInterfaceLine + peer_line(1, "[203.0.113.7]:80", "(none)", "off"),
         "line 2: bad endpoint `[203.0.113.7]:80`"},
        {kInterfaceLine + peer_line(1, "\xff:1", "(none)", "off"),
         "line 2: bad endpoint `\xef\xbf\xbd:1`"},
        {kInterfaceLine + peer_line(1, "(none)", "10.0.0.0/33", "off"),
         "line 2: bad allowed IP `10.0.0.0/33`"},
        {kInterfaceLine + peer_line(1, "(none)", "10.0.0.0/8,", "off"),
         "line 2: bad allowed IP ``"},
        {kInterfaceLine + peer_line(1, "(none)", "(none)", "-1"),
         "line 2: bad persistent keepalive `-1`"},
        {kInterfaceLine + peer_line(1, "(none)", "(none)", "65536"),
         "line 2: bad persistent keepalive `65536`"},
        {kInterfaceLine + b64(1) + "\t(none)\t(none)\t(none)\tnever\t0\t0\toff\n",
         "line 2: bad latest handshake `never`"},
        {kInterfaceLine + ok + "\n", "line 3: 1 fields, expected 8"},
        {kInterfaceLine + ok + ok, "line 3: peer listed twice"},
        {kInterfaceLine + ok.substr(0, ok.size() - 1) + "\r\n",
         "line 2: bad persistent keepalive `off\r`"},
    };
    // ASSERT_FALSE stops at the first case that parses and prints its expected message to identify
    // it.
    for (const Case& c : cases) {
        auto r = parse_wg_dump(c.out);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error(), c.error);
    }
}

// Only peers whose device state differs get a clause, and a clause lists only the changed
// settings. A new peer always gets allowed-ips, even empty, gets an endpoint only if given and
// gets a keepalive only if non-zero. Removals follow the sets, in device order.
TEST(PeerPlan, ClausesForEachKindOfChange) {
    // The device: 1..5 as the map had them; 6 is no longer wanted.
    const std::string out = kInterfaceLine +
                            peer_line(1, "203.0.113.1:51820", "100.64.0.1/32", "25") +
                            peer_line(2, "203.0.113.2:51820", "100.64.0.2/32", "25") +
                            peer_line(3, "203.0.113.3:51820", "100.64.0.3/32,10.3.0.0/24", "off") +
                            peer_line(4, "203.0.113.4:4000", "100.64.0.4/32", "off") +
                            peer_line(5, "203.0.113.5:51820", "100.64.0.5/32", "off") +
                            peer_line(6, "(none)", "100.64.0.6/32", "off");
    // Peers 1 to 5 match the map; peer 6 has no endpoint.
    const auto device = *parse_wg_dump(out);
    struct Case {
        const char* name;
        std::vector<Peer> wanted;
        std::vector<Argv> clauses;
    };
    const Peer p1{key_of(1), nets({"100.64.0.1/32"}), ep("203.0.113.1", 51820), 25};
    const Peer p2{key_of(2), nets({"100.64.0.2/32"}), ep("203.0.113.2", 51820), 25};
    // Peer 6 is the last device line, so its removal closes each list that removes it.
    const Argv remove6{"peer", b64(6), "remove"};
    const Case cases[] = {
        {"unchanged (host bits, order and repeats of allowed IPs do not matter)",
         {p1, p2,
          Peer{key_of(3), nets({"10.3.0.9/24", "100.64.0.3/32", "10.3.0.0/24"}),
               ep("203.0.113.3", 51820), 0},
          Peer{key_of(6), nets({"100.64.0.6/32"}), {}, 0}},
         {{"peer", b64(4), "remove"}, {"peer", b64(5), "remove"}}},
        {"added",
         {p1, Peer{key_of(7), nets({"100.64.0.7/32", "10.7.0.0/16"}), ep("2001:db8::7", 51820), 0},
          Peer{key_of(8), {}, {}, 25}},
         {{"peer", b64(7), "allowed-ips", "100.64.0.7/32,10.7.0.0/16", "endpoint",
           "[2001:db8::7]:51820"},
          {"peer", b64(8), "allowed-ips", "", "persistent-keepalive", "25"},
          {"peer", b64(2), "remove"},
          {"peer", b64(3), "remove"},
          {"peer", b64(4), "remove"},
          {"peer", b64(5), "remove"},
          remove6}},
        {"removed: an empty map removes every peer",
         {},
         {{"peer", b64(1), "remove"},
          {"peer", b64(2), "remove"},
          {"peer", b64(3), "remove"},
          {"peer", b64(4), "remove"},
          {"peer", b64(5), "remove"},
          remove6}},
        {"allowed IPs changed, keep-alive to 0, endpoint changed, endpoint no longer given",
         {Peer{key_of(1), nets({"100.64.0.1/32", "10.1.0.0/24"}), ep("203.0.113.1", 51820), 25},
          Peer{key_of(2), nets({"100.64.0.2/32"}), ep("203.0.113.2", 51820), 0},
          Peer{key_of(3), nets({"100.64.0.3/32"}), ep("203.0.113.3", 51820), 0},
          Peer{key_of(4), nets({"100.64.0.4/32"}), ep("203.0.113.4", 51820), 0},
          Peer{key_of(5), nets({"100.64.0.5/32"}), {}, 0},
          Peer{key_of(6), nets({"100.64.0.6/32"}), {}, 0}},
         {{"peer", b64(1), "allowed-ips", "100.64.0.1/32,10.1.0.0/24"},
          {"peer", b64(2), "persistent-keepalive", "0"},
          {"peer", b64(3), "allowed-ips", "100.64.0.3/32"},
          {"peer", b64(4), "endpoint", "203.0.113.4:51820"}}},
        {"a network two peers list ends with the later one, as the per-peer sets leave it",
         {p1,
          Peer{key_of(2), nets({"100.64.0.2/32", "100.64.0.1/32"}), ep("203.0.113.2", 51820), 25}},
         {{"peer", b64(1), "allowed-ips", ""},
          {"peer", b64(2), "allowed-ips", "100.64.0.2/32,100.64.0.1/32"},
          {"peer", b64(3), "remove"},
          {"peer", b64(4), "remove"},
          {"peer", b64(5), "remove"},
          remove6}},
        {"a key listed twice ends with its last settings and the last endpoint given",
         {Peer{key_of(1), nets({"10.9.0.0/16"}), ep("203.0.113.9", 9), 25},
          Peer{key_of(1), nets({"100.64.0.1/32"}), {}, 0}, p2},
         {{"peer", b64(1), "endpoint", "203.0.113.9:9", "persistent-keepalive", "0"},
          {"peer", b64(3), "remove"},
          {"peer", b64(4), "remove"},
          {"peer", b64(5), "remove"},
          remove6}},
    };
    // Besides the words, each clause's key must be words[1], and remove must be set exactly when
    // the last word is "remove".
    for (const Case& c : cases) {
        std::vector<Argv> got;
        for (const PeerClause& clause : plan_peer_sync(c.wanted, device)) {
            got.push_back(clause.words);
            EXPECT_EQ(clause.remove, clause.words.back() == "remove") << c.name;
            EXPECT_EQ(clause.key, clause.words[1]) << c.name;
        }
        EXPECT_EQ(got, c.clauses) << c.name;
    }
}

// The device endpoint carries a zone that a wanted Endpoint cannot express, so a clause is issued
// even though address and port match.
TEST(PeerPlan, ZonedEndpointIsAlwaysReplaced) {
    const auto device = *parse_wg_dump(kInterfaceLine + b64(1) +
                                       "\t(none)\t[fe80::1%eth0]:7\t(none)\t0\t0\t0\toff\n");
    auto clauses = plan_peer_sync({Peer{key_of(1), {}, ep("fe80::1", 7), 0}}, device);
    ASSERT_EQ(clauses.size(), 1u);
    EXPECT_EQ(clauses[0].words, (Argv{"peer", b64(1), "endpoint", "[fe80::1]:7"}));
}

// With 10000 peers and an empty device the plan has one clause per peer. Clause 5 is then grown to
// the whole byte budget on its own.
TEST(PeerPlan, RunsStayWithinTheBudgetAndKeepTheOrder) {
    std::vector<Peer> wanted;
    for (std::uint32_t i = 0; i < 10000; ++i)
        wanted.push_back(
            Peer{key_of(i), nets({"100.64.0.1/32", "10.0.0.0/24"}), ep("203.0.113.7", 51820), 25});
    auto clauses = plan_peer_sync(wanted, {});
    // A clause bigger than the whole budget still gets a run of its own.
    clauses[5].words.back().assign(kWgSetBudget.bytes, '1');

    // Runs are half-open ranges [first, last) that must tile the clauses in order with none empty.
    // Each is checked against the byte and clause limits.
    auto runs = pack_clauses("wt0", clauses, kWgSetBudget);
    std::size_t next = 0;
    for (const ClauseRun& run : runs) {
        ASSERT_EQ(run.first, next);
        ASSERT_GT(run.last, run.first);
        next = run.last;
        Argv args = wg_set_args("wt0", clauses, run);
        // The count mirrors argv memory: each string plus its terminator plus an 8-byte pointer.
        // The first 8 + 3 cover the pointer and bytes of "wg\0", the last 8 the closing null
        // pointer.
        std::size_t bytes = 8 + 3 + 8;  // "wg" and the closing null pointer
        for (const std::string& a : args) bytes += a.size() + 1 + 8;
        // A run may exceed the byte budget only when it holds a single clause.
        EXPECT_TRUE(bytes <= kWgSetBudget.bytes || run.last - run.first == 1);
        EXPECT_LE(run.last - run.first, kWgSetBudget.clauses);
    }
    EXPECT_EQ(next, clauses.size());
    // The oversized clause 5 runs alone as [5, 6), so run 0 must hold clauses 0 to 4.
    EXPECT_EQ(runs[1].first, 5u);
    EXPECT_EQ(runs[1].last, 6u);
    // Under 70 runs for 10000 clauses means an average above 140 clauses per run.
    EXPECT_LT(runs.size(), 70u);  // the budget is used, not one run per peer
}

TEST(SyncPeers, UnchangedThousandPeersRunOnlyTheDump) {
    std::vector<Peer> wanted;
    std::string out = kInterfaceLine;
    for (std::uint32_t i = 0; i < 1000; ++i) {
        std::string ip = fmt::format("100.64.{}.{}", i / 250, i % 250 + 1);
        wanted.push_back(Peer{key_of(i),
                              {net(ip + "/32")},
                              ep("203.0.113.7", static_cast<std::uint16_t>(20000 + i)),
                              25});
        out += peer_line(i, fmt::format("203.0.113.7:{}", 20000 + i), ip + "/32", "25");
    }
    FakeRunner fake;
    // The rule answers the full "wg show wt0 dump" argv, so rules match by argv prefix.
    fake.on({"wg", "show"}, FakeRunner::ok(out));
    ASSERT_TRUE(sync(fake, wanted));
    EXPECT_EQ(fake.argvs(), (std::vector<Argv>{{"wg", "show", "wt0", "dump"}}));

    // One peer removed by hand and another's allowed IPs altered: one run puts both back.
    std::string altered = kInterfaceLine;
    for (std::uint32_t i = 1; i < 1000; ++i)
        altered += peer_line(
            i, fmt::format("203.0.113.7:{}", 20000 + i),
            i == 500 ? "10.0.0.0/8" : fmt::format("100.64.{}.{}/32", i / 250, i % 250 + 1), "25");
    FakeRunner again;
    again.on({"wg", "show"}, FakeRunner::ok(altered));
    ASSERT_TRUE(sync(again, wanted));
    // Peer 0 comes back with every setting and peer 500 with only its allowed IPs. Both fit the
    // budget and share one `wg set`.
    EXPECT_EQ(again.argvs(), (std::vector<Argv>{{"wg", "show", "wt0", "dump"},
                                                {"wg", "set", "wt0", "peer", b64(0), "allowed-ips",
                                                 "100.64.0.1/32", "endpoint", "203.0.113.7:20000",
                                                 "persistent-keepalive", "25", "peer", b64(500),
                                                 "allowed-ips", "100.64.2.1/32"}}));
}

TEST(SyncPeers, AFailedRunIsReplayedToReportThePeerThatFailed) {
    FakeRunner fake;
    // Device peer 9 is not wanted, so the plan also removes it.
    fake.on({"wg", "show"},
            FakeRunner::ok(kInterfaceLine + peer_line(9, "(none)", "(none)", "off")));
    // The whole run fails, as does the second peer's own run.
    fake.on({"wg", "set", "wt0", "peer", b64(1), "allowed-ips", "", "peer"},
            FakeRunner::exit(1, "AllowedIP is not in the correct format: `10.0.0.0/40'\n"));
    fake.on({"wg", "set", "wt0", "peer", b64(2)},
            FakeRunner::exit(1, "AllowedIP is not in the correct format: `10.0.0.0/40'\n"));
    // After the combined run fails, clauses are replayed one per run in order until one fails.
    // Peer 3's clause and peer 9's removal are never sent.
    auto r = sync(fake, {Peer{key_of(1), {}, {}, 0}, Peer{key_of(2), nets({"10.0.0.0/40"}), {}, 0},
                         Peer{key_of(3), {}, {}, 0}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "command `wg set wt0 peer " + b64(2) +
                  " allowed-ips 10.0.0.0/40` failed (status exit status: 1): AllowedIP is not in "
                  "the correct format: `10.0.0.0/40'");
    // The first peer is set, the third is not, and the stale peer stays.
    EXPECT_EQ(
        fake.argvs(),
        (std::vector<Argv>{
            {"wg", "show", "wt0", "dump"},
            {"wg", "set", "wt0", "peer", b64(1), "allowed-ips", "", "peer", b64(2), "allowed-ips",
             "10.0.0.0/40", "peer", b64(3), "allowed-ips", "", "peer", b64(9), "remove"},
            {"wg", "set", "wt0", "peer", b64(1), "allowed-ips", ""},
            {"wg", "set", "wt0", "peer", b64(2), "allowed-ips", "10.0.0.0/40"}}));
}

// A dump that exits non-zero, cannot be parsed or cannot be spawned ends the sync after that one
// call.
TEST(SyncPeers, AnUnreadableOrFailedDumpEndsItBeforeAnySet) {
    struct Case {
        RunResult dump;
        std::string error;
    };
    const Case cases[] = {
        {FakeRunner::exit(1, "Unable to access interface: No such device\n"),
         "command `wg show wt0 dump` failed (status exit status: 1): Unable to access interface: "
         "No such device"},
        {FakeRunner::ok(kPrivate + "\t" + b64(98) + "\t51820\n"),
         "command `wg show wt0 dump` failed (status unreadable output): line 1: 3 fields, expected "
         "4"},
        {FakeRunner::spawn_error(ENOENT),
         "io error running `wg`: No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) {
        FakeRunner fake;
        fake.on({"wg", "show"}, c.dump);
        auto r = sync(fake, {Peer{key_of(1), {}, {}, 0}});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), c.error);
        // The second case's unparsed line starts with the private key, and the error text must
        // still not contain it.
        EXPECT_EQ(r.error().text().find(kPrivate), std::string::npos);
        EXPECT_EQ(fake.calls().size(), 1u);
    }
}
