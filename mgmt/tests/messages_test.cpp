// Golden bytes of the messages the client writes, and the reader's leniency rules.
#include <gtest/gtest.h>

#include "sivex/mgmt/messages.hpp"

using namespace sivex::mgmt;

namespace {

// Two lowercase hex digits per byte, high nibble first, so golden strings compare as text.
std::string hex(const std::string& bytes) {
    std::string out;
    static const char* digits = "0123456789abcdef";
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string unhex(std::string_view text) {
    std::string out;
    // Reads pairs of digits; a trailing odd digit is dropped, and a non-hex pair throws from
    // std::stoi.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
    return out;
}

// The exact encoding of system_meta with an empty hostname; a non-empty hostname only adds bytes
// in front of it.
const std::string kMetaTail = "12056c696e7578" "32054c696e7578" "3a06302e322e3430" "42107369766578" "2d76706e2f302e322e3430";

TEST(Messages, SystemMetaWritesOnlyItsFiveFields) {
    EXPECT_EQ(hex(encode(system_meta("h"))), "0a0168" + kMetaTail);
    EXPECT_EQ(hex(encode(system_meta(""))), kMetaTail);
}

TEST(Messages, LoginRequestAlwaysCarriesMetaAndPeerKeys) {
    management::LoginRequest bare;
    // Calling the mutable accessors marks both submessages present, so they are written even
    // though they hold no fields.
    bare.mutable_meta();
    bare.mutable_peer_keys();
    EXPECT_EQ(hex(encode(bare)), "12002200");

    management::LoginRequest req;
    *req.mutable_meta() = system_meta("");
    std::string key_text(44, 'K');
    req.mutable_peer_keys()->set_wg_pub_key(key_text);
    std::string meta = encode(system_meta(""));
    // The expected length is a single byte, which holds as a protobuf varint only while the
    // encoded meta stays under 128 bytes.
    EXPECT_EQ(hex(encode(req)), "12" + hex(std::string(1, static_cast<char>(meta.size()))) + hex(meta) + "222e122c" + hex(key_text));
}

TEST(Messages, ReaderSkipsUnlistedFieldsAndMergesRepeats) {
    // SyncResponse: field 6 (not read) and field 42, then a map with two field-3 peers and two
    // peer_config occurrences (address from the first, fqdn from the second).
    std::string map = unhex("1a030a0161" "1a030a0162" "12030a0178" "120322017a");
    // The map's length is likewise written as one byte, so it must stay under 128 bytes.
    std::string wire = unhex("3203010203") + unhex("d00201") + "\x2a" + std::string(1, static_cast<char>(map.size())) + map;
    management::SyncResponse r;
    // Parsing succeeds even though the wire carries fields the message does not read.
    ASSERT_TRUE(r.ParseFromString(wire));
    ASSERT_EQ(r.network_map().remote_peers_size(), 2);
    EXPECT_EQ(r.network_map().remote_peers(1).wg_pub_key(), "b");
    EXPECT_EQ(r.network_map().peer_config().address(), "x");
    EXPECT_EQ(r.network_map().peer_config().fqdn(), "z");

    management::ProviderConfig pc;
    ASSERT_TRUE(pc.ParseFromString(unhex("0a0163" "120178")));  // field 2 skipped
    EXPECT_EQ(pc.client_id(), "c");

    management::DeviceAuthorizationFlow flow;
    ASSERT_TRUE(flow.ParseFromString(unhex("0801")));
    // When the input holds no provider_config, none is created: has_provider_config stays false.
    EXPECT_FALSE(flow.has_provider_config());
}

TEST(Messages, ReaderRefusesMalformedInput) {
    silence_protobuf_logging();
    management::RemotePeerConfig peer;
    EXPECT_FALSE(peer.ParseFromString(unhex("2202c328")));  // fqdn with invalid UTF-8
    EXPECT_FALSE(peer.ParseFromString(unhex("0a05616263")));  // length beyond the buffer
    EXPECT_FALSE(peer.ParseFromString(unhex("0001")));        // field number 0
    management::FirewallRule rule;
    ASSERT_TRUE(rule.ParseFromString(unhex("2002" "2a023232")));
    // A valid rule still parses after the refusals above, with its protocol and port as written.
    EXPECT_EQ(rule.protocol(), 2);
    EXPECT_EQ(rule.port(), "22");
}

}  // namespace
