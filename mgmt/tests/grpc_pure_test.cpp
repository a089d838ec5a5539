// The pure pieces of the gRPC layer: framing with its limit, status texts and mappings, URLs.
#include <gtest/gtest.h>

#include "sivex/mgmt/grpc/framing.hpp"
#include "sivex/mgmt/grpc/status.hpp"
#include "sivex/mgmt/grpc/url.hpp"

using namespace sivex::mgmt::grpc;

namespace {

// Hands the reader one byte at a time so every possible split point inside the prefix and body is
// exercised; the first false from feed (an error) stops the feeding and whatever was completed so
// far is returned.
std::deque<std::string> feed_bytewise(MessageReader& r, const std::string& wire) {
    std::deque<std::string> out;
    for (char c : wire) {
        auto b = static_cast<std::uint8_t>(c);
        if (!r.feed(&b, 1, out)) break;
    }
    return out;
}

TEST(Framing, ReassemblesMessagesSplitAnywhere) {
    // The empty message in the middle checks that a zero-length frame still produces an empty
    // string rather than being skipped.
    std::string wire = frame_message("hello") + frame_message("") + frame_message("x");
    MessageReader r;
    auto out = feed_bytewise(r, wire);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], "hello");
    EXPECT_EQ(out[1], "");
    EXPECT_EQ(out[2], "x");
    // After the last complete frame the reader must hold no partial message.
    EXPECT_FALSE(r.mid_message());
}

TEST(Framing, LimitIsCheckedOnTheLengthPrefix) {
    // Both readers have a 10-byte limit; a body of exactly 10 bytes is accepted.
    MessageReader at_limit(10), over(10);
    std::deque<std::string> out;
    std::string ok = frame_message(std::string(10, 'a'));
    EXPECT_TRUE(at_limit.feed(reinterpret_cast<const std::uint8_t*>(ok.data()), ok.size(), out));
    EXPECT_EQ(out.size(), 1u);
    // Only the prefix of an 11-byte message: refused before any body byte arrives.
    std::string prefix = frame_message(std::string(11, 'a')).substr(0, 5);
    EXPECT_FALSE(over.feed(reinterpret_cast<const std::uint8_t*>(prefix.data()), prefix.size(), out));
    ASSERT_TRUE(over.error());
    EXPECT_EQ(over.error()->code, Code::ResourceExhausted);
    // The text gives the announced length first and the limit second.
    EXPECT_EQ(over.error()->message, "received message larger than max (11 vs. 10)");
}

TEST(Framing, CompressedFlagIsAnError) {
    MessageReader r;
    std::string wire = frame_message("abc");
    // The first byte of a frame is the compressed flag; setting it makes the reader refuse the
    // frame as Internal rather than deliver it.
    wire[0] = 1;
    std::deque<std::string> out;
    EXPECT_FALSE(r.feed(reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size(), out));
    EXPECT_EQ(r.error()->code, Code::Internal);
}

TEST(Status, NamesDescriptionsAndText) {
    EXPECT_EQ(code_name(Code::PermissionDenied), "PERMISSION_DENIED");
    EXPECT_EQ(code_description(Code::Unauthenticated), "The request does not have valid authentication credentials");
    EXPECT_EQ(code_description(Code::Unknown), "Unknown error");
    // Status text is parsed as a number; 17 lies outside the gRPC codes 0 to 16 and non-numeric
    // text fails, both becoming Unknown.
    EXPECT_EQ(code_from_text("7"), Code::PermissionDenied);
    EXPECT_EQ(code_from_text("17"), Code::Unknown);
    EXPECT_EQ(code_from_text("x"), Code::Unknown);
    // A valid escape such as %20 is decoded, while a bad escape (%zz) or one cut short (%4) is
    // kept as written.
    EXPECT_EQ(percent_decode("a%20b%zz%4"), "a b%zz%4");
    // The message is quoted with its newline escaped, and metadata pairs are rendered as a quoted
    // key-to-value map.
    EXPECT_EQ(to_text(Status{Code::Internal, "bye\n", std::string("\x01", 1), {{"k", "v"}}}),
              "status: INTERNAL, message: \"bye\\n\", details: [1], metadata: {\"k\": \"v\"}");
}

TEST(Status, HttpAndResetMappings) {
    struct {
        int http;
        Code code;
    } http[] = {{400, Code::Internal}, {401, Code::Unauthenticated}, {403, Code::PermissionDenied},
                {404, Code::Unimplemented}, {429, Code::Unavailable}, {502, Code::Unavailable},
                {503, Code::Unavailable}, {504, Code::Unavailable}, {500, Code::Unknown}};
    // Follows the gRPC mapping of HTTP statuses: 429 and the gateway errors 502 to 504 count as
    // Unavailable, and any other status, such as 500, becomes Unknown.
    for (auto c : http) EXPECT_EQ(status_from_http(c.http).code, c.code) << c.http;
    struct {
        std::uint32_t h2;
        Code code;
    } rst[] = {{0x0, Code::Internal}, {0x7, Code::Unavailable}, {0x8, Code::Cancelled},
               {0xb, Code::ResourceExhausted}, {0xc, Code::PermissionDenied}, {0x2, Code::Internal}};
    // HTTP/2 RST_STREAM codes: REFUSED_STREAM (0x7) means Unavailable, CANCEL (0x8) Cancelled,
    // ENHANCE_YOUR_CALM (0xb) ResourceExhausted, INADEQUATE_SECURITY (0xc) PermissionDenied, and
    // both NO_ERROR (0x0) and INTERNAL_ERROR (0x2) become Internal.
    for (auto c : rst) EXPECT_EQ(status_from_reset(c.h2).code, c.code) << c.h2;
}

TEST(Url, Forms) {
    auto u = parse_service_url("https://mgmt.example:33073/path");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->scheme, "https");
    EXPECT_EQ(u->host, "mgmt.example");
    EXPECT_EQ(*u->port, 33073);
    // The authority keeps host and port together but drops the scheme and path.
    EXPECT_EQ(u->authority, "mgmt.example:33073");
    auto v6 = parse_service_url("http://[::1]:80");
    ASSERT_TRUE(v6);
    // The brackets around an IPv6 literal are stripped from host.
    EXPECT_EQ(v6->host, "::1");
    auto bare = parse_service_url("localhost:33073");
    ASSERT_TRUE(bare);
    // A bare host:port with no scheme is accepted and leaves scheme empty.
    EXPECT_EQ(bare->scheme, "");
    // Refused: empty text, a space in the host, a scheme with no host, a port above 65535, a
    // scheme starting with a digit, an unclosed IPv6 bracket and colons alone.
    for (const char* bad : {"", "exa mple", "http://", "http://host:99999", "1http://x", "http://[::1", "::::"})
        EXPECT_FALSE(parse_service_url(bad)) << bad;
}

}  // namespace
