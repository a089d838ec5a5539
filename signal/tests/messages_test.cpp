// Golden bytes of the bodies this client writes, and what it accepts from other implementations.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "sivex/signal/messages.hpp"
#include "../../mgmt/tests/hex.hpp"

namespace sivex::signal {
namespace {

using sivex::testing::hex;
using sivex::testing::unhex;

// "sivex-rs/0.2.40" as field 4.
constexpr const char* kAgent = "220f73697665782d72732f302e322e3430";

TEST(SignalBody, GoldenBytes) {
    auto offer = new_signal_body(BodyType::Offer, "u:p", 51820);
    offer.set_relay_server_address("rels://x");
    auto answer = new_signal_body(BodyType::Answer, "u:p", 51820);
    answer.set_relay_server_address("");
    answer.set_session_id("\xab\xcd");
    auto probe = new_signal_body(BodyType::Probe, std::string(kProbePayload), 0);
    struct Case {
        const char* name;
        const signalexchange::Body& body;
        std::string want;
    } cases[] = {
        // Type 0 is the default, so an Offer has no field 1; the relay address is field 8.
        {"offer", offer, fmt::format("1203753a7018ec9403{}420872656c733a2f2f78", kAgent)},
        // An empty relay address is still written; the session id echo is field 10.
        {"answer", answer, fmt::format("08011203753a7018ec9403{}42005202abcd", kAgent)},
        // No port field for port 0.
        {"probe", probe, fmt::format("080512086c6976656e657373{}", kAgent)},
    };
    for (const auto& c : cases) EXPECT_EQ(hex(encode(c.body)), c.want) << c.name;
}

TEST(SignalBody, DecodeTable) {
    struct Case {
        const char* name;
        const char* bytes;
        bool ok;
        std::int32_t type = 0;
        const char* payload = "";
    } cases[] = {
        {"mode, packed features, rosenpass, field 9, relay ip", "08011203753a702a020801320201023a040a02aabb48075a017f",
         true, 1, "u:p"},
        {"unpacked features", "0802120163300130023002", true, 2, "c"},
        {"a group of an unknown field", "080563080164", true, 5},
        {"negative type as a 10-byte varint", "08ffffffffffffffffff01", true, -1},
        {"invalid UTF-8 in payload", "1201ff", false},
        {"truncated length", "1205414243", false},
        {"bad wire type", "0f", false},
    };
    for (const auto& c : cases) {
        auto body = decode_body(unhex(c.bytes));
        ASSERT_EQ(body.has_value(), c.ok) << c.name;
        if (!body) continue;
        EXPECT_EQ(body->type(), c.type) << c.name;
        EXPECT_EQ(body->payload(), c.payload) << c.name;
    }
}

TEST(SignalBody, SessionIdReadFromOffer) {
    auto body = decode_body(unhex("1203753a70520401020304"));
    ASSERT_TRUE(body);
    ASSERT_TRUE(body->has_session_id());
    EXPECT_EQ(hex(body->session_id()), "01020304");
    EXPECT_FALSE(decode_body(unhex("1203753a70"))->has_session_id());
}

TEST(SignalEnvelope, ForeignFieldOneIsSkipped) {
    // key "k", remote "r", body 01, plus a field 1 the protocol does not have.
    auto m = decode_envelope(unhex("0a017a12016b1a0172220101"));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->key(), "k");
    EXPECT_EQ(m->remote_key(), "r");
    EXPECT_EQ(hex(m->body()), "01");
    signalexchange::EncryptedMessage out;
    out.set_key("k");
    out.set_body("\x01");
    EXPECT_EQ(hex(encode(out)), "12016b220101");  // empty remote key not written
}

}  // namespace
}  // namespace sivex::signal
