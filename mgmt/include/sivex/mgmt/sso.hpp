// Single-sign-on registration: sign in with the management service's identity provider by the
// device code, then register this machine's key with the provider's token.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "sivex/core/error.hpp"
#include "sivex/core/keys.hpp"
#include "sivex/mgmt/oauth.hpp"

namespace sivex::mgmt {

// What one device-flow poll reply means; `interval` is raised on "slow_down".
enum class PollOutcome { Token, Again };
Result<PollOutcome> decide_poll(std::uint16_t status, const oauth::TokenResp& reply, std::string_view body,
                                std::uint64_t& interval);

// The prompt, with the provider's texts stripped of control characters.
std::string login_prompt(std::string_view url, std::string_view user_code);

// The whole login; the result is the provider's refresh token, absent when it gave none.
boost::asio::awaitable<Result<std::optional<std::string>>> sso_login(std::string management_url, std::string hostname,
                                                                     KeyPair key_pair);

}  // namespace sivex::mgmt
