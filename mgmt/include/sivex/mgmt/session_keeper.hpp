// The session keeper: while `up` runs, trades the stored refresh token for a fresh provider token
// and extends the management login session with it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "sivex/core/error.hpp"
#include "sivex/core/keys.hpp"
#include "sivex/mgmt/client.hpp"

namespace sivex::mgmt {

// "ExtendAuthSession RPC", "decoding ExtendAuthSessionResponse"; the expiry in Unix seconds.
boost::asio::awaitable<Result<std::optional<std::int64_t>>> extend_auth_session(ManagementClient& client,
                                                                               WgKey server_key, KeyPair own,
                                                                               std::string jwt_token,
                                                                               std::string hostname);

// A fifth of the remaining session, at least 5 minutes and at most 12 hours.
std::uint64_t renewal_sleep_seconds(std::int64_t expires_at, std::int64_t now);

// The refresh grant's non-200 reply: a rejection for good (kind oauth::kRefreshRejectedKind) or a
// failure worth a retry.
Error refresh_failure(std::uint16_t status, const std::optional<std::string>& error);

struct KeeperState {
    std::string management_url;
    KeyPair key_pair;
    std::string hostname;
    std::string config_path;
    std::string refresh_token;  // what the next grant sends
    // The token this process last saw in the file (at start the one `up` read). The file holds
    // something else only when a `login` replaced it meanwhile.
    std::string written = refresh_token;
    bool pending = false;  // `refresh_token` is a rotation the file does not hold yet
};

// After a cycle's outcome: the seconds until the next cycle, or none when the keeper stops (the
// token rejected for good, or a session that does not expire with no rotation left to store).
std::optional<std::uint64_t> next_cycle_in(const Result<std::optional<std::int64_t>>& outcome, bool pending,
                                           std::int64_t now);

// One renewal; `state.refresh_token` follows a rotation. The expiry, or none when the session
// does not expire. A pending rotation is written first, whatever the cycle then does. A rotation
// or a rejection changes the file only while it still holds `written`, so a concurrent `login`
// keeps its fresh token.
boost::asio::awaitable<Result<std::optional<std::int64_t>>> renew_session_once(KeeperState& state);

// The task body; ends only when `next_cycle_in` says so.
boost::asio::awaitable<void> run_session_keeper(std::string management_url, KeyPair key_pair, std::string hostname,
                                                std::string config_path, std::string refresh_token);

}  // namespace sivex::mgmt
