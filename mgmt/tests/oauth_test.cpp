// The identity-provider client's pure parts: the lenient reply reader, the URL split and the
// OAuth helpers, fed bytes and values with no socket.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sivex/mgmt/oauth.hpp"

namespace sivex::mgmt::oauth {
namespace {

// Feeds the pieces until the reader says it is complete (later pieces unread), then finishes.
Result<Reply> read_reply(std::initializer_list<std::string_view> pieces, std::size_t* consumed = nullptr) {
    // n counts every piece handed to feed, including the one that completed the reply; a feed
    // error is returned at once and finish is never called.
    ReplyReader reader;
    std::size_t n = 0;
    for (auto p : pieces) {
        ++n;
        auto done = reader.feed(p);
        if (!done) return fail(done.error());
        if (*done) break;
    }
    if (consumed) *consumed = n;
    // finish runs after all pieces too, so a stream that ends early still yields whatever could be
    // read.
    return reader.finish();
}

struct ReplyCase {
    const char* name;
    std::vector<std::string> pieces;
    std::uint16_t status;
    std::string body;
};

TEST(OAuthReply, BodiesAsTheProviderSendsThem) {
    // Rules covered: Content-Length cuts extra bytes and beats chunked, header names match in any
    // case, an early end keeps what arrived, chunk extensions after ';' are ignored, chunked is
    // recognised after another coding, a bad or overflowing chunk size or a cut chunk keeps only
    // the complete chunks, and with no usable length the body runs to the end of input.
    const std::vector<ReplyCase> cases = {
        {"content length cuts", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello world"}, 200, "hello"},
        {"length over several reads", {"HTTP/1.1 200 OK\r\ncontent-length: 11\r\n\r\nhel", "lo wo", "rld"}, 200,
         "hello world"},
        {"stream ends early", {"HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nhel"}, 200, "hel"},
        {"length wins over chunked",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n5\r\nhello\r\n0\r\n\r\n"}, 200,
         "5\r\n"},
        {"chunked with extension",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n"}, 200,
         "hello world"},
        {"chunked across reads",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5\r\nhel", "lo\r\n0\r\n\r\n"}, 200, "hello"},
        {"chunked cut mid-chunk", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n9\r\nwor"}, 200,
         "hello"},
        {"chunk size that would overflow",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\nffffffffffffffff\r\nxx"}, 200, "ok"},
        {"bad chunk size stops", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\nzz\r\nxx\r\n"},
         200, "ok"},
        {"read to end", {"HTTP/1.1 400 Bad\r\n\r\n{\"error\":", "\"slow_down\"}"}, 400, "{\"error\":\"slow_down\"}"},
        {"bad length is no length", {"HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\nabc", "def"}, 200, "abcdef"},
        {"first word ignored", {"FOO 204 X\r\n\r\n"}, 204, ""},
        {"invalid UTF-8 replaced", {"HTTP/1.1 200 OK\r\n\r\na\xff"}, 200, "a\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        ReplyReader reader;
        for (const auto& p : c.pieces) {
            auto done = reader.feed(p);
            ASSERT_TRUE(done) << c.name << ": " << done.error().message();
            // Feeding stops at completion, as read_reply does, so later pieces are never seen.
            if (*done) break;
        }
        auto r = reader.finish();
        ASSERT_TRUE(r) << c.name << ": " << r.error().message();
        EXPECT_EQ(r->status, c.status) << c.name;
        EXPECT_EQ(r->body, c.body) << c.name;
    }
}

TEST(OAuthReply, CompleteRepliesStopTheReading) {
    std::size_t consumed = 0;
    auto r = read_reply({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "never read"}, &consumed);
    ASSERT_TRUE(r);
    // Both a reply with a satisfied Content-Length and one ending with the zero chunk finish on
    // the first piece.
    EXPECT_EQ(consumed, 1u);
    r = read_reply({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", "never read"},
                   &consumed);
    ASSERT_TRUE(r);
    EXPECT_EQ(consumed, 1u);
    EXPECT_EQ(r->body, "ok");
}

TEST(OAuthReply, HeadErrors) {
    auto r = read_reply({"HTTP/1.1 abc\r\nX: y\r\n\r\n"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "bad status line: HTTP/1.1 abc");
    r = read_reply({"HTTP/1.1\r\n\r\n"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "bad status line: HTTP/1.1");
    // A head cut before the blank line, or no input at all, fails as closed before the headers.
    r = read_reply({"HTTP/1.1 200 OK\r\nContent-Len"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "connection closed before HTTP headers");
    r = read_reply({});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "connection closed before HTTP headers");

    // Exactly the limit is still waited on; one byte more is refused.
    ReplyReader reader;
    // kMaxHead bytes with no line end are still incomplete but accepted; one more byte exceeds the
    // limit.
    std::string filler(ReplyReader::kMaxHead, 'x');
    auto done = reader.feed(filler);
    ASSERT_TRUE(done);
    EXPECT_FALSE(*done);
    done = reader.feed("x");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "HTTP headers too large");
}

TEST(OAuthReply, LongBodyIsCutAtOneMebibyte) {
    const std::string piece(ReplyReader::kReadPiece, 'a');
    // Covers both the read-to-end path and a Content-Length of 2 MiB, which is above the limit.
    for (const char* head : {"HTTP/1.1 200 OK\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 2097152\r\n\r\n"}) {
        ReplyReader reader;
        ASSERT_TRUE(reader.feed(head));
        std::size_t fed = 0;
        bool done = false;
        // Feeds kReadPiece-sized pieces until complete, stopping at twice kMaxBody in case
        // completion never comes.
        while (!done && fed < 2 * ReplyReader::kMaxBody) {
            auto d = reader.feed(piece);
            ASSERT_TRUE(d);
            done = *d;
            fed += piece.size();
        }
        EXPECT_TRUE(done) << head;
        // Completion must arrive at most one piece after kMaxBody bytes, and the body is cut to
        // exactly kMaxBody.
        EXPECT_LE(fed, ReplyReader::kMaxBody + piece.size()) << head;
        auto r = reader.finish();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body.size(), ReplyReader::kMaxBody) << head;
        // A cut body takes the malformed-reply path.
        EXPECT_EQ(parse_token_response(r->body, r->status).error, "non-JSON token response (HTTP 200)");
    }
}

TEST(OAuthUrl, Split) {
    struct Case {
        const char* url;
        const char* host;
        std::uint16_t port;
        const char* path;
    };
    // The port defaults to 443, and so does one that is not a number or is above 65535; a leading
    // '+' is accepted, and the path keeps its query and defaults to "/".
    for (const Case& c : std::initializer_list<Case>{
             {"https://idp.example:8443/oauth/token?x=1", "idp.example", 8443, "/oauth/token?x=1"},
             {"https://idp.example", "idp.example", 443, "/"},
             {"https://idp.example:abc/t", "idp.example", 443, "/t"},
             {"https://idp.example:+8443/t", "idp.example", 8443, "/t"},
             {"https://127.0.0.1:99999/t", "127.0.0.1", 443, "/t"},
         }) {
        auto t = split_url(c.url);
        ASSERT_TRUE(t) << c.url;
        EXPECT_EQ(t->host, c.host) << c.url;
        EXPECT_EQ(t->port, c.port) << c.url;
        EXPECT_EQ(t->path, c.path) << c.url;
    }
    auto t = split_url("http://idp.example/token");
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), "only https:// URLs are supported: http://idp.example/token");
    // The scheme check is case-sensitive, so an upper-case HTTPS is refused too.
    EXPECT_FALSE(split_url("HTTPS://idp.example/"));
}

TEST(OAuthHelpers, FormEncodingAndScope) {
    // '+' becomes %2B and space %20 rather than '+'; '~', '-', '.' and '_' stay, while '/' and
    // every byte of a UTF-8 character are escaped.
    EXPECT_EQ(form_urlencode("a+b c~"), "a%2Bb%20c~");
    EXPECT_EQ(form_urlencode("a b/\xC3\xA9-._"), "a%20b%2F%C3%A9-._");
    EXPECT_EQ(with_offline_access("openid offline_access profile"), "openid offline_access profile");
    // offline_access is appended only when it is not already present as a whole word, so
    // offline_accessx does not count.
    EXPECT_EQ(with_offline_access("offline_accessx"), "offline_accessx offline_access");
    EXPECT_EQ(with_offline_access("openid"), "openid offline_access");
}

TEST(OAuthHelpers, TokenReplies) {
    auto r = parse_token_response("<html>bad gateway</html>", 502);
    EXPECT_FALSE(r.access_token || r.id_token || r.refresh_token);
    EXPECT_EQ(r.error, "non-JSON token response (HTTP 502)");
    // A member of the wrong type is treated like a body that is not JSON; a null refresh_token
    // counts as absent and unknown members are ignored.
    r = parse_token_response(R"({"access_token":5})", 200);
    EXPECT_EQ(r.error, "non-JSON token response (HTTP 200)");
    r = parse_token_response(R"({"access_token":"A","refresh_token":null,"other":1})", 200);
    EXPECT_EQ(r.access_token, "A");
    EXPECT_FALSE(r.refresh_token);

    TokenResp both{.access_token = "A", .id_token = "I", .refresh_token = "R", .error = "ignored"};
    // The second argument chooses the id token over the access token; the refresh token is carried
    // along and the error text is ignored when a token is present.
    EXPECT_EQ(pick_token(both, false)->token, "A");
    EXPECT_EQ(pick_token(both, true)->token, "I");
    EXPECT_EQ(pick_token(both, true)->refresh_token, "R");
    // A provider that does not rotate may send the member empty or blank: that is no refresh
    // token. One with text is kept exactly as sent.
    const std::pair<const char*, std::optional<std::string>> refresh_members[] = {
        {R"("")", std::nullopt},       {R"("   ")", std::nullopt}, {R"("\t\r\n")", std::nullopt},
        {R"("\u00a0 ")", std::nullopt}, {R"(" R ")", " R "},       {R"("R")", "R"},
    };
    // Empty text, whitespace of any kind (including a non-breaking space) means no refresh token;
    // text with letters is kept with its surrounding spaces.
    for (const auto& [member, want] : refresh_members) {
        auto reply = parse_token_response(fmt::format(R"({{"access_token":"A","refresh_token":{}}})", member), 200);
        EXPECT_EQ(pick_token(reply, false)->refresh_token, want) << member;
    }
    TokenResp only_id;
    only_id.id_token = "I";
    // Without the preferred token the other one is used when asking for access, but asking for the
    // id token when only an access token exists fails.
    EXPECT_EQ(pick_token(only_id, false)->token, "I");
    TokenResp only_access;
    only_access.access_token = "A";
    auto missing = pick_token(only_access, true);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "token response had no access/id token");
}

TEST(OAuthHelpers, DeviceCodeReplies) {
    auto d = json::parse_as<DeviceCodeResp>(R"({"device_code":"dc","user_code":"uc"})");
    ASSERT_TRUE(d);
    // When absent, interval defaults to 5 and expires_in to 300.
    EXPECT_EQ(d->interval, 5u);
    EXPECT_EQ(d->expires_in, 300u);
    // A positional array is accepted too, with null allowed for an optional member.
    d = json::parse_as<DeviceCodeResp>(R"(["dc","uc",null,"https://idp.example/x",1,60])");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->verification_uri_complete, "https://idp.example/x");
    EXPECT_EQ(d->interval, 1u);
    d = json::parse_as<DeviceCodeResp>(R"({"device_code":"dc"})");
    ASSERT_FALSE(d);
    // A missing required member fails and the error names the field.
    EXPECT_NE(d.error().message().find("missing field `user_code`"), std::string::npos);
}

TEST(OAuthHelpers, PrintableEscapesControls) {
    EXPECT_EQ(printable("ABCD-\x1b[2J1234\r\n"), "ABCD-\\u{1b}[2J1234\\r\\n");
    EXPECT_EQ(printable("https://idp.example/d\xC2\x9B" "31m?c=\xC3\xA9"),
              "https://idp.example/d\\u{9b}31m?c=\xC3\xA9");
    EXPECT_EQ(printable("a\x7f" "b"), "a\\u{7f}b");
}

TEST(OAuthHelpers, RefreshRejectedText) {
    Error e = refresh_rejected("invalid_grant");
    // The message embeds the provider's error code, and the error carries the kind that the keeper
    // path tests to flag a rejected refresh.
    EXPECT_EQ(e.message(), "the IdP rejected the refresh token (invalid_grant) — a new login is required");
    EXPECT_TRUE(e.has_kind(kRefreshRejectedKind));
}

}  // namespace
}  // namespace sivex::mgmt::oauth
