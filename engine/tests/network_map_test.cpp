// The static network-map format: defaults, optional fields, positional records
// and the exact error texts of the shared reader.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "sivex/engine/network_map.hpp"
#include "util.hpp"

namespace sivex::engine {
namespace {

using test::key_n;
using test::net;

// Each test map names its peers by the base64 text of these two test keys. The text is computed
// once, so the JSON literals can write the placeholder "$K1" or "$K2" where a key goes.
const std::string K1 = key_to_base64(key_n(1));
const std::string K2 = key_to_base64(key_n(2));

// Replaces every occurrence of "$K1", then every occurrence of "$K2". After each replacement the
// search starts again from the beginning of the text. Text without placeholders comes back
// unchanged.
std::string with_keys(std::string text) {
    for (auto [from, to] : {std::pair<std::string, std::string>{"$K1", K1}, {"$K2", K2}}) {
        for (auto at = text.find(from); at != std::string::npos; at = text.find(from))
            text.replace(at, from.size(), to);
    }
    return text;
}

// Exercises every section of the object form. The unknown keys "x" (in a peer) and "comment" (at
// top level) do not stop the parse. A route's network may be an object or an [addr, prefix] pair.
// An ACL proto may be a bare string ("Icmp") or a one-key object ({"Tcp": null}), and both read to
// the same enum.
TEST(NetworkMapJson, FullObjectForm) {
    auto m = parse_network_map(with_keys(R"({
      "local_address": {"addr": "100.64.0.1", "prefix": 16},
      "peers": [{"public_key": "$K1", "allowed_ips": [["100.64.0.2", 32]],
                 "endpoint": "192.0.2.2:51820", "keepalive_secs": 25, "fqdn": "b.test", "x": [1]}],
      "routes": [{"network": {"addr": "198.51.100.0", "prefix": 24}, "peer": "$K1", "metric": 100},
                 {"network": ["10.0.0.0", 8], "peer": "$K2", "masquerade": true}],
      "relay": {"relay_url": "rels://r:443", "token_payload": "p", "token_signature": "s",
                "signal_url": "https://s:443", "stun_servers": ["stun:s:3478"]},
      "dns": [{"name": "b.test", "ip": "100.64.0.2"}],
      "acl": [{"accept": true, "proto": "Icmp", "port": null, "sources": [["100.64.0.0", 16]]},
              {"accept": false, "proto": {"Tcp": null}, "port": 22, "sources": []}],
      "comment": "ignored"
    })"));
    // On failure the reader's message is streamed out, so a broken fixture shows why it was
    // rejected.
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->local_address, net("100.64.0.1/16"));
    ASSERT_EQ(m->peers.size(), 1u);
    EXPECT_EQ(m->peers[0].public_key, key_n(1));
    EXPECT_EQ(m->peers[0].endpoint, (SocketAddr{*parse_ip("192.0.2.2"), 51820}));
    EXPECT_EQ(m->peers[0].keepalive_secs, 25);
    ASSERT_EQ(m->routes.size(), 2u);
    EXPECT_EQ(m->routes[0].metric, 100u);
    EXPECT_TRUE(m->routes[1].masquerade);
    ASSERT_TRUE(m->relay);
    EXPECT_EQ(m->relay->stun_servers, std::vector<std::string>{"stun:s:3478"});
    EXPECT_EQ(m->dns[0].ip, *parse_ip("100.64.0.2"));
    ASSERT_TRUE(m->acl);
    EXPECT_EQ((*m->acl)[0].proto, AclProto::Icmp);
    EXPECT_EQ((*m->acl)[1].proto, AclProto::Tcp);
    EXPECT_EQ((*m->acl)[1].port, 22);
}

// A map holding only "peers" equals a default-constructed NetworkMap, so every other section must
// have a default.
TEST(NetworkMapJson, DefaultsAndOptionalFields) {
    auto m = parse_network_map(R"({"peers": []})");
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, NetworkMap{});

    // "acl": null leaves the optional empty, while "acl": [] gives a present but empty list. The
    // test holds these apart as two distinct states.
    auto null_acl = parse_network_map(R"({"peers": [], "acl": null})");
    ASSERT_TRUE(null_acl);
    EXPECT_FALSE(null_acl->acl);
    auto empty_acl = parse_network_map(R"({"peers": [], "acl": []})");
    ASSERT_TRUE(empty_acl);
    ASSERT_TRUE(empty_acl->acl);
    EXPECT_TRUE(empty_acl->acl->empty());

    // A positional peer reads like the object form without endpoint and defaults.
    auto p = parse_network_map(with_keys(R"({"peers": [["$K1", [["100.64.0.2", 32]], null]]})"));
    ASSERT_TRUE(p) << p.error().message();
    // Three positional elements (key, allowed IPs, null endpoint) are accepted here, and the
    // remaining fields take their defaults. The error table below shows that two elements are
    // rejected.
    EXPECT_FALSE(p->peers[0].endpoint);
    EXPECT_EQ(p->peers[0].keepalive_secs, 0);
    EXPECT_EQ(p->peers[0].fqdn, "");

