// The session keeper's cycle: refresh grant at the provider, rotation kept in the configuration,
// ExtendAuthSession at management, then a sleep sized to the session's remaining time.
#include "sivex/mgmt/session_keeper.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "sivex/core/config.hpp"
#include "sivex/core/log.hpp"
#include "sivex/core/utf8.hpp"
#include "sivex/mgmt/messages.hpp"
#include "sivex/mgmt/oauth.hpp"

namespace sivex::mgmt {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "sivex_engine::grpc_source";
constexpr std::uint64_t kRetrySeconds = 900;

Error extend_status_error(const grpc::Status& status) { return rpc_error("ExtendAuthSession", status); }

asio::awaitable<void> sleep_seconds(std::uint64_t s) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(s));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Writes a rotated token that is not in the file yet. A failure (logged by the write) leaves it
// pending for the next cycle: the token in the file has been rotated away, and a restart that
// reads it would need a new `login`.
void store_pending(KeeperState& state) {
    if (!state.pending) return;
    switch (replace_refresh_token(state.config_path, state.written, state.refresh_token)) {
    case TokenWrite::Written:
        state.written = state.refresh_token;
        state.pending = false;
        break;
    case TokenWrite::Replaced:  // a `login` stored a newer token meanwhile; it stays
        state.pending = false;
        break;
    case TokenWrite::Failed:
        break;
    }
}

}  // namespace

asio::awaitable<Result<std::optional<std::int64_t>>> extend_auth_session(ManagementClient& client, WgKey server_key,
                                                                        KeyPair own, std::string jwt_token,
                                                                        std::string hostname) {
    management::ExtendAuthSessionRequest request;
    request.set_jwt_token(jwt_token);
    *request.mutable_meta() = system_meta(hostname);
    auto plain =
        co_await sealed_unary(client, kExtendAuthSessionPath, server_key, own, encode(request), extend_status_error);
    if (!plain) co_return fail(plain.error());
    management::ExtendAuthSessionResponse response;
    if (!response.ParseFromString(*plain))
        co_return fail(Error("failed to decode ExtendAuthSessionResponse").context("decoding ExtendAuthSessionResponse"));
    if (!response.has_session_expires_at()) co_return std::optional<std::int64_t>();
    co_return std::optional<std::int64_t>(response.session_expires_at().seconds());
}

std::uint64_t renewal_sleep_seconds(std::int64_t expires_at, std::int64_t now) {
    std::uint64_t remaining = expires_at > now ? static_cast<std::uint64_t>(expires_at - now) : 0;
    return std::clamp<std::uint64_t>(remaining / 5, 300, 43200);
}

Error refresh_failure(std::uint16_t status, const std::optional<std::string>& error) {
    std::string code = error ? safe_text(*error) : fmt::format("HTTP {}", status);
    static constexpr std::array kFinal = {"invalid_grant", "invalid_request", "invalid_client", "unauthorized_client"};
    if (std::ranges::find(kFinal, code) != kFinal.end()) return oauth::refresh_rejected(std::move(code));
    return Error(fmt::format("refresh token exchange failed: {}", code));
}

std::optional<std::uint64_t> next_cycle_in(const Result<std::optional<std::int64_t>>& outcome, bool pending,
                                           std::int64_t now) {
    if (!outcome) {
        if (outcome.error().has_kind(oauth::kRefreshRejectedKind)) return std::nullopt;
        return kRetrySeconds;
    }
    // A session that does not expire needs no renewal, but a rotation the file has not taken yet
    // still needs its write, which every cycle tries first; stopping now would leave the file
    // with the token the provider has rotated away.
    if (!*outcome) return pending ? std::optional<std::uint64_t>(kRetrySeconds) : std::nullopt;
    return renewal_sleep_seconds(**outcome, now);
}

asio::awaitable<Result<std::optional<std::int64_t>>> renew_session_once(KeeperState& state) {
    store_pending(state);
    auto client = co_await connect_management(state.management_url);
    if (!client) co_return fail(client.error());
    auto server_key = co_await get_server_key(*client);
    if (!server_key) co_return fail(server_key.error());
    auto provider = co_await get_device_authorization_flow(*client, *server_key, state.key_pair);
    if (!provider) co_return fail(provider.error());
    if (provider->token_endpoint().empty()) co_return fail("provider config has no token endpoint");
    std::string scope = oauth::with_offline_access(provider->scope().empty() ? "openid" : provider->scope());
    std::string body = fmt::format("grant_type=refresh_token&refresh_token={}&client_id={}&scope={}",
                                   oauth::form_urlencode(state.refresh_token),
                                   oauth::form_urlencode(provider->client_id()), oauth::form_urlencode(scope));
    if (!provider->audience().empty()) body += "&audience=" + oauth::form_urlencode(provider->audience());
    auto reply = co_await oauth::post_form(provider->token_endpoint(), std::move(body));
    if (!reply) co_return fail(std::move(reply.error()).context("refresh-token request"));
    oauth::TokenResp token = oauth::parse_token_response(reply->body, reply->status);
    if (reply->status != 200) {
        Error e = refresh_failure(reply->status, token.error);
        // A clearing that fails is logged by the write; the dead token left in the file is
        // refused again at the next start, which clears it then.
        if (e.has_kind(oauth::kRefreshRejectedKind))
            replace_refresh_token(state.config_path, state.written, std::nullopt);
        co_return fail(std::move(e));
    }
    auto picked = oauth::pick_token(token, provider->use_id_token());
    if (!picked) co_return fail(picked.error());
    if (picked->refresh_token && *picked->refresh_token != state.refresh_token) {
        // Stored before the extension, so a rotated token survives a failing call.
        state.refresh_token = *picked->refresh_token;
        state.pending = true;
        store_pending(state);
    }
    auto expiry = co_await extend_auth_session(*client, *server_key, state.key_pair, picked->token, state.hostname);
    co_return expiry;
}

asio::awaitable<void> run_session_keeper(std::string management_url, KeyPair key_pair, std::string hostname,
                                         std::string config_path, std::string refresh_token) {
    KeeperState state{std::move(management_url), key_pair, std::move(hostname), std::move(config_path),
                      std::move(refresh_token)};
    for (;;) {
        auto expiry = co_await renew_session_once(state);
        const std::int64_t now = unix_now();
        const std::optional<std::uint64_t> pause = next_cycle_in(expiry, state.pending, now);
        if (!expiry) {
            if (!pause) {
                log::warn(kTarget,
                          "sso: refresh token permanently rejected — clearing it and stopping the session keeper "
                          "(run `login` to renew)",
                          {{"error", expiry.error().chain_text()}});
                co_return;
            }
            log::warn(kTarget, "sso: session renewal failed; retrying in 15m (re-run `login` if this persists)",
                      {{"error", expiry.error().chain_text()}});
        } else if (!*expiry) {
            if (!pause) {
                log::info(kTarget, "sso: session expiry disabled — session keeper stopping");
                co_return;
            }
            log::warn(kTarget, "sso: session expiry disabled, but the rotated refresh token is not stored yet; "
                               "retrying in 15m");
        } else {
            std::uint64_t remaining = **expiry > now ? static_cast<std::uint64_t>(**expiry - now) : 0;
            log::debug(kTarget, "sso: session extended; next renewal scheduled",
                       {{"deadline", fmt::format("{}", **expiry)},
                        {"remaining", fmt::format("{}", remaining)},
                        {"sleep", fmt::format("{}", *pause)}});
        }
        co_await sleep_seconds(*pause);
    }
}

}  // namespace sivex::mgmt
