// Conversion of management network maps: what is kept, dropped or refused, and the
// packed-prefix reader it relies on.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sivex/engine/map_convert.hpp"
#include "util.hpp"

namespace sivex::engine {
namespace {

using test::key_n;
using test::net;

// Base64 text of the test key key_n(n), the form in which the management messages carry public
// keys.
std::string b64(std::uint8_t n) { return key_to_base64(key_n(n)); }

// The walk reads entries of five bytes (IPv4) or seventeen bytes (IPv6), each an address followed
// by one prefix byte. Entries of any other length are passed over without ending the walk. The
// prefix byte is not checked against the family's width.
TEST(NextPackedIpnet, SkipsOtherLengthsAndTakesPrefixByteUnchanged) {
    management::FirewallRule rule;
    rule.add_source_prefixes(std::string("\x0a\x00\x00\x00\x08", 5));
    // Three bytes and, on the next line, zero bytes: neither length fits a family, so both are
    // skipped and the IPv6 entry after them is still reached.
    rule.add_source_prefixes(std::string("\x01\x02\x03", 3));
    rule.add_source_prefixes(std::string());
    // Sixteen address bytes; the prefix byte is appended when the entry is added.
    std::string v6(16, '\0');
    v6[0] = '\xfd';
    v6[15] = '\x01';
    rule.add_source_prefixes(v6 + '\xc8');  // prefix 200 is kept as it is
    // The iterator is advanced in place. Each call moves it past the entry it returns and past any
    // skipped entries before that one.
    auto it = rule.source_prefixes().begin();
    std::vector<std::string> got;
    while (auto p = next_packed_ipnet(it, rule.source_prefixes().end())) got.push_back(fmt_ipnet(*p));
    EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.0/8", "fd00::1/200"}));
    // Once the end is reached, another call returns nothing again and does not read past the end.
    EXPECT_FALSE(next_packed_ipnet(it, rule.source_prefixes().end()));
}

// The smallest response that converts: a network map whose own peer config holds the local
// address. Each test adds what it checks to this.
management::SyncResponse with_map() {
    management::SyncResponse r;
    r.mutable_network_map()->mutable_peer_config()->set_address("100.64.0.7/16");
    return r;
}

// Converts with a keepalive of 25 seconds, which reappears as keepalive_secs below. On failure it
// records the error text and returns an empty map, so the test's later checks still run.
NetworkMap convert_ok(const management::SyncResponse& r) {
    auto m = convert_sync_response(r, 25);
    EXPECT_TRUE(m) << (m ? "" : m.error());
    return m ? *m : NetworkMap{};
}

// The local address comes only from the network map's peer config. An empty address gives no local
// address, while an unparsable one fails the whole conversion with the offending text quoted.
TEST(ConvertMap, LocalAddress) {
    EXPECT_EQ(convert_ok(with_map()).local_address, net("100.64.0.7/16"));
    management::SyncResponse no_config;
    no_config.mutable_network_map();
    no_config.mutable_peer_config()->set_address("100.64.0.9/16");  // the response's own is not consulted
    EXPECT_FALSE(convert_ok(no_config).local_address);
    auto empty = with_map();
    empty.mutable_network_map()->mutable_peer_config()->set_address("");
    EXPECT_FALSE(convert_ok(empty).local_address);
    auto bad = with_map();
    bad.mutable_network_map()->mutable_peer_config()->set_address("100.64.0.7/x");
    EXPECT_EQ(convert_sync_response(bad, 25).error(), "invalid prefix in \"100.64.0.7/x\"");
}

TEST(ConvertMap, PeersGetKeepaliveNoEndpointAndLoseTrailingDots) {
    auto r = with_map();
    auto* m = r.mutable_network_map();
    auto* a = m->add_remote_peers();
    a->set_wg_pub_key(b64(1));
    a->add_allowed_ips("100.64.0.1/32");
    a->add_allowed_ips("10.1.0.0");
    a->set_fqdn("a.mesh.example..");
    auto* b = m->add_remote_peers();
    b->set_wg_pub_key(b64(2));
    // An offline peer is not converted, so two peers come out, not three.
    m->add_offline_peers()->set_wg_pub_key(b64(3));
    auto got = convert_ok(r);
    ASSERT_EQ(got.peers.size(), 2u);
    EXPECT_EQ(got.peers[0].public_key, key_n(1));
    EXPECT_EQ(got.peers[0].allowed_ips, (std::vector<IpNet>{net("100.64.0.1/32"), net("10.1.0.0/32")}));
    EXPECT_EQ(got.peers[0].fqdn, "a.mesh.example");
    EXPECT_EQ(got.peers[0].keepalive_secs, 25);
    EXPECT_FALSE(got.peers[0].endpoint);
    EXPECT_EQ(got.peers[1].fqdn, "");
    EXPECT_EQ(got.peers[1].public_key, key_n(2));
}

// A peer with a bad key or a bad allowed IP fails the whole map rather than being dropped. The
// error names the key, or quotes the prefix.
TEST(ConvertMap, BadPeerFailsTheWholeMap) {
    const std::string short_key = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQ==";  // 31 bytes
    auto r = with_map();
    r.mutable_network_map()->add_remote_peers()->set_wg_pub_key(short_key);
    auto got = convert_sync_response(r, 25);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "remote peer key \"" + short_key + "\": invalid key: expected 32 bytes");

