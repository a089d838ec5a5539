// The settings routes against a uci that stages as the router's does (every set waits in one
// place per package until a commit or a revert), with one run held: requests that overlap a save.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sivex/wg/fake_runner.hpp"
#include "webui.hpp"

namespace sivex::webui {
namespace {

using Argv = std::vector<std::string>;
using Options = std::map<std::string, std::string>;

bool starts(const Argv& argv, const Argv& prefix) {
    return !prefix.empty() && argv.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), argv.begin());
}

// uci's staging for the one section: reads show what is stored with what is staged over it. The
// first run starting with each of `hold` waits until release() (all that wait resume, in the order
// they came), then fails if `hold_fails`; runs starting
// with `fail` exit 1, and so do the first `failing_reverts` reverts. A run that fails has no
// effect.
class StagingUci final : public wg::Runner {
public:
    explicit StagingUci(asio::any_io_executor ex) : gate_(ex, asio::steady_timer::time_point::max()) {}

    asio::awaitable<wg::RunResult> run(wg::Invocation invocation) override {
        const Argv argv = invocation.argv();
        if (auto h = std::ranges::find_if(hold, [&](const Argv& p) { return starts(argv, p); }); h != hold.end()) {
            hold.erase(h);  // once
            held = true;
            co_await gate_.async_wait(asio::as_tuple(asio::use_awaitable));
            if (hold_fails) co_return wg::FakeRunner::exit(1, "uci: I/O error\n");
        }
        for (const Argv& f : fail)
            if (starts(argv, f)) co_return wg::FakeRunner::exit(1, "uci: I/O error\n");
        if (argv == Argv{"uci", "revert", "sivex"} && failing_reverts > 0 && failing_reverts--)
            co_return wg::FakeRunner::exit(1, "uci: Permission denied\n");
        if (argv.size() < 2 || argv[0] != "uci") co_return wg::FakeRunner::ok();
        if (argv[1] == "set") {
            const std::string pair = argv[2].substr(std::string_view("sivex.main.").size());
            staged[pair.substr(0, pair.find('='))] = pair.substr(pair.find('=') + 1);
        } else if (argv[1] == "commit") {
            for (auto& [k, v] : staged) stored[k] = v;
            staged.clear();
        } else if (argv[1] == "revert") {
            staged.clear();
        } else if (argv[1] == "show") {
            Options seen = stored;
            for (auto& [k, v] : staged) seen[k] = v;
            std::string out = "sivex.main=sivex\n";
            for (auto& [k, v] : seen) out += "sivex.main." + k + "='" + v + "'\n";
            co_return wg::FakeRunner::ok(out);
        }
        co_return wg::FakeRunner::ok();
    }

    void release() { gate_.cancel(); }

    std::vector<Argv> hold;
    bool hold_fails = false;
    std::vector<Argv> fail;
    int failing_reverts = 0;
    bool held = false;
    Options stored, staged;

private:
    asio::steady_timer gate_;
};

WebRequest request(const char* method, const char* body) {
    WebRequest r;
    r.method = method;
    r.path = "/api/config";
    r.body = body;
    return r;
}

std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

const Argv kCommit = {"uci", "commit", "sivex"};

