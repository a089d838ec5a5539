// The login's course (browser flow when offered, else the device code) and the device-code
// sign-in: show the code, poll the provider's token endpoint, then log in with the token.
#include <algorithm>
#include <chrono>
#include <cstdint>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "sivex/core/json.hpp"
#include "sivex/core/output.hpp"
#include "sivex/core/utf8.hpp"
#include "sivex/mgmt/client.hpp"
#include "sivex/mgmt/messages.hpp"
#include "sivex/mgmt/sso.hpp"

namespace sivex::mgmt {
namespace {

namespace asio = boost::asio;
// Caps the polling deadline whatever lifetime the provider gives the device code: an expires_in of
// 1800 s still gives a 900 s deadline, while 600 s gives 600.
constexpr std::uint64_t kMaxDeviceWait = 900;
// How long the browser sign-in may take once its URL is shown.
constexpr std::chrono::seconds kBrowserWait{300};

// Waits on a steady timer until an absolute time point; the as_tuple completion returns even when
// the wait is cancelled or fails, so the caller's deadline check decides what happens next.
asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point when) {
    asio::steady_timer timer(co_await asio::this_coro::executor, when);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// A provider with no scope gets "openid", and either way the scope passes through
// oauth::with_offline_access.
std::string scope_of(const management::ProviderConfig& provider) {
    return oauth::with_offline_access(provider.scope().empty() ? "openid" : provider.scope());
}

// The device authorization and the polling, up to the provider's token.
asio::awaitable<Result<oauth::PickedToken>> device_flow(management::ProviderConfig provider) {
    // Both endpoints are checked before anything is sent, so the user is never shown a code whose
    // polling could not run.
    if (provider.device_auth_endpoint().empty() || provider.token_endpoint().empty())
        co_return fail("provider config has no device-auth / token endpoint");
    std::string request = fmt::format("client_id={}&scope={}", oauth::form_urlencode(provider.client_id()),
                                      oauth::form_urlencode(scope_of(provider)));
    if (!provider.audience().empty()) request += "&audience=" + oauth::form_urlencode(provider.audience());
    auto reply = co_await oauth::post_form(provider.device_auth_endpoint(), request);
    if (!reply) co_return fail(std::move(reply.error()).context("device-code request"));
    if (reply->status != 200)
        co_return fail(fmt::format("device authorization endpoint returned HTTP {}: {}", reply->status,
                                   safe_text(reply->body)));
    auto code = json::parse_as<oauth::DeviceCodeResp>(reply->body);
    if (!code) co_return fail(std::move(code.error()).context("parsing device-code response"));
    // The complete verification URI is shown when the reply has one, else the plain one; with
    // neither there is nothing to open, so the flow stops before printing a prompt.
    const auto& shown = code->verification_uri_complete ? code->verification_uri_complete : code->verification_uri;
    if (!shown) co_return fail("device-code response missing verification URI");
    out::print("{}", login_prompt(*shown, code->user_code));

    // The poll body is built once and sent unchanged on every poll.
    std::string poll = fmt::format("grant_type=urn:ietf:params:oauth:grant-type:device_code&device_code={}&client_id={}",
                                   oauth::form_urlencode(code->device_code), oauth::form_urlencode(provider.client_id()));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::min(code->expires_in, kMaxDeviceWait));
    // An interval of 0 becomes 1 s so polls are spaced; decide_poll may raise it later through its
    // reference parameter.
    std::uint64_t interval = std::max<std::uint64_t>(code->interval, 1);
    for (;;) {
        // The provider's interval may be anything up to 2^64-1 s: it becomes a duration only
        // once it is known to end before the deadline; a longer one is cut at the deadline.
        const auto now = std::chrono::steady_clock::now();
        // When the next interval does not fit before the deadline, the loop sleeps only until the
        // deadline and then fails without polling: with 5 s left and a 10 s interval it sleeps 5 s
        // and times out.
        const bool past = !fits_before(now, deadline, interval);
        const auto wake = past ? deadline : now + std::chrono::seconds(interval);
        co_await sleep_until(wake);
        // The second check covers a timer that fires after the deadline although the interval
        // seemed to fit.
        if (past || std::chrono::steady_clock::now() > deadline)
            co_return fail("device authorization timed out — login not completed in time");
        auto answer = co_await oauth::post_form(provider.token_endpoint(), poll);
        if (!answer) co_return fail(std::move(answer.error()).context("token poll"));
        oauth::TokenResp token = oauth::parse_token_response(answer->body, answer->status);
        auto outcome = decide_poll(answer->status, token, answer->body, interval);
        if (!outcome) co_return fail(outcome.error());
        // Only a Token outcome ends the loop; Again goes round to the next sleep, using an
        // interval that slow_down may have raised.
        if (*outcome == PollOutcome::Token) {
            auto picked = oauth::pick_token(token, provider.use_id_token());
            co_return picked;
        }
    }
}

}  // namespace

