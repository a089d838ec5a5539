// The upgrade request and reply, frame bytes in every length form, and the frame parser's limits.
#include "sivex/relay/ws.hpp"

#include <gtest/gtest.h>

#include "bytes.hpp"
#include "sivex/relay/url.hpp"

namespace sivex::relay {
namespace {

using test::hex;
using test::unhex;

// The request must match byte for byte, including the fixed User-Agent line.
TEST(RelayWs, UpgradeRequestBytes) {
    EXPECT_EQ(upgrade_request("/relay", "relay.test", "dGhlIHNhbXBsZSBub25jZQ=="),
              "GET /relay HTTP/1.1\r\nHost: relay.test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
              "User-Agent: Go-http-client/1.1\r\n\r\n");
    // Sixteen random bytes give 24 base64 characters ending "==", and two calls give different
    // keys.
    std::string key = new_ws_key();
    EXPECT_EQ(key.size(), 24u);
    EXPECT_TRUE(key.ends_with("=="));
    EXPECT_NE(key, new_ws_key());
}

TEST(RelayWs, UpgradeReply) {
    using Kind = UpgradeStep::Kind;
    std::string ok = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n";
    // body_start points just past the reply's blank line.
    UpgradeStep s = upgrade_step(ok);
    EXPECT_EQ(s.kind, Kind::Done);
    EXPECT_EQ(s.body_start, ok.size());
    // A frame in the same read as the reply is where the frame stream starts.
    s = upgrade_step(ok + "\x82\x02\x01\x05");
    EXPECT_EQ(s.kind, Kind::Done);
    EXPECT_EQ(s.body_start, ok.size());
    // Without the blank line the reply is incomplete, not failed.
    EXPECT_EQ(upgrade_step("HTTP/1.1 101 Switching").kind, Kind::NeedMore);

    s = upgrade_step("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(s.kind, Kind::Failed);
    EXPECT_EQ(s.error, "ws upgrade failed: HTTP/1.1 200 OK");
    // An HTTP/1.0 reply fails even with status 101, and the error shows only its status line.
    s = upgrade_step("HTTP/1.0 101 Switching Protocols\r\n\r\n");
    EXPECT_EQ(s.error, "ws upgrade failed: HTTP/1.0 101 Switching Protocols");

    // An unterminated 8000-byte head still waits and a terminated one completes, while 9000 bytes
    // fail. So kMaxUpgradeResponse is at least 8000 and below 9000.
    std::string head = "HTTP/1.1 101 Switching Protocols\r\nX-Pad: ";
    EXPECT_EQ(upgrade_step(head + std::string(8000 - head.size(), 'a')).kind, Kind::NeedMore);
    EXPECT_EQ(upgrade_step(head + std::string(8000 - head.size() - 4, 'a') + "\r\n\r\n").kind, Kind::Done);
    s = upgrade_step(head + std::string(9000 - head.size(), 'a'));
    EXPECT_EQ(s.kind, Kind::Failed);
    EXPECT_EQ(s.error, "ws handshake response too large");
}

TEST(RelayWs, ClientFramesInEveryLengthForm) {
    std::array<std::uint8_t, 4> mask{0x11, 0x22, 0x33, 0x44};
    // Masking 01 05 with 11 22: 0x01^0x11 = 0x10 and 0x05^0x22 = 0x27, giving "1027". Opcode 10
    // with no payload gives 8a 80 followed by the mask alone.
    EXPECT_EQ(hex(encode_client_frame(2, unhex("0105"), mask)), "8282" "11223344" "1027");
    EXPECT_EQ(hex(encode_client_frame(10, {}, mask)), "8a80" "11223344");
    struct Case {
        std::size_t len;
        std::string_view head;
    } cases[] = {{125, "82fd"}, {126, "82fe007e"}, {1538, "82fe0602"}, {65535, "82feffff"}, {65536, "82ff0000000000010000"}};
    for (const auto& c : cases) {
        std::vector<std::uint8_t> payload(c.len, 0x00);
        auto f = encode_client_frame(2, payload, mask);
        ASSERT_EQ(f.size(), client_frame_size(c.len));
        std::size_t h = c.head.size() / 2;
        EXPECT_EQ(hex(std::span(f).first(h)), c.head);
        EXPECT_EQ(hex(std::span(f).subspan(h, 4)), "11223344");
        EXPECT_EQ(hex(std::span(f).subspan(h + 4, 4)), "11223344");  // zeros masked are the mask
    }
}

// A single byte is not enough for any header.
TEST(RelayWs, ServerFrameHeaders) {
    FrameHeader h;
    EXPECT_EQ(parse_frame_header(unhex("82"), h), HeaderStatus::NeedMore);
    ASSERT_EQ(parse_frame_header(unhex("8205"), h), HeaderStatus::Complete);
    EXPECT_EQ(h.opcode, 2);
    EXPECT_EQ(h.header_len, 2u);
    EXPECT_EQ(h.payload_len, 5u);
    // FIN and reserved bits are ignored; a continuation stands alone.
    ASSERT_EQ(parse_frame_header(unhex("7203"), h), HeaderStatus::Complete);
    EXPECT_EQ(h.opcode, 2);
    // A masked server frame is unmasked.
    ASSERT_EQ(parse_frame_header(unhex("8282 11223344 1027"), h), HeaderStatus::Complete);
    EXPECT_TRUE(h.masked);
    EXPECT_EQ(h.header_len, 6u);
    auto payload = unhex("1027");
    apply_mask(payload, h.mask);
    EXPECT_EQ(hex(payload), "0105");
    // The length code 7e needs two more bytes, and only one is present.
    EXPECT_EQ(parse_frame_header(unhex("827e06"), h), HeaderStatus::NeedMore);
    ASSERT_EQ(parse_frame_header(unhex("827e0602"), h), HeaderStatus::Complete);
    EXPECT_EQ(h.payload_len, 1538u);
    EXPECT_EQ(h.header_len, 4u);
    ASSERT_EQ(parse_frame_header(unhex("827f0000000000010000"), h), HeaderStatus::Complete);
    EXPECT_EQ(h.payload_len, 65536u);
    EXPECT_EQ(h.header_len, 10u);
    // The mask bit is set, so four mask bytes must follow the 64-bit length; only two are there.
    EXPECT_EQ(parse_frame_header(unhex("82ff0000000000010000 1122"), h), HeaderStatus::NeedMore);
    // Over the cap, 64-bit form included, before any mask byte is needed.
    EXPECT_EQ(parse_frame_header(unhex("82ff0000000000010001"), h), HeaderStatus::TooLarge);
    // The default cap admits 65536 but not 65537, and payload_len keeps the announced length even
    // on TooLarge.
    EXPECT_EQ(parse_frame_header(unhex("827f7fffffffffffffff"), h), HeaderStatus::TooLarge);
    EXPECT_EQ(h.payload_len, 0x7fffffffffffffffull);
}

TEST(RelayUrl, Mapping) {
    struct Case {
        std::string_view url, host;
        std::uint16_t port;
        std::string_view path;
    } cases[] = {
        {"rels://relay.test:443/", "relay.test", 443, "/relay"},
        {"rels://relay.test", "relay.test", 443, "/relay"},
        {"rels://relay.test:8443/x//", "relay.test", 8443, "/x/relay"},
        {"wss://relay.test/a", "relay.test", 443, "/a/relay"},
        {"rels://127.0.0.1:9000", "127.0.0.1", 9000, "/relay"},
        {"rels://[::1]:9000", "::1", 9000, "/relay"},
    };
    for (const auto& c : cases) {
        auto t = relay_target(c.url);
        ASSERT_TRUE(t) << c.url << ": " << t.error().chain_text();
        EXPECT_EQ(t->host, c.host);
        EXPECT_EQ(t->port, c.port);
        EXPECT_EQ(t->path, c.path);
    }
    struct Bad {
        std::string_view url, error;
    } bad[] = {
        {"rel://h:1", "relay yalniz TLS ile destekleniyor; 'rel://h:1' duz metin (rel://)              \xE2\x80\x94 rels:// "
                      "kullanin (uretimde TLS'i Traefik sonlandirir)"},
        {"https://relay.test/", "not a ws url: https://relay.test/relay"},
        {"relay.test", "not a ws url: relay.test/relay"},
        {"rels://relay.test:", "bad port"},
        {"rels://relay.test:65536", "bad port"},
        {"rels://relay.test:x1", "bad port"},
    };
    for (const auto& b : bad) {
        auto t = relay_target(b.url);
        ASSERT_FALSE(t) << b.url;
        EXPECT_EQ(t.error().chain_text(), b.error);
    }
}

// "[::1" is neither an address nor a valid name, since '[' and ':' are not label characters. A
// single trailing dot is allowed.
TEST(RelayUrl, ServerNames) {
    for (auto ok : {"relay.test", "127.0.0.1", "::1", "a-b.example", "relay.test."}) EXPECT_TRUE(valid_server_name(ok)) << ok;
    for (auto bad : {"", "-a.test", "a..test", "a b.test", "[::1"}) EXPECT_FALSE(valid_server_name(bad)) << bad;
}

}  // namespace
}  // namespace sivex::relay
