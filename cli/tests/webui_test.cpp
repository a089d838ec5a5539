// The web UI without sockets: request heads, the authorization and Origin rules,
// where clients come from, the JSON and form codecs, and the routes against a
// recording command runner.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "sivex/wg/fake_runner.hpp"
#include "sivex/wg/run_sync.hpp"
#include "webui.hpp"

namespace sivex::webui {
namespace {

using wg::FakeRunner;
using Argv = std::vector<std::string>;
using namespace std::string_view_literals;

// Standard base64 encoder used to build Authorization headers from plain "user:password" text.
// Each full group of three bytes becomes four characters, six bits at a time from bit 18 down. A
// tail of one or two bytes is padded with "==" or "=". For example, "A" is 65; 65 << 16 gives 16
// at both bit 18 and bit 12, so the result is "QQ==".
std::string b64(std::string_view s) {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size rather than i < size - 2, so a string shorter than three bytes
    // cannot wrap the unsigned subtraction. For four bytes the loop runs once, at i = 0, and
    // leaves one byte for the tail.
    for (; i + 2 < s.size(); i += 3) {
        unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8 | (unsigned char)s[i + 2];
        for (int k = 18; k >= 0; k -= 6) out += abc[(v >> k) & 63];
    }
    // After the loop, size - i is 0, 1 or 2; at 0 no padding is added.
    if (s.size() - i == 1) {
        unsigned v = (unsigned char)s[i] << 16;
        out += fmt::format("{}{}==", abc[v >> 18], abc[(v >> 12) & 63]);
    } else if (s.size() - i == 2) {
        unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8;
        out += fmt::format("{}{}{}=", abc[v >> 18], abc[(v >> 12) & 63], abc[(v >> 6) & 63]);
    }
    return out;
}

// Header names match whatever their case, and the later of the two Authorization lines wins.
// Values are trimmed of blanks and tabs on both sides. The head is given without its blank line,
// and its last line, which has no CRLF, is still read.
TEST(WebHead, MethodPathAndHeaders) {
    WebRequest r = parse_head(
        "POST /api/config HTTP/1.1\r\nHost: 10.0.0.1:8088\r\nAUTHORIZATION: \t Basic first \r\n"
        "authorization: Basic second\t\r\nOrigin: http://10.0.0.1:8088\r\nContent-Length: 12");
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/api/config");
    EXPECT_EQ(r.authorization, "Basic second");
    EXPECT_EQ(r.host, "10.0.0.1:8088");
    EXPECT_EQ(r.origin, "http://10.0.0.1:8088");
    EXPECT_EQ(r.content_length, 12u);
    EXPECT_FALSE(r.malformed);
    EXPECT_FALSE(r.bad_request_line);
}

// Proves: the request line is METHOD SP TARGET SP HTTP/D.D and nothing else; a word too many, a
// blank too many or a version that is none is refused, not read around.
TEST(WebHead, RequestLineByItsGrammar) {
    // The cases use string_view so the NUL in "/a\0b" survives; a char pointer would end the line
    // there.
    const struct {
        std::string_view line;
        const char* method;  // nullptr: refused
        const char* path;
    } cases[] = {
        {"GET / HTTP/1.1", "GET", "/"},
        {"POST /api/config?x=1 HTTP/1.0", "POST", "/api/config?x=1"},
        {"\r\nGET /index.html HTTP/1.1", "GET", "/index.html"},  // an empty line before it is skipped
        {"GET / HTTP/1.1 junk", nullptr, nullptr},
        {"GET / HTTP/1.1 ", nullptr, nullptr},
        {"GET  / HTTP/1.1", nullptr, nullptr},
        {"GET /\tx HTTP/1.1", nullptr, nullptr},
        {"GET\t/ HTTP/1.1", nullptr, nullptr},
        {"GET /a\0b HTTP/1.1"sv, nullptr, nullptr},
        {"GET / http/1.1", nullptr, nullptr},
        {"GET / HTTP/1.10", nullptr, nullptr},
        {"GET / HTTP/1", nullptr, nullptr},
        {"G@T / HTTP/1.1", nullptr, nullptr},
        {" GET / HTTP/1.1", nullptr, nullptr},
        {"GET http:///api/status HTTP/1.1", nullptr, nullptr},  // an absolute form without its host
        {"GET http:// HTTP/1.1", nullptr, nullptr},
        {"GET /", nullptr, nullptr},
        {"GET", nullptr, nullptr},
        {"", nullptr, nullptr},
    };
    // Each line gets a well-formed Host line after it, so only the request line varies. A bad
    // request line is flagged on its own and never marks the head malformed.
    for (const auto& c : cases) {
        const WebRequest r = parse_head(fmt::format("{}\r\nHost: r1", c.line));
        EXPECT_EQ(r.bad_request_line, c.method == nullptr) << c.line;
        if (c.method) {
            EXPECT_EQ(r.method, c.method) << c.line;
            EXPECT_EQ(r.path, c.path) << c.line;
        }
        EXPECT_FALSE(r.malformed) << c.line;
    }
}

// Proves: a target in absolute form is served by its path, and names the host itself: the Host
// line is not what the rules read then (a proxy in front routes by the target).
TEST(WebHead, AbsoluteFormTargets) {
    const struct {
        const char* target;
        const char* path;
        const char* host;
    } cases[] = {
        {"http://192.168.1.1:8088/api/status", "/api/status", "192.168.1.1:8088"},
        {"HTTP://openwrt.lan/", "/", "openwrt.lan"},
        {"http://openwrt.lan", "/", "openwrt.lan"},
        {"http://openwrt.lan?x=1", "/?x=1", "openwrt.lan"},
        {"http://evil.example/api/config", "/api/config", "evil.example"},
        {"/api/status", "/api/status", "192.168.1.1"},
    };
    for (const auto& c : cases) {
        const WebRequest r = parse_head(fmt::format("GET {} HTTP/1.1\r\nHost: 192.168.1.1", c.target));
        EXPECT_FALSE(r.bad_request_line) << c.target;
        EXPECT_EQ(r.path, c.path) << c.target;
        EXPECT_EQ(r.host, c.host) << c.target;
    }
}

// Proves: a request line in another major version than 1 is told apart (and answered 505), while
// a later minor version of 1 is read as 1.1.
TEST(WebHead, OnlyMajorVersionOne) {
    // A version outside major 1 still parses as a request line: bad_request_line stays false and
    // only other_version is set.
    const struct {
        const char* version;
        bool other;
    } cases[] = {{"HTTP/1.1", false}, {"HTTP/1.0", false}, {"HTTP/1.9", false},
                 {"HTTP/2.0", true},  {"HTTP/0.9", true},  {"HTTP/3.0", true}};
    for (const auto& c : cases) {
        const WebRequest r = parse_head(fmt::format("GET / {}\r\nHost: r1", c.version));
        EXPECT_FALSE(r.bad_request_line) << c.version;
        EXPECT_EQ(r.other_version, c.other) << c.version;
    }
}

// A length is one or more digits, with SP or HTAB around it at most. One that is not reads as 0
// but is marked unknown, so that the server refuses the request rather than taking its body as
// empty; so is a second length that differs from the first.
TEST(WebHead, ContentLengthIsDigitsOnly) {
    // When two lengths differ, content_length keeps the later value (6) but is marked unknown. The
    // largest 64-bit value is accepted, while one past it overflows to 0 and is marked unknown.
    struct Case {
        const char* lines;
        std::uint64_t want;
        bool unknown;
    } cases[] = {{"Content-Length: 7", 7, false},
                 {"Content-Length:7", 7, false},
                 {"Content-Length: \t7 \t", 7, false},
                 {"Content-Length: 007", 7, false},
                 {"Content-Length: +7", 0, true},
                 {"Content-Length: ++7", 0, true},
                 {"Content-Length: -7", 0, true},
                 {"Content-Length: \v7", 0, true},
                 {"Content-Length: 7\f", 0, true},
                 {"Content-Length: \xC2\xA0" "7", 0, true},
                 {"Content-Length: 7\xC2\xA0", 0, true},
                 {"Content-Length: 7x", 0, true},
                 {"Content-Length: 0x10", 0, true},
                 {"Content-Length: ", 0, true},
                 {"Content-Length: 13, 13", 0, true},
                 {"Content-Length: 18446744073709551615", 18446744073709551615u, false},
                 {"Content-Length: 18446744073709551616", 0, true},
                 {"Content-Length: 5\r\ncontent-length: 5", 5, false},
                 {"Content-Length: 5\r\ncontent-length: +5", 0, true},
                 {"Content-Length: 5\r\nContent-Length: 6", 6, true},
                 {"Content-Length: x\r\nContent-Length: 6", 6, true},
                 {"Host: r1", 0, false}};
    // None of these heads names a transfer coding, so transfer_encoded must stay false for each of
    // them.
    for (const auto& c : cases) {
        const WebRequest r = parse_head(fmt::format("POST / HTTP/1.1\r\n{}", c.lines));
        EXPECT_EQ(r.content_length, c.want) << c.lines;
        EXPECT_EQ(r.length_unknown, c.unknown) << c.lines;
        EXPECT_FALSE(r.transfer_encoded) << c.lines;
    }
    // The name is matched in lowercase and with a blank before its colon. The malformed test marks
    // such a line malformed, yet it still sets transfer_encoded.
    EXPECT_TRUE(parse_head("POST / HTTP/1.1\r\ntransfer-encoding : chunked").transfer_encoded);
}

// Lines that readers split differently mark the head malformed, wherever they stand: a line
// folded onto the one before, a line that is no field, a name that is no token, a control other
// than a tab in a value, and a CR or LF outside a CRLF.
TEST(WebHead, LinesThatReadersSplitDifferentlyAreMalformed) {
    // Each case follows a POST request line. Only the lines after it decide whether the head is
    // malformed.
    const struct {
        std::string_view lines;
        bool malformed;
    } cases[] = {{"Content-Length: 11\r\n , 12", true},
                 {"Host: a\r\n\tb", true},
                 {" Host: a", true},
                 {"Content-Length : 11", true},
                 {"Content-Length\t: 11", true},
                 {"Content-Length\v: 11", true},
                 {"Content-Length\xC2\xA0: 11", true},
                 {": 11", true},
                 {"Host: a\nContent-Length: 11", true},
                 {"Host: a\rContent-Length: 11", true},
                 {"Host: a\r\n\r", true},
                 {"no colon here", true},
                 {"Host: a\r\nno colon here\r\nX-Y: z", true},
                 {"X-A: a\0b"sv, true},
                 {"X-A: \0"sv, true},
                 {"X-A: a\vb", true},
                 {"X-A: a\x1b[0m", true},
                 {"X-A: a\x7f", true},
                 {"X-A: a b\t\r\nX-Y:z", false},
                 // A Host is a host and a port: a name that no URL holds passes the local-name
                 // rule as one label, while a proxy reads it otherwise or not at all.
                 {"Host: a b", true},
                 {"Host: r1@evil.example", true},
                 {"Host: evil.example/x", true},
                 {"Host: r1\t", false},
                 {"Host: [fd00::1]:8088", false},
                 {"Host: xn--r1-abc.lan:8088", false},
                 {"Host:", false},
                 {"X-A: caf\xC3\xA9 \t", false},
                 {"Accept: */*\r\nX-!#$%&'*+-.^_`|~9: v", false},
                 // Two Hosts: a proxy in front may route by the first, while the rules here read
                 // the last.
                 {"Host: 192.168.1.1\r\nHost: evil.example", true},
                 {"Host: a\r\nX-Y: z\r\nhost: a", true}};
    // Each case is fed to parse_head and only its malformed flag is compared.
    for (const auto& c : cases)
        EXPECT_EQ(parse_head(fmt::format("POST / HTTP/1.1\r\n{}", c.lines)).malformed, c.malformed) << c.lines;
}

// Proves: a bare CR or LF is seen as soon as it has come, so a head of bare LFs, which never
// has the CRLF blank line, is answered at once; a CR that ends what came so far waits for its LF.
TEST(WebHead, BareLineBreaksAsTheyCome) {
    // find_bare_break returns the index of the first CR not followed by LF, or LF not preceded by
    // CR, at or after from; npos when there is none. In "GET / HTTP/1.1\nHost: a\n\n" the request
    // line is 14 bytes, so the LF sits at 14. A CR that ends the buffer gives npos until more
    // bytes come.
    const struct {
        const char* buf;
        std::size_t from, want;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: a\r\n", 0, std::string::npos},
        {"GET / HTTP/1.1\nHost: a\n\n", 0, 14},
        {"GET / HTTP/1.1\r\nHost: a\n", 0, 23},
        {"GET / HTTP/1.1\r", 0, std::string::npos},
        {"GET / HTTP/1.1\rH", 0, 14},
        {"GET / HTTP/1.1\r\n", 15, std::string::npos},  // the CR came before, its LF now
        {"\n", 0, 0},
        {"a\nb\n", 2, 3},
    };
    // The case with from = 15 starts at an LF whose CR lies before from; it must not count as
    // bare, so the check looks one byte back.
    for (const auto& c : cases) EXPECT_EQ(find_bare_break(c.buf, c.from), c.want) << c.buf;
}

// "GET / HTTP/1.1\r\n" is 16 bytes and "Host: x" is 7, so the CRLFCRLF starts at 23. The returned
// index is where the marker starts, not where the body starts.
TEST(WebHead, FindsTheBlankLineAcrossReads) {
    const std::string buf = "GET / HTTP/1.1\r\nHost: x\r\n\r\nbody";
    EXPECT_EQ(find_head_end(buf), 23u);
    // Resuming the search where the previous read ended still sees a marker
    // split over both reads.
    EXPECT_EQ(find_head_end(buf, 25), 23u);
    // CRLF CR without the final LF is not yet the end of the head.
    EXPECT_EQ(find_head_end("GET / HTTP/1.1\r\n\r"), std::string::npos);
}

// Whitespace and "=" are skipped wherever they stand, and bits that do not fill a byte are
// dropped. Any character outside the standard alphabet, including the URL-safe "-" and "_", makes
// the whole decode fail.
TEST(WebAuth, LenientBase64) {
    EXPECT_EQ(decode_base64_lenient("dTpw"), "u:p");
    EXPECT_EQ(decode_base64_lenient("d\r\nTp\tw=="), "u:p");
    EXPECT_EQ(decode_base64_lenient("==dT=pw"), "u:p");
    EXPECT_EQ(decode_base64_lenient("QR"), "A");  // leftover bits are dropped
    EXPECT_EQ(decode_base64_lenient("dT*w"), std::nullopt);
    EXPECT_EQ(decode_base64_lenient("dTpw-_"), std::nullopt);
}

// The password itself holds a colon, so the credentials must split at the first colon only. The
// user name is then ignored and the rest must equal the password exactly.
TEST(WebAuth, BasicCredentials) {
    const std::string pw = "s3cr:et";
    struct Case {
        std::optional<std::string> header;
        bool ok;
    } cases[] = {
        {std::nullopt, false},
        {"Basic " + b64("admin:s3cr:et"), true},
        {"Basic " + b64(":s3cr:et"), true},                  // any user name, even none
        {"Basic " + b64("root:s3cr:et"), true},
        {"Basic   " + b64("u:s3cr:et") + "  ", true},         // the rest is trimmed
        {"basic " + b64("u:s3cr:et"), false},                 // the scheme word's case
        {"BASIC " + b64("u:s3cr:et"), false},
        {"Bearer " + b64("u:s3cr:et"), false},
        {"Basic " + b64("u:wrong"), false},
        {"Basic " + b64("u:s3cr:e"), false},                  // a prefix of the password
        {"Basic " + b64("u:s3cr:etx"), false},
        {"Basic " + b64("s3cr:et"), false},                   // user "s3cr", password "et"
        {"Basic " + b64("nocolon"), false},
        {"Basic dTpzM2Ny\r\nOmV0", true},                     // line break inside
        {"Basic dTpzM2NyOmV0===", true},                      // extra "="
        {"Basic dTpzM2*yOmV0", false},                        // asterisk
        {"Basic ", false},
    };
    // value_or prints "(none)" for the absent header, so a failing case is still named.
    for (const auto& c : cases) EXPECT_EQ(authorized(c.header, pw), c.ok) << c.header.value_or("(none)");
}

// An absent Origin passes. Otherwise the Origin must be http and its host and port must equal
// Host, compared without regard to case. An https scheme, a missing port, the literal "null", or a
// missing Host each fail.
TEST(WebOrigin, PostOriginMustMatchHost) {
    auto req = [](std::optional<std::string> origin, std::optional<std::string> host) {
        WebRequest r;
        r.origin = std::move(origin);
        r.host = std::move(host);
        return r;
    };
    // Both absent: the rule allows requests that send no Origin at all.
    EXPECT_TRUE(same_origin(req(std::nullopt, std::nullopt)));  // curl and scripts send none
    EXPECT_TRUE(same_origin(req("http://192.168.1.1:8088", "192.168.1.1:8088")));
    EXPECT_TRUE(same_origin(req("HTTP://Router.Example:8088", "router.example:8088")));
    EXPECT_FALSE(same_origin(req("http://evil.example", "192.168.1.1:8088")));
    EXPECT_FALSE(same_origin(req("http://192.168.1.1", "192.168.1.1:8088")));
    EXPECT_FALSE(same_origin(req("https://192.168.1.1:8088", "192.168.1.1:8088")));
    EXPECT_FALSE(same_origin(req("null", "192.168.1.1:8088")));
    EXPECT_FALSE(same_origin(req("http://192.168.1.1:8088", std::nullopt)));
}

// Accepted are IP literals, single labels, .lan, .home.arpa, .local and .internal names, and
// localhost, with an optional trailing dot and a port. The port must be all digits, and the local
// suffix must end the name, so "openwrt.lan.evil.example" fails.
TEST(WebOrigin, HostNamesTheRouterLocally) {
    for (const char* host : {"192.168.1.1", "192.168.1.1:8088", "[fd00::1]:8088", "openwrt", "Router:8088",
                             "openwrt.lan", "openwrt.lan.:8088", "gw.home.arpa", "r.local", "box.internal", "localhost"})
        EXPECT_TRUE(local_host_name(host)) << host;
    for (const char* host : {"", ":8088", "evil.example", "evil.example:8088", "lan.evil.example", "192.168.1.1:x",
                             "192.168.1.1:+80", "openwrt.lan.evil.example"})
        EXPECT_FALSE(local_host_name(host)) << host;
}

TEST(WebSource, LanOverlayAndOther) {
    using asio::ip::make_address_v4;
    const std::vector<LocalNet> nets = {
        {"lo", make_address_v4("127.0.0.1"), 8},
        {"br-lan", make_address_v4("192.168.1.1"), 24},
        {"wt0", make_address_v4("100.64.0.1"), 16},
        {"wan", make_address_v4("203.0.113.5"), 32},
    };
    struct Case {
        const char* remote;
        const char* local;
        Source want;
    } cases[] = {
        {"192.168.1.77", "192.168.1.1", Source::Lan},
        {"127.0.0.1", "127.0.0.1", Source::Lan},
        {"100.64.3.9", "100.64.0.1", Source::Overlay},
        {"100.64.3.9", "192.168.1.1", Source::Overlay},  // a peer aiming at the LAN address
        {"10.9.9.9", "100.64.0.1", Source::Overlay},     // a peer's routed network, over the tunnel
        {"198.51.100.7", "192.168.1.1", Source::Other},   // routed from elsewhere
        {"203.0.113.6", "203.0.113.5", Source::Other},
    };
    for (const auto& c : cases)
        EXPECT_EQ(classify_source(nets, "wt0", make_address_v4(c.remote), make_address_v4(c.local)), c.want)
            << c.remote << " -> " << c.local;
}

TEST(WebJson, QuoteEscapesExactlyTheControlCharacters) {
    EXPECT_EQ(json_quote("a\"b\\c\td\ne\rf\x01g\x1f\x08\x0c\x7f é—"),
              "\"a\\\"b\\\\c\\td\\ne\\rf\\u0001g\\u001f\\u0008\\u000c\x7f é—\"");
    EXPECT_EQ(json_quote(""), "\"\"");
}

// "+" decodes to a space, and %XX takes hex in either case. An escape without two hex digits stays
// as written, so "%%41" keeps its first "%" and then decodes "%41". A lone byte that is not valid
// UTF-8, such as %ff, becomes U+FFFD.
TEST(WebForm, Decode) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {{"a+b", "a b"}, {"%41%62", "Ab"}, {"%4", "%4"}, {"%zz1", "%zz1"}, {"%%41", "%A"},
                 {"100%", "100%"}, {"%e2%82%AC", "€"}, {"%ff", "\xEF\xBF\xBD"}, {"a%2Bb", "a+b"}};
    for (const auto& c : cases) EXPECT_EQ(form_decode(c.in), c.want) << c.in;
}

// The 401 carries no Content-Type. Its Content-Length of 23 is the length of "authentication
// required", and both replies close the connection.
TEST(WebReplies, ExactBytes) {
    EXPECT_EQ(unauthorized_reply(),
              "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"sivex\"\r\nContent-Length: 23\r\n"
              "Connection: close\r\n\r\nauthentication required");
    EXPECT_EQ(reply("404 Not Found", "text/plain", "not found"),
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\nConnection: close\r\n\r\n"
              "not found");
}

// Each line is "key TAB seconds". now - 179 counts while now - 180 does not, a time ahead of now
// counts, and 0, "soon", a line without a tab and an empty input add nothing.
TEST(WebStatus, HandshakesYoungerThan180SecondsCount) {
    const std::uint64_t now = 1'700'000'000;
    const std::string out = fmt::format("k0\t0\nk1\t{}\nk2\t{}\nk3\t{}\nk4\tsoon\nk5\ngarbage line here\n", now - 179,
                                        now - 180, now + 30);
    EXPECT_EQ(count_recent_handshakes(out, now), 2u);  // 179 s old and one from the future
    EXPECT_EQ(count_recent_handshakes("", now), 0u);
}

// The one handshake is 1010 - 995 = 15 s old, so connected_peers is 1, and age_secs is 1010 - 1000
// = 10. A present wg output gives iface_up true.
TEST(WebStatus, Document) {
    engine::EngineStatus s;
    s.state = "connected";
    s.updated_at = 1000;
    s.address = "100.64.0.1/16";
    s.peer_count = 3;
    s.relay_connected = true;
    EXPECT_EQ(status_document(s, "wt0", "k\t995\n", 1010),
              "{\"state\":\"connected\",\"address\":\"100.64.0.1/16\",\"peer_count\":3,\"connected_peers\":1,"
              "\"relay_connected\":true,\"iface_up\":true,\"iface\":\"wt0\",\"age_secs\":10}");
    // An empty address becomes null, and a missing wg output gives iface_up false. The interface
    // name is JSON-quoted.
    engine::EngineStatus empty;
    empty.updated_at = 2000;  // in the future: the age is 0
    EXPECT_EQ(status_document(empty, "w\"t", std::nullopt, 1000),
              "{\"state\":\"\",\"address\":null,\"peer_count\":0,\"connected_peers\":0,"
              "\"relay_connected\":false,\"iface_up\":false,\"iface\":\"w\\\"t\",\"age_secs\":0}");
}

// Runs POST /api/config's work against a recording runner.
struct Applied {
    // The error, if any, that apply_settings returned.
    Result<void> outcome;
    // Every command the fake saw, in order, read after the work has finished.
    std::vector<Argv> argvs;
};
// run_sync drives the coroutine to its end. Each call gets a fresh Staging, so nothing staged
// carries over between cases.
Applied post_settings(std::shared_ptr<FakeRunner> fake, std::string body) {
    auto outcome = wg::run_sync([&](auto&) { return apply_settings(fake, body, std::make_shared<Staging>()); });
    return {std::move(outcome), fake->argvs()};
}

// Appended after the last successful set.
const Argv kCommit = {"uci", "commit", "sivex"};
// The reload runs through sh, with the delay inside the shell command.
const Argv kReload = {"sh", "-c", "sleep 1; /etc/init.d/sivex reload"};
// Issued when a set or the commit fails after something may have been staged.
const Argv kRevert = {"uci", "revert", "sivex"};

// Sets follow body order. Empty setup_key and web_password are skipped, while the later non-empty
// setup_key is applied with "+" decoded to a space. Unknown names and a pair without "=" are
// ignored, and values are percent-decoded before uci sees them.
TEST(WebSettings, SetsNamedNonEmptyOptionsInBodyOrderThenCommitsAndReloads) {
    auto a = post_settings(std::make_shared<FakeRunner>(),
                   "setup_key=&web_password=&hostname=r1&bogus=1&noequals&log_level=debug&enabled=0&"
                   "management_url=https%3A%2F%2Fmesh.example%3A443&web_port=8089&web_enabled=1&setup_key=K+1");
    ASSERT_TRUE(a.outcome);
    EXPECT_EQ(a.argvs, (std::vector<Argv>{{"uci", "set", "sivex.main.hostname=r1"},
                                          {"uci", "set", "sivex.main.log_level=debug"},
                                          {"uci", "set", "sivex.main.enabled=0"},
                                          {"uci", "set", "sivex.main.management_url=https://mesh.example:443"},
                                          {"uci", "set", "sivex.main.web_port=8089"},
                                          {"uci", "set", "sivex.main.web_enabled=1"},
                                          {"uci", "set", "sivex.main.setup_key=K 1"},
                                          kCommit,
                                          kReload}));
}

// An empty hostname or URL is written as an empty value. An empty secret is skipped, so a blank
// password field keeps the stored one.
TEST(WebSettings, EmptyHostnameAndUrlAreStoredButBlankSecretsAreKept) {
    auto a = post_settings(std::make_shared<FakeRunner>(), "management_url=&hostname=&web_password=&setup_key=");
    ASSERT_TRUE(a.outcome);
    EXPECT_EQ(a.argvs, (std::vector<Argv>{{"uci", "set", "sivex.main.management_url="},
                                          {"uci", "set", "sivex.main.hostname="},
                                          kCommit,
                                          kReload}));
}

// With no known non-empty field there is no set, commit or reload, and the outcome is still
// success. Names match case-sensitively, so "Hostname" is unknown.
TEST(WebSettings, NothingKnownRunsNoUci) {
    for (const char* body : {"", "foo=1&bar=2", "setup_key=&web_password=", "hostname", "Hostname=x"}) {
        auto a = post_settings(std::make_shared<FakeRunner>(), body);
        EXPECT_TRUE(a.outcome) << body;
        EXPECT_TRUE(a.argvs.empty()) << body;
    }
}

// The decoded value, with ";", a newline, "$(...)", "&" and "=", reaches uci as part of one argv
// element.
TEST(WebSettings, ValueIsOneArgumentNeverAShell) {
    auto a = post_settings(std::make_shared<FakeRunner>(), "hostname=a%3Bb%0Ac%20%24(id)%26x%3Dy");
    ASSERT_TRUE(a.outcome);
    EXPECT_EQ(a.argvs.at(0), (Argv{"uci", "set", "sivex.main.hostname=a;b\nc $(id)&x=y"}));
}

// The first set runs; the failing second stops the rest, skips the commit and ends with a revert.
// The message names the option and quotes uci's stderr without its trailing newline.
TEST(WebSettings, FailingSetStopsWithoutCommit) {
    auto fake = std::make_shared<FakeRunner>();
    // Only this exact argv fails; every other call takes the fake's default.
    fake->on({"uci", "set", "sivex.main.hostname=r2"}, FakeRunner::exit(1, "uci: Invalid argument\n"));
    auto a = post_settings(fake, "enabled=1&hostname=r2&log_level=info");
    ASSERT_FALSE(a.outcome);
    EXPECT_EQ(a.outcome.error().message(), "uci set hostname failed (exit status: 1): uci: Invalid argument");
    EXPECT_EQ(a.argvs, (std::vector<Argv>{{"uci", "set", "sivex.main.enabled=1"},
                                          {"uci", "set", "sivex.main.hostname=r2"},
                                          kRevert}));
}

TEST(WebSettings, UciThatCannotStart) {
    auto fake = std::make_shared<FakeRunner>();
    // Registered with the argv prefix {"uci"}, which the expected message shows also covers the
    // "uci set" call.
    fake->on({"uci"}, FakeRunner::spawn_error(ENOENT));
    auto a = post_settings(fake, "hostname=r1");
    ASSERT_FALSE(a.outcome);
    // A spawn error has no exit status, so the message gives the errno text after "failed: ".
    EXPECT_EQ(a.outcome.error().message(), "uci set hostname failed: " + Error::from_errno(ENOENT).message());

    // A commit that exits unsuccessfully saved nothing: it is an error, and nothing reloads.
    auto commit_fails = std::make_shared<FakeRunner>();
    commit_fails->on({"uci", "commit"}, FakeRunner::exit(1));
    // After a failed commit comes a revert and never the reload, whether the commit exited 1 or
    // could not start.
    const std::vector<Argv> undone = {{"uci", "set", "sivex.main.hostname=r1"}, kCommit, kRevert};
    EXPECT_FALSE(post_settings(commit_fails, "hostname=r1").outcome);
    EXPECT_EQ(commit_fails->argvs(), undone);
    auto commit_missing = std::make_shared<FakeRunner>();
    commit_missing->on({"uci", "commit"}, FakeRunner::spawn_error(ENOENT));
    auto c = post_settings(commit_missing, "hostname=r1");
    EXPECT_FALSE(c.outcome);
    EXPECT_EQ(c.argvs, undone);
}

// Proves: uci's quoting is undone, so a value is shown (and saved back) as it was stored.
TEST(WebSettings, ValuesFromOneReading) {
    const struct {
        const char* out;
        std::vector<std::string> want;  // kSettings order
    } cases[] = {
        {"sivex.main=sivex\nsivex.main.enabled='1'\nsivex.main.hostname='r1'\nsivex.main.web_password='pw'\n",
         {"1", "", "r1", "", "", "", "", "pw"}},
        {"sivex.main.hostname='it'\\''s'\n", {"", "", "it's", "", "", "", "", ""}},
        {"sivex.main.hostname='a\nb=c'\nsivex.main.log_level='debug'\n", {"", "", "a\nb=c", "debug", "", "", "", ""}},
        {"sivex.main.management_url=https://m.example\n", {"", "https://m.example", "", "", "", "", "", ""}},
        {"sivex.other.hostname='x'\nsivex.main.bogus='y'\nsivex.main.web_port='8088'",
         {"", "", "", "", "", "8088", "", ""}},
        {"", {"", "", "", "", "", "", "", ""}},
    };
    for (const auto& c : cases) EXPECT_EQ(settings_from_show(c.out), c.want) << c.out;
}

// The request has no Host, Origin or Authorization, and the state has no password, so only route's
// own choice of reply is tested here.
std::string route_of(std::string method, std::string path, std::shared_ptr<FakeRunner> fake,
                     std::string body = {}) {
    WebRequest req;
    req.method = std::move(method);
    req.path = std::move(path);
    req.body = std::move(body);
    auto status = std::make_shared<engine::StatusCell>();
    WebUiState state{std::nullopt, "wt0", status, fake};
    return wg::run_sync([&](auto&) { return route(req, state); });
}

// Error bodies are {"ok":false,"error":...} with the message JSON-quoted.
std::string json_reply(std::string_view status, std::string_view error) {
    return reply(status, "application/json", fmt::format("{{\"ok\":false,\"error\":{}}}", json_quote(error)));
}

// Proves: a reading that failed is told from one that found nothing. Only uci's "Entry not found"
// gives the empty settings; any other failure is a 503 that quotes it, and nothing else runs.
TEST(WebSettings, AFailedReadIsNoEmptyReading) {
    // Used when uci answers "Entry not found" with status 1: every value is empty and both secrets
    // are reported as unset.
    const std::string empty_doc =
        "{\"enabled\":\"\",\"management_url\":\"\",\"hostname\":\"\",\"log_level\":\"\",\"web_enabled\":\"\","
        "\"web_port\":\"\",\"setup_key_set\":false,\"web_password_set\":false}";
    const struct {
        const char* name;
        wg::RunResult show;
        std::string want;
    } cases[] = {
        {"stored values",
         FakeRunner::ok("sivex.main=sivex\nsivex.main.enabled='1'\nsivex.main.hostname='  r\"1 '\n"
                        "sivex.main.setup_key='SECRET-KEY'\nsivex.main.web_password=''\n"),
         reply("200 OK", "application/json",
               "{\"enabled\":\"1\",\"management_url\":\"\",\"hostname\":\"r\\\"1\",\"log_level\":\"\","
               "\"web_enabled\":\"\",\"web_port\":\"\",\"setup_key_set\":true,\"web_password_set\":false}")},
        {"no section yet", FakeRunner::exit(1, "uci: Entry not found\n"), reply("200 OK", "application/json", empty_doc)},
        {"uci cannot read its files", FakeRunner::exit(1, "uci: I/O error\n"),
         json_reply("503 Service Unavailable", "uci show sivex.main failed (exit status: 1): uci: I/O error")},
        {"another exit with 'not found' in it", FakeRunner::exit(2, "uci: Entry not found\n"),
         json_reply("503 Service Unavailable", "uci show sivex.main failed (exit status: 2): uci: Entry not found")},
        {"killed", FakeRunner::timed_out(std::chrono::milliseconds(30'000)),
         json_reply("503 Service Unavailable",
                    "uci show sivex.main failed: " + Error::from_error_code(wg::timeout_error(std::chrono::seconds(30))).message())},
        {"no uci on this host", FakeRunner::spawn_error(ENOENT),
         json_reply("503 Service Unavailable", "uci show sivex.main failed: " + Error::from_errno(ENOENT).message())},
    };
    // Every case must issue exactly one "uci show sivex.main" and nothing after it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fake = std::make_shared<FakeRunner>();
        fake->on({"uci"}, c.show);
        EXPECT_EQ(route_of("GET", "/api/config", fake), c.want);
        EXPECT_EQ(fake->argvs(), (std::vector<Argv>{{"uci", "show", "sivex.main"}}));
    }
}

// Proves: a save that did not reach uci's files is reported as failed, with uci's words; what it
// staged is dropped, so that no later reading shows it as stored; and the service is not reloaded
// onto settings that a reboot would lose.
TEST(WebSettings, AFailedSaveIsNoSave) {
    // Each case posts hostname and log_level, so a full run is two sets, a commit and a revert.
    const Argv set_host = {"uci", "set", "sivex.main.hostname=r1"};
    const Argv set_level = {"uci", "set", "sivex.main.log_level=debug"};
    const std::string io_error = "(exit status: 1): uci: I/O error";
    const struct {
        const char* name;
        std::vector<std::pair<Argv, wg::RunResult>> fails;
        std::string error;
        std::vector<Argv> calls;
    } cases[] = {
        {"commit cannot write", {{kCommit, FakeRunner::exit(1, "uci: I/O error\n")}},
         "uci commit sivex failed " + io_error, {set_host, set_level, kCommit, kRevert}},
        {"commit fails without a word", {{kCommit, FakeRunner::exit(1)}}, "uci commit sivex failed (exit status: 1)",
         {set_host, set_level, kCommit, kRevert}},
        {"second set fails", {{set_level, FakeRunner::exit(1, "uci: I/O error\n")}},
         "uci set log_level failed " + io_error, {set_host, set_level, kRevert}},
        {"first set fails: nothing staged to drop", {{set_host, FakeRunner::exit(1, "uci: I/O error\n")}},
         "uci set hostname failed " + io_error, {set_host}},
        {"first set killed at its deadline: it may have staged",
         {{set_host, FakeRunner::timed_out(std::chrono::milliseconds(30'000))}}, "uci set hostname failed: timed out after 30 s", {set_host, kRevert}},
        {"the revert fails too",
         {{kCommit, FakeRunner::exit(1, "uci: I/O error\n")}, {kRevert, FakeRunner::exit(1, "uci: I/O error\n")}},
         "uci commit sivex failed " + io_error + "; uci revert sivex failed " + io_error,
         {set_host, set_level, kCommit, kRevert}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fake = std::make_shared<FakeRunner>();
        for (const auto& [argv, result] : c.fails) fake->on(argv, result);
        EXPECT_EQ(route_of("POST", "/api/config", fake, "hostname=r1&log_level=debug"),
                  json_reply("500 Internal Server Error", c.error));
        EXPECT_EQ(fake->argvs(), c.calls);
    }
}

TEST(WebRoutes, ExactMethodAndPath) {
    auto fake = std::make_shared<FakeRunner>();
    const std::string not_found = reply("404 Not Found", "text/plain", "not found");
    // The path must match exactly, with no query string stripped and case kept. HEAD, a lowercase
    // method and an empty method get 404 too, and no 404 runs any command.
    for (auto [m, p] : {std::pair{"GET", "/api/status?x=1"}, {"HEAD", "/"}, {"get", "/"}, {"GET", "/API/status"},
                        {"POST", "/api/status"}, {"PUT", "/api/config"}, {"GET", "/index.htm"}, {"", "/"}})
        EXPECT_EQ(route_of(m, p, fake), not_found) << m << " " << p;
    EXPECT_TRUE(fake->argvs().empty());

    // Both paths serve the same page, with its Content-Length taken from kIndexHtml.
    for (const char* p : {"/", "/index.html"}) {
        const std::string page = route_of("GET", p, fake);
        EXPECT_TRUE(page.starts_with(fmt::format(
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n", kIndexHtml.size())));
        EXPECT_TRUE(page.ends_with(kIndexHtml));
    }
}

TEST(WebRoutes, StatusAsksWgAndAFailingWgMeansInterfaceDown) {
    auto fake = std::make_shared<FakeRunner>();
    // wg exits 1 but still prints a handshake line; the route must ignore that output and report
    // the interface down.
    fake->on({"wg"}, FakeRunner::exit(1, "Unable to access interface: No such device\n", "k\t123\n"));
    const std::string r = route_of("GET", "/api/status", fake);
    EXPECT_EQ(fake->argvs(), (std::vector<Argv>{{"wg", "show", "wt0", "latest-handshakes"}}));
    EXPECT_NE(r.find("\"connected_peers\":0,\"relay_connected\":false,\"iface_up\":false,\"iface\":\"wt0\""),
              std::string::npos)
        << r;
    // A down interface is still a 200 status document, not an error reply.
    EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"));
}

TEST(WebRoutes, PostReplies) {
    auto fake = std::make_shared<FakeRunner>();
    // Every "uci set" fails for this fake. The second body names no known option, so no set runs
    // and the reply is the plain success.
    fake->on({"uci", "set"}, FakeRunner::exit(1));
    WebRequest req;
    req.method = "POST";
    req.path = "/api/config";
    req.body = "hostname=r1";
    WebUiState state{std::nullopt, "wt0", std::make_shared<engine::StatusCell>(), fake};
    EXPECT_EQ(wg::run_sync([&](auto&) { return route(req, state); }),
              json_reply("500 Internal Server Error", "uci set hostname failed (exit status: 1)"));
    req.body = "nothing=here";
    EXPECT_EQ(wg::run_sync([&](auto&) { return route(req, state); }),
              reply("200 OK", "application/json", "{\"ok\":true}"));
}

}  // namespace
}  // namespace sivex::webui