// The comparison stays in whole seconds as uint64, so a huge interval is never turned into a
// duration; duration_cast truncates, so 9.7 s left counts as 9 and an interval of 10 does not fit.
// The early return keeps left from going negative.
bool fits_before(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point deadline,
                 std::uint64_t seconds) {
    if (now >= deadline) return false;
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - now).count();
    return seconds <= static_cast<std::uint64_t>(left);
}

// Status 200 is a token whatever the body holds; any other status without an error field fails and
// quotes the body.
Result<PollOutcome> decide_poll(std::uint16_t status, const oauth::TokenResp& reply, std::string_view body,
                                std::uint64_t& interval) {
    if (status == 200) return PollOutcome::Token;
    if (!reply.error) return fail(fmt::format("token endpoint returned HTTP {}: {}", status, safe_text(body)));
    const std::string& e = *reply.error;
    if (e == "authorization_pending") return PollOutcome::Again;
    if (e == "slow_down") {
        // slow_down adds 5 s, saturating rather than wrapping: 7 becomes 12, and anything above
        // UINT64_MAX - 5 becomes UINT64_MAX.
        interval = interval > UINT64_MAX - 5 ? UINT64_MAX : interval + 5;
        return PollOutcome::Again;
    }
    if (e == "expired_token") return fail("the login code expired before you finished — run login again");
    if (e == "access_denied") return fail("login was denied");
    return fail(fmt::format("authorization failed: {}", safe_text(e)));
}

// Both values go through oauth::printable; the browser flow passes an empty user code, so its code
// line ends blank.
std::string login_prompt(std::string_view url, std::string_view user_code) {
    return fmt::format(
        "\nTo authenticate, open this URL in a browser:\n\n    {}\n\nand enter the code:  {}\n\n"
        "Waiting for you to complete login in the browser ...\n",
        oauth::printable(url), oauth::printable(user_code));
}

asio::awaitable<Result<std::optional<std::string>>> sso_login(std::string management_url, std::string hostname,
                                                              KeyPair key_pair) {
    auto client = co_await connect_management(management_url);
    if (!client) co_return fail(client.error());
    auto server_key = co_await get_server_key(*client);
    if (!server_key) co_return fail(server_key.error());
    // A service without a usable browser flow is not an error: the device code serves it.
    auto pkce = co_await get_pkce_authorization_flow(*client, *server_key, key_pair);
    Result<oauth::PickedToken> token;
    if (pkce && !pkce->authorization_endpoint().empty() && pkce->redirect_urls_size() > 0) {
        auto browser = co_await browser_flow(std::move(*pkce), kBrowserWait);
        token = std::move(browser);
    } else {
        auto provider = co_await get_device_authorization_flow(*client, *server_key, key_pair);
        if (!provider) co_return fail(provider.error());
        auto device = co_await device_flow(std::move(*provider));
        token = std::move(device);
    }
    if (!token) co_return fail(token.error());
    // The refresh token is returned only once the peer login with the picked token has succeeded.
    auto registered = co_await login_peer(*client, *server_key, key_pair, std::string(), token->token,
                                          system_meta(hostname));
    if (!registered) co_return fail(registered.error());
    co_return token->refresh_token;
}

}  // namespace sivex::mgmt
