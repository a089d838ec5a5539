// The login's redirect listener: the query reader, the decision per request, the pages, and the
// listener itself against real loopback clients.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "sivex/core/utf8.hpp"
#include "sivex/mgmt/redirect.hpp"
#include "sivex/mgmt/sso.hpp"
#include "sivex/probe/listener_client.hpp"
#include "sivex/probe/tcp_queues.hpp"

namespace sivex::mgmt {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

TEST(RedirectParams, QueryReading) {
    struct Case {
        const char* request;
        RedirectParams want;
    };
    const Case cases[] = {
        {"GET /cb?code=a%2Fb+c&state=S HTTP/1.1\r\nHost: x\r\n\r\n", {{"code", "a/b c"}, {"state", "S"}}},
        {"GET /cb?code=a%2Fb+c&state=S&code=x HTTP/1.1\r\n", {{"code", "x"}, {"state", "S"}}},
        {"GET /cb?code HTTP/1.1\r\n", {}},
        {"GET /cb?v=100%&w=%4 HTTP/1.1\r\n", {{"v", "100%"}, {"w", "%4"}}},
        {"GET /cb?a%20b=1&=e&x=%ff HTTP/1.1\r\n", {{"a%20b", "1"}, {"", "e"}, {"x", "\xEF\xBF\xBD"}}},
        {"GET /cb?code=1?state=2&x=3 HTTP/1.1\r\n", {{"code", "1"}}},
        {"GET /favicon.ico HTTP/1.1\r\n", {}},
        {"GET", {}},
        {"", {}},
        {"\xff\xfe /cb?code=C&state=S", {{"code", "C"}, {"state", "S"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(redirect_params(c.request), c.want) << c.request;
}

// Mutated requests from outside: the reader never fails, and what it yields is well-formed text
// (the page and the errors may carry it).
TEST(RedirectParams, RandomRequests) {
    std::mt19937_64 rng(std::random_device{}());
    const std::string seed = "GET /cb?code=a%2Fb+c&state=S1&error=x%C3%A9 HTTP/1.1\r\nHost: localhost\r\n\r\n";
    const char tokens[] = "?&=%+ \r\n\t0aF\xff\xc3\x80";
    for (int i = 0; i < 20000; ++i) {
        std::string req = seed;
        for (int r = 1 + static_cast<int>(rng() % 6); r > 0; --r) {
            const std::size_t pos = rng() % (req.size() + 1);
            switch (rng() % 3) {
                case 0: req.erase(pos, rng() % 4); break;
                case 1: req.insert(pos, 1, tokens[rng() % (sizeof tokens - 1)]); break;
                default: if (pos < req.size()) req[pos] = static_cast<char>(rng() & 0xff);
            }
        }
        const RedirectParams params = redirect_params(req);
        for (const auto& [name, value] : params) {
            ASSERT_TRUE(valid_utf8(name)) << req;
            ASSERT_TRUE(valid_utf8(value)) << req;
        }
        const RedirectStep step = decide_redirect(params, "S1");
        ASSERT_TRUE(valid_utf8(step.value)) << req;
    }
}

TEST(RedirectDecision, EachKindOfRequest) {
    using Next = RedirectStep::Next;
    struct Case {
        RedirectParams params;
        PageKind page;
        std::string_view subtext;
        Next next;
        std::string value;
    };
    const std::string mismatch = "state mismatch on redirect (possible CSRF) — login aborted";
    const Case cases[] = {
        {{}, PageKind::Waiting, {}, Next::Wait, ""},
        {{{"code", "C"}}, PageKind::Waiting, {}, Next::Wait, ""},
        {{{"state", "S1"}}, PageKind::Waiting, {}, Next::Wait, ""},
        {{{"code", "C"}, {"state", "S1"}}, PageKind::Success, {}, Next::Code, "C"},
        {{{"code", "C"}, {"state", "S2"}}, PageKind::Failure, kStateSubtext, Next::Fail, mismatch},
        {{{"code", "C"}, {"state", "S1 "}}, PageKind::Failure, kStateSubtext, Next::Fail, mismatch},
        {{{"error", "access_denied"}}, PageKind::Failure, kDeniedSubtext, Next::Fail,
         "authorization denied: access_denied"},
        {{{"error", "x"}, {"code", "C"}, {"state", "S1"}}, PageKind::Failure, kDeniedSubtext, Next::Fail,
         "authorization denied: x"},
        // Anyone can point a browser at the listener: an error with a foreign state cancels nothing.
        {{{"error", "access_denied"}, {"state", "S2"}}, PageKind::Failure, kStateSubtext, Next::Wait, ""},
    };
    for (const Case& c : cases) {
        RedirectStep step = decide_redirect(c.params, "S1");
        EXPECT_EQ(step.page, c.page) << c.value;
        EXPECT_EQ(step.subtext, c.subtext) << c.value;
        EXPECT_EQ(step.next, c.next) << c.value;
        EXPECT_EQ(step.value, c.value);
    }
}

TEST(RedirectPage, RepliesCarryTheirExactLength) {
    struct Case {
        PageKind kind;
        std::string_view subtext;
        std::vector<std::string_view> holds;
        std::string_view lacks;
    };
    const Case cases[] = {
        {PageKind::Success, {}, {"<h1>Giriş başarılı</h1>", "<p>Sivex VPN bağlandı.</p>", "#22d3e6",
                                 "<div class=\"hint\">Bu pencereyi kapatabilirsiniz.</div>", "M20 32 L28 40 L44 24"},
         "#ef6a6a"},
        {PageKind::Failure, kStateSubtext, {"<h1>Giriş başarısız</h1>", "<p>Güvenlik doğrulaması başarısız.</p>",
                                            "#ef6a6a", "Bu pencereyi kapatabilirsiniz.", "M24 24 L40 40 M40 24 L24 40"},
         "#22d3e6"},
        {PageKind::Failure, kDeniedSubtext, {"<p>Kimlik doğrulama reddedildi.</p>"}, "Giriş başarılı"},
        {PageKind::Waiting, {}, {"<h1>Giriş bekleniyor</h1>", "<p>Tarayıcıda oturum açın.</p>", "r=\"4\""},
         "class=\"hint\""},
    };
    for (const Case& c : cases) {
        const std::string reply = result_reply(c.kind, c.subtext);
        const std::size_t split = reply.find("\r\n\r\n");
        ASSERT_NE(split, std::string::npos);
        const std::string page = reply.substr(split + 4);
        EXPECT_EQ(reply.substr(0, split + 4),
                  "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                      std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(page, result_page(c.kind, c.subtext));
        EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\n<html lang=\"tr\">")) << page.substr(0, 40);
        EXPECT_NE(page.find("<title>Sivex VPN</title>"), std::string::npos);
        for (std::string_view text : c.holds) EXPECT_NE(page.find(text), std::string::npos) << text;
        EXPECT_EQ(page.find(c.lacks), std::string::npos) << c.lacks;
        EXPECT_EQ(page.find("__"), std::string::npos) << "a placeholder left over";
    }
}

// A listener on a free loopback port and what `wait_for_redirect` returned.
struct Served {
    asio::io_context io;
    tcp::acceptor listener{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
    std::optional<Result<std::string>> outcome;

    void start(std::string state, std::chrono::steady_clock::duration wait, std::chrono::steady_clock::duration read) {
        asio::co_spawn(io, wait_for_redirect(listener, std::move(state), std::chrono::steady_clock::now() + wait, read),
                       [this](std::exception_ptr e, Result<std::string> r) {
                           ASSERT_FALSE(e);
                           outcome = std::move(r);
                       });
    }
    tcp::endpoint at() const { return listener.local_endpoint(); }
};

// Sends `request` on a new connection and returns the whole reply once the listener closes it.
std::string exchange(asio::io_context& io, tcp::endpoint at, std::string request) {
    tcp::socket s(io);
    s.connect(at);
    asio::write(s, asio::buffer(request));
    std::string reply;
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(reply), ec);
    return reply;
}

TEST(RedirectListener, RequestsUntilTheCode) {
    Served srv;
    srv.start("S1", 10s, 5s);
    std::thread browser([&] {
        asio::io_context io;
        EXPECT_EQ(exchange(io, srv.at(), "GET /favicon.ico HTTP/1.1\r\n\r\n"), result_reply(PageKind::Waiting, {}));
        EXPECT_EQ(exchange(io, srv.at(), "GET /cb?error=access_denied&state=WRONG HTTP/1.1\r\n\r\n"),
                  result_reply(PageKind::Failure, kStateSubtext));
        EXPECT_EQ(exchange(io, srv.at(), "GET /cb?code=c%2F1&state=S1 HTTP/1.1\r\n\r\n"),
                  result_reply(PageKind::Success, {}));
    });
    srv.io.run_for(15s);
    browser.join();
    ASSERT_TRUE(srv.outcome);
    ASSERT_TRUE(*srv.outcome) << srv.outcome->error().chain_text();
    EXPECT_EQ(**srv.outcome, "c/1");
}

TEST(RedirectListener, EndingsCarryTheWaitContext) {
    struct Case {
        const char* request;  // nullptr: nobody connects
        std::string chain;
        std::string page;
    };
    const Case cases[] = {
        {nullptr, "waiting for the browser login redirect: login timed out — the browser sign-in wasn't completed in time",
         ""},
        {"GET /cb?error=access_denied&state=S1 HTTP/1.1\r\n\r\n",
         "waiting for the browser login redirect: authorization denied: access_denied",
         result_reply(PageKind::Failure, kDeniedSubtext)},
        {"GET /cb?code=C&state=S0 HTTP/1.1\r\n\r\n",
         "waiting for the browser login redirect: state mismatch on redirect (possible CSRF) — login aborted",
         result_reply(PageKind::Failure, kStateSubtext)},
    };
    for (const Case& c : cases) {
        Served srv;
        srv.start("S1", c.request ? 10s : 300ms, 5s);
        std::string page;
        std::thread browser([&] {
            if (!c.request) return;
            asio::io_context io;
            page = exchange(io, srv.at(), c.request);
        });
        srv.io.run_for(15s);
        browser.join();
        ASSERT_TRUE(srv.outcome) << c.chain;
        ASSERT_FALSE(*srv.outcome) << c.chain;
        EXPECT_EQ(srv.outcome->error().chain_text(), c.chain);
        EXPECT_EQ(page, c.page);
    }
}

// The deadline ends the wait though a connection is waiting to be accepted: a ready accept wins
// every race against an expired timer, so a client that keeps connecting would otherwise keep the
// wait going for as long as it likes. Past the deadline nothing is accepted, and nothing answered.
TEST(RedirectListener, NothingIsAcceptedPastTheDeadline) {
    Served srv;
    tcp::socket late(srv.io);
    late.connect(srv.at());
    asio::write(late, asio::buffer(std::string_view("GET /cb?code=C&state=S1 HTTP/1.1\r\n\r\n")));
    srv.start("S1", 0s, 5s);
    srv.io.run_for(5s);
    ASSERT_TRUE(srv.outcome);
    ASSERT_FALSE(*srv.outcome) << **srv.outcome;
    EXPECT_EQ(srv.outcome->error().chain_text(),
              "waiting for the browser login redirect: login timed out — the browser sign-in wasn't completed in time");
    char c;
    EXPECT_EQ(::recv(late.native_handle(), &c, 1, MSG_DONTWAIT), -1) << "the late client was answered";
}

TEST(RedirectListener, SilentConnectionDoesNotHoldIt) {
    Served srv;
    // Were the silent client held until the deadline, the wait would end in the time-out.
    srv.start("S1", 8s, 200ms);
    std::string silent_got, good_got;
    std::thread clients([&] {
        asio::io_context io;
        tcp::socket silent(io);
        silent.connect(srv.at());
        std::this_thread::sleep_for(600ms);  // past the silent one's read bound
        good_got = exchange(io, srv.at(), "GET /cb?code=C&state=S1 HTTP/1.1\r\n\r\n");
        boost::system::error_code ec;
        asio::read(silent, asio::dynamic_buffer(silent_got), ec);
    });
    srv.io.run_for(15s);
    clients.join();
    ASSERT_TRUE(srv.outcome);
    ASSERT_TRUE(*srv.outcome) << srv.outcome->error().chain_text();
    EXPECT_EQ(**srv.outcome, "C");
    EXPECT_EQ(silent_got, result_reply(PageKind::Waiting, {}));
    EXPECT_EQ(good_got, result_reply(PageKind::Success, {}));
}

// Sixteen local clients connect and say nothing, each under the real 10 s bound: the browser's
// redirect after them is still answered at once.
TEST(RedirectListener, SilentConnectionsDoNotDelayTheRedirect) {
    Served srv;
    srv.start("S1", 60s, 10s);
    std::string good_got;
    std::optional<std::chrono::steady_clock::duration> took;
    std::size_t silent_ended = 0;
    std::thread clients([&] {
        asio::io_context io;
        // Asynchronous throughout, so that a listener that never answers ends the test instead of
        // hanging it.
        std::vector<tcp::socket> silent;
        char sink[16][1];
        for (int i = 0; i < 16; ++i) {
            silent.emplace_back(io).connect(srv.at());
            silent.back().async_read_some(asio::buffer(sink[i]), [&](boost::system::error_code ec, std::size_t) {
                if (ec == asio::error::eof || ec == asio::error::connection_reset) ++silent_ended;
            });
        }
        const auto start = std::chrono::steady_clock::now();
        tcp::socket good(io);
        good.connect(srv.at());
        const std::string request = "GET /cb?code=C&state=S1 HTTP/1.1\r\n\r\n";
        asio::write(good, asio::buffer(request));
        asio::async_read(good, asio::dynamic_buffer(good_got), [&](boost::system::error_code, std::size_t) {
            took = std::chrono::steady_clock::now() - start;
        });
        io.run_for(20s);
    });
    srv.io.run_for(25s);
    clients.join();
    ASSERT_TRUE(srv.outcome) << "no outcome";
    ASSERT_TRUE(*srv.outcome) << srv.outcome->error().chain_text();
    EXPECT_EQ(**srv.outcome, "C");
    EXPECT_EQ(good_got, result_reply(PageKind::Success, {}));
    ASSERT_TRUE(took);
    EXPECT_LT(*took, 3s);
    // Those closed to make room and those still open when the wait ended: none is left hanging.
    EXPECT_EQ(silent_ended, 16u);
}

using probe::read_to_end;
using probe::soon;
using probe::state_of;

unsigned long queued(tcp::acceptor& listener) { return probe::accept_queue(listener.native_handle()); }

bool delivered(tcp::socket& s) { return probe::delivered(s.native_handle()); }

// Eight connections take every place and a ninth waits in the listener's queue; only then does
// the oldest one's request arrive. The listener meets the ninth before it has read that request,
// whichever way its tasks are scheduled: the request waits in the socket, unread.
struct FullListener {
    Served srv;
    std::vector<tcp::socket> held;  // oldest first
    tcp::socket ninth{srv.io};

    void fill(std::string_view oldest_request) {
        srv.start("S1", 10s, 10s);
        for (int i = 0; i < 8; ++i) held.emplace_back(srv.io).connect(srv.at());
        ASSERT_TRUE(soon([&] { return queued(srv.listener) == 8; }));
        srv.io.poll();  // accepts the eight; each task waits for its request
        ASSERT_EQ(queued(srv.listener), 0ul);
        ninth.connect(srv.at());
        ASSERT_TRUE(soon([&] { return queued(srv.listener) == 1; }));
        asio::write(held[0], asio::buffer(oldest_request));
        ASSERT_TRUE(soon([&] { return delivered(held[0]); }));
    }
};

TEST(RedirectListener, ArrivedRedirectIsNotEndedForRoom) {
    FullListener full;
    full.fill("GET /cb?code=C&state=S1 HTTP/1.1\r\nHost: localhost\r\n\r\n");
    full.srv.io.run_for(20s);  // returns once the wait and its connections have ended
    ASSERT_TRUE(full.srv.outcome);
    ASSERT_TRUE(*full.srv.outcome) << full.srv.outcome->error().chain_text();
    EXPECT_EQ(**full.srv.outcome, "C");
    EXPECT_EQ(read_to_end(full.held[0]), result_reply(PageKind::Success, {}));
}

TEST(RedirectListener, SilentConnectionGivesWayToTheNinth) {
    FullListener full;
    full.fill("GET /favicon.ico HTTP/1.1\r\n\r\n");
    full.srv.io.poll();
    // The oldest is answered; the oldest silent one made the room; the others are kept.
    EXPECT_EQ(read_to_end(full.held[0]), result_reply(PageKind::Waiting, {}));
    ASSERT_TRUE(soon([&] { return state_of(full.held[1]) != "held"; }));
    EXPECT_EQ(state_of(full.held[1]), "ended");
    for (std::size_t i = 2; i < full.held.size(); ++i) EXPECT_EQ(state_of(full.held[i]), "held") << i;
    // The ninth was let in: its redirect settles the login.
    asio::write(full.ninth, asio::buffer(std::string_view("GET /cb?code=C9&state=S1 HTTP/1.1\r\n\r\n")));
    full.srv.io.run_for(20s);
    ASSERT_TRUE(full.srv.outcome);
    ASSERT_TRUE(*full.srv.outcome) << full.srv.outcome->error().chain_text();
    EXPECT_EQ(**full.srv.outcome, "C9");
    EXPECT_EQ(read_to_end(full.ninth), result_reply(PageKind::Success, {}));
}

}  // namespace
}  // namespace sivex::mgmt