    // An IPv6 endpoint uses the bracketed "[addr]:port" form and formats back to the same text.
    auto v6 = parse_network_map(with_keys(R"({"peers": [{"public_key": "$K1", "allowed_ips": [],
                                                          "endpoint": "[2001:db8::1]:51820"}]})"));
    ASSERT_TRUE(v6);
    EXPECT_EQ(fmt_socket_addr(*v6->peers[0].endpoint), "[2001:db8::1]:51820");

    // The whole map positionally: the leading optional local address must be there.
    auto whole = parse_network_map(R"([null, []])");
    // The first element (null) is the local address and the second is the empty peer list. The
    // result again equals the default map.
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, NetworkMap{});
}

struct BadCase {
    const char* name;
    // The JSON also goes through with_keys, so it may use the key placeholders.
    std::string json;
    std::string message;  // the whole error text, or its start when it ends in "…"
};

// Every case must fail to parse. Most expected texts stop before the column number, so only the
// start of the message is pinned.
TEST(NetworkMapJson, ErrorsCarryTheReadersTexts) {
    const std::vector<BadCase> cases = {
        {"endpoint host name", R"({"peers":[{"public_key":"$K1","allowed_ips":[],"endpoint":"host:1"}]})",
         "invalid socket address syntax at line 1 column …"},
        {"keepalive too big", R"({"peers":[{"public_key":"$K1","allowed_ips":[],"keepalive_secs":70000}]})",
         "invalid value: integer `70000`, expected u16 at line 1 column …"},
        {"proto lower case", R"({"peers":[],"acl":[{"accept":true,"proto":"tcp","port":null,"sources":[]}]})",
         "unknown variant `tcp`, expected one of `All`, `Tcp`, `Udp`, `Icmp` at line 1 column …"},
        {"acl rule without sources", R"({"peers":[],"acl":[{"accept":true,"proto":"All","port":null}]})",
         "missing field `sources` at line 1 column …"},
        {"bad route key", R"({"peers":[],"routes":[{"network":["10.0.0.0",8],"peer":"nope"}]})", "invalid key: …"},
        {"duplicate key", R"({"peers":[],"peers":[]})", "duplicate field `peers` at line 1 column …"},
        {"missing peers", R"({})", "missing field `peers` at line 1 column 2"},
        {"short positional peer", R"({"peers":[["$K1",[]]]})",
         "invalid length 2, expected struct Peer with 5 elements at line 1 column …"},
        {"wrong top-level type", R"(5)", "invalid type: integer `5`, expected struct NetworkMap at line 1 column 1"},
        {"trailing text", R"({"peers":[]} x)", "trailing characters at line 1 column …"},
        {"bad dns address", R"({"peers":[],"dns":[{"name":"a","ip":"1.2.3"}]})", "invalid IP address syntax at …"},
    };
    for (const auto& c : cases) {
        auto m = parse_network_map(with_keys(c.json));
        ASSERT_FALSE(m) << c.name;
        const std::string& got = m.error().message();
        // "…" is a multibyte UTF-8 character in the source, so the prefix length subtracts
        // std::string("…").size() rather than one byte.
        if (c.message.ends_with("…")) {
            std::string prefix = c.message.substr(0, c.message.size() - std::string("…").size());
            EXPECT_TRUE(got.starts_with(prefix)) << c.name << ": " << got;
        } else {
            EXPECT_EQ(got, c.message) << c.name;
        }
    }
}

// Two hundred nested arrays under an unknown key must still fail with the recursion limit message.
// Being ignored does not exempt a value from the depth check.
TEST(NetworkMapJson, DeepNestingInAnIgnoredKeyFailsCleanly) {
    std::string deep = R"({"peers":[],"x":)" + std::string(200, '[') + std::string(200, ']') + "}";
    auto m = parse_network_map(deep);
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().message().starts_with("recursion limit exceeded")) << m.error().message();
}

// Only an IP with a port is accepted. The rejected inputs are: IPv4 without a port, unbracketed
// IPv6, bracketed IPv6 without a port, IPv4 inside brackets, port 65536 (past 16 bits), a signed
// port, a host name, and an empty port.
TEST(SocketAddrText, ParsesOnlyAddressesWithPorts) {
    EXPECT_TRUE(parse_socket_addr("203.0.113.7:51820"));
    EXPECT_TRUE(parse_socket_addr("[::1]:1"));
    for (const char* bad : {"203.0.113.7", "::1:5", "[::1]", "[1.2.3.4]:5", "1.2.3.4:65536", "1.2.3.4:+5",
                            "host.example:5", "1.2.3.4:"})
        EXPECT_FALSE(parse_socket_addr(bad)) << bad;
}

}  // namespace
}  // namespace sivex::engine
