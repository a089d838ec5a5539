// Single-sign-on registration: sign in with the management service's identity provider, in the
// browser (authorization code with PKCE, back to a loopback listener) when the service offers it,
// else by the device code; then register this machine's key with the provider's token.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "sivex/core/error.hpp"
#include "sivex/core/keys.hpp"
#include "sivex/mgmt/client.hpp"
#include "sivex/mgmt/oauth.hpp"

namespace sivex::mgmt {

// Whether a wait of `seconds` from `now` ends no later than `deadline` (whole seconds left,
// rounded down); false once the deadline has passed. Any 64-bit interval is safe here.
bool fits_before(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point deadline,
                 std::uint64_t seconds);

// What one device-flow poll reply means; `interval` is raised on "slow_down" (never past 2^64-1).
enum class PollOutcome { Token, Again };
Result<PollOutcome> decide_poll(std::uint16_t status, const oauth::TokenResp& reply, std::string_view body,
                                std::uint64_t& interval);

// The prompt, with the provider's texts through safe_text.
std::string login_prompt(std::string_view url, std::string_view user_code);

// "GetPKCEAuthorizationFlow RPC" (cause: the status), "decoding PKCEAuthorizationFlow", or
// "server returned no ProviderConfig (PKCE not configured?)".
boost::asio::awaitable<Result<management::ProviderConfig>> get_pkce_authorization_flow(ManagementClient& client,
                                                                                       WgKey server_key, KeyPair own);

// `n` bytes from the operating system's random source as URL-safe base64 without padding.
std::string random_token(std::size_t n);
// URL-safe base64 without padding of the SHA-256 digest of the verifier.
std::string pkce_challenge(std::string_view verifier);

// Where a redirect URL asks the listener to be: the URL's host (only named in errors: the
// listener is always on 127.0.0.1) and its port. Absent for a URL the listener cannot serve.
struct RedirectTarget {
    std::string host;
    std::uint16_t port = 80;
};
std::optional<RedirectTarget> redirect_target(std::string_view url);

// The listener on 127.0.0.1 for the first redirect URL whose port can be bound, and that URL.
struct BoundRedirect {
    boost::asio::ip::tcp::acceptor listener;
    std::string redirect_uri;
};
// "bind {host}:{port}: {os text}" of the last failed bind, or "no usable redirect URL".
Result<BoundRedirect> bind_redirect(boost::asio::any_io_executor ex, const std::vector<std::string>& redirect_urls);

// The URL the user opens to sign in.
std::string authorization_url(const management::ProviderConfig& provider, std::string_view redirect_uri,
                              std::string_view code_challenge, std::string_view state);

// The browser sign-in up to the provider's token; `wait` bounds the wait for the redirect.
boost::asio::awaitable<Result<oauth::PickedToken>> browser_flow(management::ProviderConfig provider,
                                                                std::chrono::seconds wait);

// The whole login; the result is the provider's refresh token, absent when it gave none.
boost::asio::awaitable<Result<std::optional<std::string>>> sso_login(std::string management_url, std::string hostname,
                                                                     KeyPair key_pair);

}  // namespace sivex::mgmt