// Proves: while one request waits on uci, another that would meet its staged values is turned
// away rather than run: no save beside a save or a reading, no reading beside a save. Run beside
// it, a second save's failure dropped the first one's staged values, which then answered "saved"
// over a commit of nothing; a second save's commit stored the first one's values, which then
// answered "failed"; and a reading showed staged values as stored that a failed commit then
// dropped. Once the first request is over, the next save runs.
TEST(WebUiSaves, ARequestForTheSettingsDuringASaveIsTurnedAway) {
    const Argv set_b = {"uci", "set", "sivex.main.hostname=b"};
    const Argv show = {"uci", "show"};
    const struct {
        const char* name;
        const char* first_method;  // held at its run of `hold`
        const char* first_body;
        std::vector<Argv> hold;
        bool hold_fails;
        std::vector<Argv> fail;
        const char* method;  // of the request sent while the first waits
        const char* body;
        const char* first_status, *second_status;
        Options stored;  // once both are over
    } cases[] = {
        {"a save that fails beside one that succeeds", "POST", "hostname=a", {kCommit}, false, {set_b}, "POST",
         "log_level=debug&hostname=b", "HTTP/1.1 200 OK", "HTTP/1.1 503 Service Unavailable", {{"hostname", "a"}}},
        {"a save that succeeds beside one that fails", "POST", "hostname=a", {kCommit}, true, {}, "POST",
         "log_level=debug", "HTTP/1.1 500 Internal Server Error", "HTTP/1.1 503 Service Unavailable", {}},
        {"a reading beside a save that fails", "POST", "hostname=a", {kCommit}, true, {}, "GET", "",
         "HTTP/1.1 500 Internal Server Error", "HTTP/1.1 503 Service Unavailable", {}},
        // The reading's uci reads the section once the save has staged its value, and the save's
        // commit fails after that.
        {"a save that fails beside a reading", "GET", "", {show, kCommit}, false, {kCommit}, "POST", "hostname=a",
         "HTTP/1.1 200 OK", "HTTP/1.1 503 Service Unavailable", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto uci = std::make_shared<StagingUci>(io.get_executor());
        uci->hold = c.hold;
        uci->hold_fails = c.hold_fails;
        uci->fail = c.fail;
        const WebUiState state{std::nullopt, "wt0", std::make_shared<engine::StatusCell>(), uci};
        std::string first, second;
        asio::co_spawn(io, route(request(c.first_method, c.first_body), state),
                       [&](std::exception_ptr, std::string r) { first = std::move(r); });
        io.poll();
        ASSERT_TRUE(uci->held);
        asio::co_spawn(io, route(request(c.method, c.body), state),
                       [&](std::exception_ptr, std::string r) { second = std::move(r); });
        io.poll();
        EXPECT_EQ(status_line(second), c.second_status);
        uci->release();
        io.poll();
        EXPECT_EQ(status_line(first), c.first_status);
        EXPECT_EQ(first.find("\"hostname\":\"a\""), std::string::npos) << "a value never stored was shown";
        EXPECT_EQ(uci->stored, c.stored);
        EXPECT_TRUE(uci->staged.empty());

        uci->fail.clear();
        uci->hold.clear();
        std::string next;
        io.restart();
        asio::co_spawn(io, route(request("POST", "hostname=c"), state),
                       [&](std::exception_ptr, std::string r) { next = std::move(r); });
        io.poll();
        EXPECT_EQ(status_line(next), "HTTP/1.1 200 OK");
        EXPECT_EQ(uci->stored.at("hostname"), "c");
    }
}

// Runs one request to its reply.
std::string answer(asio::io_context& io, const WebUiState& state, const char* method, const char* body) {
    std::string out;
    io.restart();
    asio::co_spawn(io, route(request(method, body), state), [&](std::exception_ptr, std::string r) { out = std::move(r); });
    io.poll();
    return out;
}

// Proves: what a failed save staged and could not drop is dropped before the next request reads or
// writes the settings. Left there, the next reading showed it as stored, and the next save's commit
// stored it unasked; when it still cannot be dropped, the request is a 503 saying so.
TEST(WebUiSaves, WhatAFailedSaveCouldNotDropIsDroppedFirst) {
    const struct {
        const char* name;
        int failing_reverts;  // the failed save's own included
        const char* method;
        const char* body;
        const char* status;
        const char* shown;  // a text the reply holds
        Options stored;
    } cases[] = {
        {"a reading", 1, "GET", "", "HTTP/1.1 200 OK", "\"hostname\":\"\"", {}},
        {"a save", 1, "POST", "log_level=debug", "HTTP/1.1 200 OK", "{\"ok\":true}", {{"log_level", "debug"}}},
        {"a reading while the revert still fails", 2, "GET", "", "HTTP/1.1 503 Service Unavailable",
         "uci revert sivex failed (exit status: 1): uci: Permission denied", {}},
        {"a save while the revert still fails", 2, "POST", "log_level=debug", "HTTP/1.1 503 Service Unavailable",
         "uci revert sivex failed (exit status: 1): uci: Permission denied", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto uci = std::make_shared<StagingUci>(io.get_executor());
        uci->fail = {kCommit};
        uci->failing_reverts = c.failing_reverts;
        const WebUiState state{std::nullopt, "wt0", std::make_shared<engine::StatusCell>(), uci};
        const std::string failed = answer(io, state, "POST", "hostname=a");
        EXPECT_EQ(status_line(failed), "HTTP/1.1 500 Internal Server Error");
        ASSERT_EQ(uci->staged, (Options{{"hostname", "a"}}));
        uci->fail.clear();

        const std::string next = answer(io, state, c.method, c.body);
        EXPECT_EQ(status_line(next), c.status);
        EXPECT_NE(next.find(c.shown), std::string::npos) << next;
        EXPECT_EQ(uci->stored, c.stored);
    }
}

}  // namespace
}  // namespace sivex::webui
