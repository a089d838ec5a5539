// The device flow's decisions on each poll reply and the prompt it prints, without a provider.
#include <gtest/gtest.h>

#include "sivex/mgmt/session_keeper.hpp"
#include "sivex/mgmt/sso.hpp"

namespace sivex::mgmt {
namespace {

TEST(SsoDevice, PollDecisions) {
    struct Case {
        std::uint16_t status;
        const char* body;
        std::optional<PollOutcome> outcome;
        std::uint64_t interval_after;
        const char* error;
    };
    const Case cases[] = {
        {200, R"({"access_token":"A","error":"slow_down"})", PollOutcome::Token, 5, ""},
        {400, R"({"error":"authorization_pending"})", PollOutcome::Again, 5, ""},
        {400, R"({"error":"slow_down"})", PollOutcome::Again, 10, ""},
        {400, R"({"error":"expired_token"})", std::nullopt, 5,
         "the login code expired before you finished — run login again"},
        {403, R"({"error":"access_denied"})", std::nullopt, 5, "login was denied"},
        {400, R"({"error":"Slow_Down"})", std::nullopt, 5, "authorization failed: Slow_Down"},
        {400, "<html>oops</html>", std::nullopt, 5, "authorization failed: non-JSON token response (HTTP 400)"},
        {500, R"({"message":"x"})", std::nullopt, 5, R"(token endpoint returned HTTP 500: {"message":"x"})"},
    };
    for (const Case& c : cases) {
        // Each row starts from 5 s, because decide_poll changes the interval through its reference
        // argument.
        std::uint64_t interval = 5;
        auto reply = oauth::parse_token_response(c.body, c.status);
        // The raw body is passed alongside the parsed reply, since the HTTP 500 row expects the
        // error text to quote that body word for word.
        auto r = decide_poll(c.status, reply, c.body, interval);
        if (c.outcome) {
            // gtest evaluates the streamed message only when the assertion fails, so r.error() is
            // read only when r holds an error.
            ASSERT_TRUE(r) << c.body << ": " << r.error().message();
            EXPECT_EQ(*r, *c.outcome) << c.body;
        } else {
            ASSERT_FALSE(r) << c.body;
            EXPECT_EQ(r.error().message(), c.error);
        }
        // The interval is checked on error rows too. In this table only the exact lowercase
        // "slow_down" at 400 changes it, from 5 to 10. A 200 carrying a token keeps it at 5 even
        // with a slow_down error beside it.
        EXPECT_EQ(interval, c.interval_after) << c.body;
    }
    // Two slow-downs take an interval of 5 s to 15 s.
    std::uint64_t interval = 5;
    // Both calls reuse one parsed reply and an empty body. The body is not needed once the reply
    // parsed as a known error.
    auto slow = oauth::parse_token_response(R"({"error":"slow_down"})", 400);
    ASSERT_TRUE(decide_poll(400, slow, "", interval));
    ASSERT_TRUE(decide_poll(400, slow, "", interval));
    // Each slow-down adds 5 s: 5 to 10, then 10 to 15.
    EXPECT_EQ(interval, 15u);
    // A provider's interval near the top of the range stays there instead of wrapping to a few seconds.
    interval = UINT64_MAX - 2;
    ASSERT_TRUE(decide_poll(400, slow, "", interval));
    EXPECT_EQ(interval, UINT64_MAX);
}

TEST(SsoDevice, PromptShowsProviderControlsEscaped) {
    EXPECT_EQ(login_prompt("https://idp.test/device", "WDJB-MJHT"),
              "\nTo authenticate, open this URL in a browser:\n\n    https://idp.test/device\n\n"
              "and enter the code:  WDJB-MJHT\n\nWaiting for you to complete login in the browser ...\n");
    EXPECT_EQ(login_prompt("https://idp.test/\x1b]0;owned\x07", "AB\rCD"),
              "\nTo authenticate, open this URL in a browser:\n\n    https://idp.test/\\u{1b}]0;owned\\u{7}\n\n"
              "and enter the code:  AB\\rCD\n\nWaiting for you to complete login in the browser ...\n");
}

}  // namespace
}  // namespace sivex::mgmt