    auto ips = with_map();
    auto* p = ips.mutable_network_map()->add_remote_peers();
    p->set_wg_pub_key(b64(1));
    p->add_allowed_ips("100.64.0.1/32");
    p->add_allowed_ips("100.64.0.2/33x");
    EXPECT_EQ(convert_sync_response(ips, 25).error(), "invalid prefix in \"100.64.0.2/33x\"");
}

// Unlike peers, a bad route is skipped and the map still converts. Skipped here: an empty peer, an
// empty network, an unparsable network and a peer that is not a key. Three of the seven routes
// remain, in their order.
TEST(ConvertMap, RoutesMetricAndSkips) {
    auto r = with_map();
    auto* m = r.mutable_network_map();
    auto add = [&](std::string network, std::string peer, std::int64_t metric, bool masq) {
        auto* route = m->add_routes();
        route->set_network(std::move(network));
        route->set_peer(std::move(peer));
        route->set_metric(metric);
        route->set_masquerade(masq);
    };
    add("10.1.0.0/16", b64(1), -5, true);
    // The expectations show the metric clamped and cut: -5 becomes 0, and 2^32 + 7 becomes 7, its
    // low 32 bits.
    add("10.2.0.0/16", b64(2), (std::int64_t{1} << 32) + 7, false);
    add("10.3.0.0/16", "", 1, false);
    add("", b64(1), 1, false);
    add("10.0.0.0/33x", b64(1), 1, false);
    add("10.4.0.0/16", "not a key", 1, false);
    add("192.168.1.5/24", b64(3), 9, false);
    auto got = convert_ok(r);
    ASSERT_EQ(got.routes.size(), 3u);
    EXPECT_EQ(got.routes[0], (Route{net("10.1.0.0/16"), key_n(1), 0, true}));
    EXPECT_EQ(got.routes[1], (Route{net("10.2.0.0/16"), key_n(2), 7, false}));
    EXPECT_EQ(got.routes[2], (Route{net("192.168.1.5/24"), key_n(3), 9, false}));
}

// The relay settings take the first relay URL, the token payload and signature, the signal URI and
// every STUN URI in order. Without a signal, the relay remains with an empty signal URL. Without
// URLs, or without a server config, there is no relay at all.
TEST(ConvertMap, RelaySettingsComeFromTheSameFrame) {
    auto r = with_map();
    auto* server = r.mutable_server_config();
    server->mutable_relay()->add_urls("rels://a");
    server->mutable_relay()->add_urls("rels://b");
    server->mutable_relay()->set_token_payload("payload");
    server->mutable_relay()->set_token_signature("sig");
    server->add_stuns()->set_uri("stun:s1:3478");
    server->add_stuns()->set_uri("stun:s2:3478");
    server->mutable_signal()->set_uri("https://signal.example:443");
    auto got = convert_ok(r);
    ASSERT_TRUE(got.relay);
    EXPECT_EQ(*got.relay, (RelayInfo{"rels://a", "payload", "sig", "https://signal.example:443",
                                     {"stun:s1:3478", "stun:s2:3478"}}));

    server->clear_signal();
    EXPECT_EQ(convert_ok(r).relay->signal_url, "");
    server->mutable_relay()->clear_urls();
    EXPECT_FALSE(convert_ok(r).relay);
    EXPECT_FALSE(convert_ok(with_map()).relay);
}

// Records of types 1 and 28 are kept when their data parses as an address. Type 5, empty data and
// a partial address are dropped. Zones are read one after another, and trailing dots are cut from
// names.
TEST(ConvertMap, DnsKeepsAddressRecordsWithParsableData) {
    auto r = with_map();
    auto* dns = r.mutable_network_map()->mutable_dns_config();
    auto add = [](management::CustomZone* zone, std::string name, std::int64_t type, std::string data) {
        auto* rec = zone->add_records();
        rec->set_name(std::move(name));
        rec->set_type(type);
        rec->set_r_data(std::move(data));
    };
    auto* z1 = dns->add_custom_zones();
    add(z1, "a.mesh.test.", 1, "100.64.0.1");
    add(z1, "six.mesh.test", 1, "fd00::5");  // the family is not compared with the type
    add(z1, "alias.mesh.test", 5, "a.mesh.test");
    add(z1, "empty.mesh.test", 28, "");
    add(z1, "junk.mesh.test", 1, "100.64.0");
    auto* z2 = dns->add_custom_zones();
    add(z2, "b.mesh.test...", 28, "fd00::2");
    auto got = convert_ok(r);
    ASSERT_EQ(got.dns.size(), 3u);
    EXPECT_EQ(got.dns[0], (DnsRecord{"a.mesh.test", *parse_ip("100.64.0.1")}));
    EXPECT_EQ(got.dns[1], (DnsRecord{"six.mesh.test", *parse_ip("fd00::5")}));
    EXPECT_EQ(got.dns[2], (DnsRecord{"b.mesh.test", *parse_ip("fd00::2")}));
    EXPECT_TRUE(convert_ok(with_map()).dns.empty());
}

// Every rule comes with a readable peer address unless the case says otherwise.
management::FirewallRule* add_rule(management::SyncResponse& r, int direction, int action, int protocol,
                                   std::string port, std::string peer_ip = "100.64.0.9") {
    // Appends to the network map's list, so each call's rule takes the next position; the
    // warnings' index counts from 0 in this list. The cases below use direction 0 as inbound and 1
    // as outbound, and action 0 as accept and 1 as drop.
    auto* rule = r.mutable_network_map()->add_firewall_rules();
    rule->set_direction(direction);
    rule->set_action(action);
    rule->set_protocol(protocol);
    rule->set_port(std::move(port));
    rule->set_peer_ip(std::move(peer_ip));
    return rule;
}

// The converted ACL and what the conversion logged.
std::pair<std::vector<AclRule>, std::string> convert_acl(const management::SyncResponse& r) {
    // The conversion writes its warnings to standard output; capturing it lets the cases search
    // for WARN lines.
    testing::internal::CaptureStdout();
    auto m = convert_ok(r);
    std::string out = testing::internal::GetCapturedStdout();
    // Every caller expects an ACL to be present; value_or still lets a failing case compare
    // against an empty list.
    EXPECT_TRUE(m.acl);
    return {m.acl.value_or(std::vector<AclRule>{}), out};
}

// The fixed start of the left-out warning. The fields after it give the rule's index, then the
// part that did not read.
constexpr std::string_view kLeftOut = " WARN sivex_engine::grpc_source: acl: accept rule left out ";

// The ACL can be absent or present and empty. Outbound rules alone give an empty list, while the
// map's is-empty flag gives no ACL even when a rule is present.
TEST(ConvertMap, AclPresenceAndDirection) {
    auto r = with_map();
    add_rule(r, 1, 0, 2, "22");  // outbound: never converted
    auto got = convert_ok(r);
    ASSERT_TRUE(got.acl);
    EXPECT_TRUE(got.acl->empty());
    add_rule(r, 0, 0, 2, "22");
    r.mutable_network_map()->set_firewall_rules_is_empty(true);
    EXPECT_FALSE(convert_ok(r).acl);
    r.mutable_network_map()->set_firewall_rules_is_empty(false);
    EXPECT_EQ(convert_ok(r).acl->size(), 1u);
}

// An accepting rule whose protocol or port cannot be read exactly is left out with a warning
// naming its place in the service's list; a dropping rule still widens (it only drops more).
TEST(ConvertMap, AclRuleFields) {
    // The default peer_ip read as a single /32 source.
    const std::vector<IpNet> peer9{net("100.64.0.9/32")};
    struct Case {
        int action, protocol;
        std::string port;
        std::optional<AclRule> want;  // none: left out
        std::string warn;             // the warning's fields after the position
    };
    // Protocols 1, 2, 3 and 4 map to All, Tcp, Udp and Icmp. A leading + is accepted in a port.
    // ICMP ignores the port, and All drops a port range but keeps the rule. For Tcp and Udp, a
    // range, an out-of-range value or junk leaves the accepting rule out. Protocols 0 and 5 are
    // unreadable. A dropping rule reads the unreadable as All or as no port.
    const Case cases[] = {
        {0, 2, "+443", AclRule{true, AclProto::Tcp, 443, peer9}, ""},
        {1, 3, "53", AclRule{false, AclProto::Udp, 53, peer9}, ""},
        {0, 2, "", AclRule{true, AclProto::Tcp, std::nullopt, peer9}, ""},
        {0, 4, "", AclRule{true, AclProto::Icmp, std::nullopt, peer9}, ""},
        {0, 4, "echo", AclRule{true, AclProto::Icmp, std::nullopt, peer9}, ""},
        {0, 1, "80", AclRule{true, AclProto::All, 80, peer9}, ""},
        {0, 1, "8000-8080", AclRule{true, AclProto::All, std::nullopt, peer9}, ""},
        {0, 2, "8000-8080", std::nullopt, "unreadable=port value=\"8000-8080\""},
        {0, 2, "65536", std::nullopt, "unreadable=port value=\"65536\""},
        {0, 3, "-1", std::nullopt, "unreadable=port value=\"-1\""},
        {0, 2, "44a", std::nullopt, "unreadable=port value=\"44a\""},
        {0, 5, "", std::nullopt, "unreadable=protocol value=5"},
        {0, 0, "22", std::nullopt, "unreadable=protocol value=0"},
        {1, 5, "", AclRule{false, AclProto::All, std::nullopt, peer9}, ""},
        {1, 2, "8000-8080", AclRule{false, AclProto::Tcp, std::nullopt, peer9}, ""},
    };
    for (const auto& c : cases) {
        auto r = with_map();
        // The outbound rule at position 0 puts the case's rule at index 1 in the warning.
        add_rule(r, 1, 0, 2, "22");  // an outbound rule first: the position counts the whole list
        add_rule(r, 0, c.action, c.protocol, c.port);
        auto [acl, out] = convert_acl(r);
        const std::string label = fmt::format("action {} protocol {} port \"{}\"", c.action, c.protocol, c.port);
        if (c.want) {
            EXPECT_EQ(acl, std::vector<AclRule>{*c.want}) << label;
            EXPECT_EQ(out.find("left out"), std::string::npos) << label << "\n" << out;
        } else {
            EXPECT_TRUE(acl.empty()) << label;
            // The warning's fields end the line, so the search includes the newline.
            EXPECT_NE(out.find(fmt::format("{}index=1 {}\n", kLeftOut, c.warn)), std::string::npos)
                << label << "\n" << out;
        }
    }
}

// An accepting rule with no source that reads is left out, never taken as "from anywhere";
// one readable prefix among unreadable ones is kept alone. A prefix longer than its family is
// unreadable too: no filter holds it, and the installer would skip the rule it came with. A
// dropping rule with an unreadable prefix drops from anywhere rather than from fewer sources.
TEST(ConvertMap, AclSources) {
    // The names give each entry's address and prefix. peer2_33 and v6_129 carry prefixes longer
    // than their family allows.
    const std::string v4_8("\x0a\x00\x00\x00\x08", 5);
    const std::string any_v4("\x00\x00\x00\x00\x00", 5);
    const std::string peer2_32("\x64\x40\x00\x02\x20", 5);
    const std::string peer2_33("\x64\x40\x00\x02\x21", 5);
    const std::string v6_129 = std::string("\xfd") + std::string(15, '\x01') + '\x81';
    const std::string v6_128 = std::string("\xfd") + std::string(15, '\x01') + '\x80';
    const std::string widened = " WARN sivex_engine::grpc_source: acl: drop rule widened to any source index=0 ";
    struct Case {
        bool accept;
        std::vector<std::string> packed;
        std::string peer_ip;
        std::optional<std::vector<IpNet>> want;  // none: left out
        std::string warn;                        // the warning from its level on, or no warning at all
    };
    // Readable packed prefixes replace peer_ip, and only when none reads does peer_ip give a /32
    // or /128. In the warnings, prefixes= counts the packed entries that did not read. For a
    // dropping rule, a single unreadable prefix empties the sources even when others, or peer_ip,
    // read.
    const Case cases[] = {
        {true, {v4_8, "abc"}, "100.64.0.9", std::vector{net("10.0.0.0/8")}, ""},
        {true, {}, "100.64.0.7", std::vector{net("100.64.0.7/32")}, ""},
        {true, {"abc"}, "fd00::7", std::vector{net("fd00::7/128")}, ""},
        {true, {any_v4}, "", std::vector{net("0.0.0.0/0")}, ""},  // "from anywhere", said readably
        {true, {v6_128}, "", std::vector{net("fd01:101:101:101:101:101:101:101/128")}, ""},
        {true, {peer2_33, v4_8}, "", std::vector{net("10.0.0.0/8")}, ""},
        {true, {}, "", std::nullopt, std::string(kLeftOut) + "index=0 unreadable=sources value=\"\" prefixes=0"},
        {true, {}, "100.64.0", std::nullopt,
         std::string(kLeftOut) + "index=0 unreadable=sources value=\"100.64.0\" prefixes=0"},
        {true, {"abc", std::string(6, '\x01')}, "100.64.0.9x", std::nullopt,
         std::string(kLeftOut) + "index=0 unreadable=sources value=\"100.64.0.9x\" prefixes=2"},
        {true, {peer2_33}, "", std::nullopt, std::string(kLeftOut) + "index=0 unreadable=sources value=\"\" prefixes=1"},
        {true, {v6_129}, "", std::nullopt, std::string(kLeftOut) + "index=0 unreadable=sources value=\"\" prefixes=1"},
        {false, {"abc"}, "100.64.0.9x", std::vector<IpNet>{}, widened + "prefixes=1"},  // drops more
        {false, {peer2_32}, "", std::vector{net("100.64.0.2/32")}, ""},
        {false, {peer2_33}, "", std::vector<IpNet>{}, widened + "prefixes=1"},
        {false, {peer2_32, "abc"}, "", std::vector<IpNet>{}, widened + "prefixes=1"},
        {false, {peer2_32, peer2_33, v6_129}, "100.64.0.2", std::vector<IpNet>{}, widened + "prefixes=2"},
    };
    for (const auto& c : cases) {
        auto r = with_map();
        // Direction, protocol and port stay fixed, so only the sources differ between cases.
        auto* rule = add_rule(r, 0, c.accept ? 0 : 1, 2, "22", c.peer_ip);
        for (const auto& p : c.packed) rule->add_source_prefixes(p);
        auto [acl, out] = convert_acl(r);
        const std::string label = fmt::format("{} {} prefixes, peer_ip \"{}\"", c.accept ? "accept" : "drop",
                                              c.packed.size(), c.peer_ip);
        if (c.want) {
            ASSERT_EQ(acl.size(), 1u) << label;
            EXPECT_EQ(acl[0].sources, *c.want) << label;
        } else {
            EXPECT_TRUE(acl.empty()) << label;
        }
        // A case with no expected warning must print no WARN line at all.
        if (c.warn.empty())
            EXPECT_EQ(out.find(" WARN "), std::string::npos) << label << "\n" << out;
        else
            EXPECT_NE(out.find(c.warn + "\n"), std::string::npos) << label << "\n" << out;
    }
}

// A rule left out takes nothing else with it: the readable rules around it stay, in order.
TEST(ConvertMap, AclLeftOutRuleKeepsTheOthers) {
    // The middle rule's peer_ip does not read, so it is left out at index 1. The last rule, a drop
    // with protocol 0 and no port, widens to All with no port. The first and last rules remain in
    // order.
    auto r = with_map();
    add_rule(r, 0, 0, 2, "22");
    add_rule(r, 0, 0, 2, "22", "100.64.0.9x");
    add_rule(r, 0, 1, 0, "");
    auto [acl, out] = convert_acl(r);
    const std::vector<IpNet> peer9{net("100.64.0.9/32")};
    EXPECT_EQ(acl, (std::vector<AclRule>{{true, AclProto::Tcp, 22, peer9}, {false, AclProto::All, std::nullopt, peer9}}));
    EXPECT_NE(out.find(fmt::format("{}index=1 unreadable=sources", kLeftOut)), std::string::npos) << out;
}

}  // namespace
}  // namespace sivex::engine
