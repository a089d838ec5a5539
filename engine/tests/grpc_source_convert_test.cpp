// Conversion of management network maps: what is kept, dropped or refused, and the
// packed-prefix reader it relies on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sivex/engine/map_convert.hpp"
#include "util.hpp"

namespace sivex::engine {
namespace {

using test::key_n;
using test::net;

std::string b64(std::uint8_t n) { return key_to_base64(key_n(n)); }

TEST(NextPackedIpnet, SkipsOtherLengthsAndTakesPrefixByteUnchanged) {
    management::FirewallRule rule;
    rule.add_source_prefixes(std::string("\x0a\x00\x00\x00\x08", 5));
    rule.add_source_prefixes(std::string("\x01\x02\x03", 3));
    rule.add_source_prefixes(std::string());
    std::string v6(16, '\0');
    v6[0] = '\xfd';
    v6[15] = '\x01';
    rule.add_source_prefixes(v6 + '\xc8');  // prefix 200 is kept as it is
    auto it = rule.source_prefixes().begin();
    std::vector<std::string> got;
    while (auto p = next_packed_ipnet(it, rule.source_prefixes().end())) got.push_back(fmt_ipnet(*p));
    EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.0/8", "fd00::1/200"}));
    EXPECT_FALSE(next_packed_ipnet(it, rule.source_prefixes().end()));
}

management::SyncResponse with_map() {
    management::SyncResponse r;
    r.mutable_network_map()->mutable_peer_config()->set_address("100.64.0.7/16");
    return r;
}

NetworkMap convert_ok(const management::SyncResponse& r) {
    auto m = convert_sync_response(r, 25);
    EXPECT_TRUE(m) << (m ? "" : m.error());
    return m ? *m : NetworkMap{};
}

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

management::FirewallRule* add_rule(management::SyncResponse& r, int direction, int action, int protocol,
                                   std::string port) {
    auto* rule = r.mutable_network_map()->add_firewall_rules();
    rule->set_direction(direction);
    rule->set_action(action);
    rule->set_protocol(protocol);
    rule->set_port(std::move(port));
    return rule;
}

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

TEST(ConvertMap, AclRuleFields) {
    struct Case {
        int action, protocol;
        std::string port;
        AclRule want;
    };
    const Case cases[] = {
        {0, 2, "+443", {true, AclProto::Tcp, 443, {}}},
        {1, 3, "53", {false, AclProto::Udp, 53, {}}},
        {0, 4, "", {true, AclProto::Icmp, std::nullopt, {}}},
        {0, 2, "65536", {true, AclProto::Tcp, std::nullopt, {}}},
        {0, 2, "-1", {true, AclProto::Tcp, std::nullopt, {}}},
        {0, 2, "44a", {true, AclProto::Tcp, std::nullopt, {}}},
        {0, 1, "80", {true, AclProto::All, 80, {}}},
        {0, 5, "", {true, AclProto::All, std::nullopt, {}}},
    };
    for (const auto& c : cases) {
        auto r = with_map();
        add_rule(r, 0, c.action, c.protocol, c.port);
        EXPECT_EQ(convert_ok(r).acl->at(0), c.want) << c.protocol << " " << c.port;
    }
}

TEST(ConvertMap, AclSources) {
    struct Case {
        std::vector<std::string> packed;
        std::string peer_ip;
        std::vector<IpNet> want;
    };
    const Case cases[] = {
        {{std::string("\x0a\x00\x00\x00\x08", 5), std::string("abc")}, "100.64.0.9", {net("10.0.0.0/8")}},
        {{}, "100.64.0.7", {net("100.64.0.7/32")}},
        {{std::string("abc")}, "fd00::7", {net("fd00::7/128")}},
        {{}, "", {}},
        {{}, "100.64.0", {}},
    };
    for (const auto& c : cases) {
        auto r = with_map();
        auto* rule = add_rule(r, 0, 0, 0, "");
        for (const auto& p : c.packed) rule->add_source_prefixes(p);
        rule->set_peer_ip(c.peer_ip);
        EXPECT_EQ(convert_ok(r).acl->at(0).sources, c.want) << c.peer_ip;
    }
}

}  // namespace
}  // namespace sivex::engine
