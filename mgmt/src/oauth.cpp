// The OAuth pieces both the login and the session keeper use: form encoding, the scope rule,
// the reply records and the choice of token.
#include <fmt/format.h>

#include "sivex/core/utf8.hpp"
#include "sivex/mgmt/oauth.hpp"

namespace sivex::mgmt::oauth {

Error refresh_rejected(std::string code) {
    return Error(fmt::format("the IdP rejected the refresh token ({}) — a new login is required", safe_text(code)),
                 kRefreshRejectedKind);
}

std::string form_urlencode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~';
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

std::string with_offline_access(std::string_view scope) {
    for (std::string_view word : split_ws(scope))
        if (word == "offline_access") return std::string(scope);
    return fmt::format("{} offline_access", scope);
}

Result<void> read(const json::Value& v, TokenResp& r) {
    return json::read_record(v, "TokenResp", {
        json::optional_field("access_token", r.access_token),
        json::optional_field("id_token", r.id_token),
        json::optional_field("refresh_token", r.refresh_token),
        json::optional_field("error", r.error),
    });
}

Result<void> read(const json::Value& v, DeviceCodeResp& r) {
    return json::read_record(v, "DeviceCodeResp", {
        json::field("device_code", r.device_code),
        json::field("user_code", r.user_code),
        json::optional_field("verification_uri", r.verification_uri),
        json::optional_field("verification_uri_complete", r.verification_uri_complete),
        json::optional_field("interval", r.interval),
        json::optional_field("expires_in", r.expires_in),
    });
}

TokenResp parse_token_response(std::string_view body, std::uint16_t status) {
    auto parsed = json::parse_as<TokenResp>(body);
    if (parsed) return *parsed;
    TokenResp r;
    r.error = fmt::format("non-JSON token response (HTTP {})", status);
    return r;
}

Result<PickedToken> pick_token(const TokenResp& reply, bool use_id_token) {
    const std::optional<std::string>& chosen =
        use_id_token ? reply.id_token : (reply.access_token ? reply.access_token : reply.id_token);
    if (!chosen) return fail("token response had no access/id token");
    // Providers that do not rotate may still send the member, empty or blank: that is no new
    // token, and taking it would replace the good one with a text every later grant is refused for.
    std::optional<std::string> refresh = reply.refresh_token;
    if (refresh && trim_ws(*refresh).empty()) refresh.reset();
    return PickedToken{.token = *chosen, .refresh_token = std::move(refresh)};
}

std::string printable(std::string_view text) { return safe_text(text); }

}  // namespace sivex::mgmt::oauth