namespace sivex::mgmt {
namespace {

// The expectations trace the rule as a fifth of the time left, rounded down, kept between 300 and
// 43200 s. For example, 3600 s left gives 720, 1505 gives 301, and 1504 gives 300 (300.8 rounded
// down). Ten days left would give 172800, which is cut to 43200. An expiry already past or equal
// to now gives 300.
TEST(SessionKeeper, SleepRule) {
    constexpr std::int64_t now = 1'800'000'000;
    struct Case {
        std::int64_t in;
        std::uint64_t sleep;
    };
    for (const Case& c : {Case{1000, 300}, Case{3600, 720}, Case{10 * 86400, 43200}, Case{-50, 300}, Case{0, 300},
                          Case{1504, 300}, Case{1505, 301}})
        EXPECT_EQ(renewal_sleep_seconds(now + c.in, now), c.sleep) << c.in;
}

// Whether the keeper goes on after a cycle, and when. A session that does not expire ends it
// only once no rotated token waits for the file: stopping earlier left a revoked token stored.
TEST(SessionKeeper, NextCycle) {
    constexpr std::int64_t now = 1'800'000'000;
    using Outcome = Result<std::optional<std::int64_t>>;
    struct Case {
        const char* name;
        Outcome outcome;
        bool pending;
        std::optional<std::uint64_t> next;
    };
    const Case cases[] = {
        {"rejected", fail(oauth::refresh_rejected("invalid_grant")), false, std::nullopt},
        {"rejected, pending", fail(oauth::refresh_rejected("invalid_grant")), true, std::nullopt},
        {"failed", fail("refresh token exchange failed: HTTP 500"), false, 900},
        {"failed, pending", fail("refresh token exchange failed: HTTP 500"), true, 900},
        {"no expiry", std::optional<std::int64_t>(), false, std::nullopt},
        {"no expiry, pending", std::optional<std::int64_t>(), true, 900},
        {"expires in an hour", std::optional<std::int64_t>(now + 3600), false, 720},
        {"expires in an hour, pending", std::optional<std::int64_t>(now + 3600), true, 720},
    };
    // A rejected token ends the keeper whether or not a rotated token is pending. A plain failure
    // retries in 900 s. A timed expiry uses the sleep rule either way.
    for (const Case& c : cases) EXPECT_EQ(next_cycle_in(c.outcome, c.pending, now), c.next) << c.name;
}

// The four codes invalid_grant, invalid_request, invalid_client and unauthorized_client mark the
// error as rejected under 400 or 401. Matching is case-sensitive, so "Invalid_grant" is only a
// failure. With no error text, the message names the HTTP status.
TEST(SessionKeeper, RefreshFailures) {
    struct Case {
        std::uint16_t status;
        std::optional<std::string> error;
        bool rejected;
        const char* text;
    };
    const Case cases[] = {
        {400, "invalid_grant", true, "the IdP rejected the refresh token (invalid_grant) — a new login is required"},
        {400, "invalid_request", true, "the IdP rejected the refresh token (invalid_request) — a new login is required"},
        {401, "invalid_client", true, "the IdP rejected the refresh token (invalid_client) — a new login is required"},
        {400, "unauthorized_client", true,
         "the IdP rejected the refresh token (unauthorized_client) — a new login is required"},
        {400, "Invalid_grant", false, "refresh token exchange failed: Invalid_grant"},
        {503, "temporarily_unavailable", false, "refresh token exchange failed: temporarily_unavailable"},
        {401, "non-JSON token response (HTTP 401)", false,
         "refresh token exchange failed: non-JSON token response (HTTP 401)"},
        {500, std::nullopt, false, "refresh token exchange failed: HTTP 500"},
    };
    for (const Case& c : cases) {
        Error e = refresh_failure(c.status, c.error);
        // The rejected kind is what next_cycle_in tells apart from a retryable failure.
        EXPECT_EQ(e.has_kind(oauth::kRefreshRejectedKind), c.rejected) << c.text;
        EXPECT_EQ(e.message(), c.text);
    }
}

}  // namespace
}  // namespace sivex::mgmt
