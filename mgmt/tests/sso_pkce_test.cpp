// The browser sign-in's pieces: PKCE values, which redirect URL the listener takes and where it
// binds, and the authorization URL.
#include <cerrno>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "sivex/mgmt/sso.hpp"

namespace sivex::mgmt {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// True only when every character is in the unpadded base64url alphabet; an empty string also
// passes.
bool urlsafe(std::string_view s) {
    for (char c : s)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

TEST(SsoPkce, VerifierChallengeAndState) {
    // Reference value from Python's hashlib and base64.
    EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFGEjXk"), "zLfqc02TKSisFDET-ObHL63qBrLcBfnvGrbPLGZLCBY");
    // Tokens are unpadded base64url of that many random bytes: 32 bytes give ceil(32*4/3) = 43
    // characters, and 16 bytes give 22.
    const std::string verifier = random_token(32), state = random_token(16);
    EXPECT_EQ(verifier.size(), 43u);
    EXPECT_EQ(state.size(), 22u);
    EXPECT_TRUE(urlsafe(verifier) && urlsafe(state)) << verifier << " " << state;
    // Two independent draws must not coincide, whether compared against the verifier's prefix or a
    // fresh 16-byte token.
    EXPECT_NE(verifier.substr(0, 22), state);
    EXPECT_NE(random_token(16), state);
}

TEST(SsoPkce, RedirectTargets) {
    struct Case {
        const char* url;
        std::optional<std::pair<std::string, std::uint16_t>> want;
    };
    // The scheme must be exactly lowercase http or https; the port, if given, must parse in
    // 0..65535 and be non-empty, and a colon in the path is not taken as a port; IPv6 hosts keep
    // their brackets.
    const Case cases[] = {
        {"http://localhost:53682/cb", std::pair<std::string, std::uint16_t>{"localhost", 53682}},
        {"https://127.0.0.1:+8443", std::pair<std::string, std::uint16_t>{"127.0.0.1", 8443}},
        {"http://localhost/cb:9", std::pair<std::string, std::uint16_t>{"localhost", 80}},
        {"https://router.test", std::pair<std::string, std::uint16_t>{"router.test", 80}},
        {"http://[::1]:8080/x", std::pair<std::string, std::uint16_t>{"[::1]", 8080}},
        {"http://0.0.0.0:65535/", std::pair<std::string, std::uint16_t>{"0.0.0.0", 65535}},
        {"ftp://localhost:21/", std::nullopt},
        {"HTTP://localhost:80/", std::nullopt},
        {"http://localhost:abc/cb", std::nullopt},
        {"http://localhost:65536/cb", std::nullopt},
        {"http://localhost:/cb", std::nullopt},
        {"http://localhost:-1/cb", std::nullopt},
    };
    for (const Case& c : cases) {
        auto got = redirect_target(c.url);
        // Checked first and fatally, so the dereference of want below only runs when both sides
        // hold a value.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.url;
        if (got) {
            EXPECT_EQ(std::make_pair(got->host, got->port), *c.want) << c.url;
        }
    }
}

TEST(SsoPkce, ListenerBindsLoopbackOnly) {
    asio::io_context io;
    // Held open for the whole test, so its port stays busy for every bind attempt below.
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const std::uint16_t busy = probe.local_endpoint().port();
    tcp::acceptor free_probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const std::uint16_t free_port = free_probe.local_endpoint().port();
    // Closed at once, releasing the port so bind_redirect can take it.
    free_probe.close();
    const std::string free_text = std::to_string(free_port), busy_text = std::to_string(busy);
    // Built from the platform's EADDRINUSE so the expected text matches the OS message.
    const std::string in_use = ": Address already in use (os error " + std::to_string(EADDRINUSE) + ")";

    // The URL names every address; the listener is still on 127.0.0.1.
    auto bound = bind_redirect(io.get_executor(), {"ftp://x", "http://localhost:abc/cb", "http://localhost:" + busy_text + "/cb",
                                                   "http://0.0.0.0:" + free_text + "/cb"});
    // The URLs are tried in order: unparsable ones and the busy port are passed over, and the
    // first that binds is kept with its URL text as given.
    ASSERT_TRUE(bound) << bound.error().chain_text();
    EXPECT_EQ(bound->redirect_uri, "http://0.0.0.0:" + free_text + "/cb");
    EXPECT_EQ(bound->listener.local_endpoint(), tcp::endpoint(asio::ip::address_v4::loopback(), free_port));

    struct Case {
        std::vector<std::string> urls;
        std::string error;
    };
    // When some URL parsed but failed to bind, that bind error is reported; only when no URL
    // parses at all does the generic message appear, as for a URL lacking its scheme or an empty
    // list.
    const Case cases[] = {
        {{"http://localhost:" + busy_text + "/cb"},
         "bind localhost:" + busy_text + in_use},
        {{"http://first.test:" + busy_text, "ftp://x"}, "bind first.test:" + busy_text + in_use},
        {{"ftp://x", "localhost:80"}, "no usable redirect URL"},
        {{}, "no usable redirect URL"},
    };
    for (const Case& c : cases) {
        auto r = bind_redirect(io.get_executor(), c.urls);
        ASSERT_FALSE(r) << c.error;
        // The whole error chain is compared, so any added context would change it.
        EXPECT_EQ(r.error().chain_text(), c.error);
    }
}

TEST(SsoPkce, AuthorizationUrl) {
    management::ProviderConfig p;
    p.set_authorization_endpoint("https://idp.test/authorize");
    p.set_client_id("sivex cli");
    p.set_scope("openid profile");
    // The parameters appear in a fixed order, with values percent-encoded and spaces as %20, and
    // offline_access always appended to the scope.
    const std::string head =
        "https://idp.test/authorize?response_type=code&client_id=sivex%20cli"
        "&redirect_uri=http%3A%2F%2Flocalhost%3A53682%2Fcb&code_challenge=CH&code_challenge_method=S256"
        "&scope=openid%20profile%20offline_access&state=ST";
    EXPECT_EQ(authorization_url(p, "http://localhost:53682/cb", "CH", "ST"), head + "&prompt=login");
    p.set_audience("api");
    // audience is inserted before prompt only once it is set, and prompt=login disappears when
    // disabled.
    EXPECT_EQ(authorization_url(p, "http://localhost:53682/cb", "CH", "ST"), head + "&audience=api&prompt=login");
    p.set_disable_prompt_login(true);
    EXPECT_EQ(authorization_url(p, "http://localhost:53682/cb", "CH", "ST"), head + "&audience=api");
    p.clear_scope();
    // With the scope cleared, the scope falls back to openid plus offline_access.
    EXPECT_NE(authorization_url(p, "x", "CH", "ST").find("&scope=openid%20offline_access&"), std::string::npos);
}

}  // namespace
}  // namespace sivex::mgmt
