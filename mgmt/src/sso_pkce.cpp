// The browser sign-in: authorization code with PKCE, the provider sending the browser back to a
// listener on this machine's loopback, then the code exchanged for the token.
#include <fcntl.h>
#include <sodium.h>

#include <array>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "sivex/core/output.hpp"
#include "sivex/core/utf8.hpp"
#include "sivex/mgmt/messages.hpp"
#include "sivex/mgmt/redirect.hpp"
#include "sivex/mgmt/sso.hpp"

namespace sivex::mgmt {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
// A read on the redirect listener waits this long at most.
constexpr std::chrono::seconds kRedirectReadBound{10};

// sodium_base64_ENCODED_LEN counts the terminating NUL, so the string is trimmed to the encoder's
// length: 32 bytes give 43 characters.
std::string urlsafe_base64(const unsigned char* data, std::size_t len) {
    std::string out(sodium_base64_ENCODED_LEN(len, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
    sodium_bin2base64(out.data(), out.size(), data, len, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    out.resize(std::char_traits<char>::length(out.c_str()));
    return out;
}

// Accepts an optional '+' and then one to five digits; five digits cannot overflow the unsigned,
// and the range check turns "70000" away while "+8080" gives 8080.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

Error pkce_status_error(const grpc::Status& status) { return rpc_error("GetPKCEAuthorizationFlow", status); }

}  // namespace

asio::awaitable<Result<management::ProviderConfig>> get_pkce_authorization_flow(ManagementClient& client,
                                                                                WgKey server_key, KeyPair own) {
    std::string request = encode(management::Empty());
    auto plain = co_await sealed_unary(client, kPkceFlowPath, server_key, own, std::move(request), pkce_status_error);
    if (!plain) co_return fail(plain.error());
    co_return provider_config_of<management::PkceAuthorizationFlow>(*plain, "PkceAuthorizationFlow",
                                                                    "PKCEAuthorizationFlow", "PKCE not configured?");
}

// n is clamped to the 64-byte buffer, and the whole buffer is zeroed once encoded; 32 bytes yield
// 43 URL-safe characters, 16 yield 22.
std::string random_token(std::size_t n) {
    std::array<unsigned char, 64> bytes{};
    n = std::min(n, bytes.size());
    randombytes_buf(bytes.data(), n);  // cannot fail: libsodium aborts rather than return weak bytes
    std::string out = urlsafe_base64(bytes.data(), n);
    sodium_memzero(bytes.data(), bytes.size());
    return out;
}

// The challenge is the unpadded URL-safe base64 of the verifier's SHA-256, which is what
// code_challenge_method=S256 tells the provider.
std::string pkce_challenge(std::string_view verifier) {
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
    return urlsafe_base64(digest.data(), digest.size());
}

std::optional<RedirectTarget> redirect_target(std::string_view url) {
    if (url.starts_with("http://")) url.remove_prefix(7);
    else if (url.starts_with("https://")) url.remove_prefix(8);
    else return std::nullopt;
    const std::string_view host_port = url.substr(0, url.find('/'));
    const std::size_t colon = host_port.rfind(':');
    if (colon == std::string_view::npos) return RedirectTarget{std::string(host_port), 80};
    auto port = parse_port(host_port.substr(colon + 1));
    if (!port) return std::nullopt;
    return RedirectTarget{std::string(host_port.substr(0, colon)), *port};
}

// URLs are tried in order and the first that binds wins, its text kept verbatim as the
// redirect_uri; the error of the last failing bind is returned, or a generic one when no URL
// parsed.
Result<BoundRedirect> bind_redirect(asio::any_io_executor ex, const std::vector<std::string>& redirect_urls) {
    std::optional<Error> last;
    for (const std::string& url : redirect_urls) {
        auto target = redirect_target(url);
        if (!target) continue;
        // Whatever host the URL names, only this machine may reach the listener.
        tcp::acceptor listener(ex);
        boost::system::error_code ec;
        // The listener is bound to IPv4 loopback on the URL's port, never to the host the URL
        // names.
        const tcp::endpoint at(asio::ip::address_v4::loopback(), target->port);
        listener.open(at.protocol(), ec);
        if (!ec) {
            ::fcntl(listener.native_handle(), F_SETFD, FD_CLOEXEC);
            // Address reuse lets the port be bound again while an earlier connection on it is
            // still closing.
            listener.set_option(tcp::acceptor::reuse_address(true), ec);
            listener.bind(at, ec);
        }
        if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
        if (!ec) return BoundRedirect{std::move(listener), url};
        last = Error(fmt::format("bind {}:{}: {}", target->host, target->port, Error::from_error_code(ec).message()));
    }
    if (last) return fail(std::move(*last));
    return fail("no usable redirect URL");
}

std::string authorization_url(const management::ProviderConfig& provider, std::string_view redirect_uri,
                              std::string_view code_challenge, std::string_view state) {
    const std::string scope =
        oauth::with_offline_access(provider.scope().empty() ? std::string_view("openid") : provider.scope());
    std::string url = fmt::format(
        "{}?response_type=code&client_id={}&redirect_uri={}&code_challenge={}&code_challenge_method=S256&scope={}"
        "&state={}",
        provider.authorization_endpoint(), oauth::form_urlencode(provider.client_id()),
        oauth::form_urlencode(redirect_uri), oauth::form_urlencode(code_challenge), oauth::form_urlencode(scope),
        oauth::form_urlencode(state));
    if (!provider.audience().empty()) url += "&audience=" + oauth::form_urlencode(provider.audience());
    // The login prompt is added unless the provider config turns it off.
    if (!provider.disable_prompt_login()) url += "&prompt=login";
    return url;
}

asio::awaitable<Result<oauth::PickedToken>> browser_flow(management::ProviderConfig provider,
                                                         std::chrono::seconds wait) {
    if (provider.token_endpoint().empty()) co_return fail("provider config has no authorization / token endpoint");
    // The verifier of 43 characters stays local and only its challenge goes into the authorization
    // URL; the random state must come back on the redirect.
    std::string verifier = random_token(32);
    const std::string challenge = pkce_challenge(verifier);
    std::string state = random_token(16);
    std::vector<std::string> urls(provider.redirect_urls().begin(), provider.redirect_urls().end());
    auto bound = bind_redirect(co_await asio::this_coro::executor, urls);
    if (!bound) co_return fail(bound.error());

    out::print("{}", login_prompt(authorization_url(provider, bound->redirect_uri, challenge, state), ""));
    // The wait is measured from the moment the URL is printed.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    auto code = co_await wait_for_redirect(bound->listener, state, deadline, kRedirectReadBound);
    boost::system::error_code ignored;
    // The listener is closed and the state wiped whatever the wait returned, so the port is freed
    // before the token exchange.
    bound->listener.close(ignored);
    wipe(state.data(), state.size());
    if (!code) co_return fail(code.error());

    std::string body = fmt::format("grant_type=authorization_code&code={}&redirect_uri={}&client_id={}&code_verifier={}",
                                   oauth::form_urlencode(*code), oauth::form_urlencode(bound->redirect_uri),
                                   oauth::form_urlencode(provider.client_id()), oauth::form_urlencode(verifier));
    // The verifier and code are wiped once copied into the body, and the body itself once it has
    // been posted.
    wipe(verifier.data(), verifier.size());
    wipe(code->data(), code->size());
    auto reply = co_await oauth::post_form(provider.token_endpoint(), body);
    wipe(body.data(), body.size());
    if (!reply) co_return fail(std::move(reply.error()).context("authorization-code token exchange"));
    oauth::TokenResp token = oauth::parse_token_response(reply->body, reply->status);
    // The failure names the provider's error code when the reply carries one, else the HTTP
    // status.
    if (reply->status != 200)
        co_return fail(fmt::format("token exchange failed: {}",
                                   token.error ? safe_text(*token.error) : fmt::format("HTTP {}", reply->status)));
    auto picked = oauth::pick_token(token, provider.use_id_token());
    co_return picked;
}

}  // namespace sivex::mgmt
