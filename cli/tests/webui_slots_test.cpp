// The web UI's listener against real loopback clients: with every place taken, which connection
// gives way to a newcomer, and that half-sent requests (a head or a body) never keep it waiting
// for a read bound; and that a refusal given before the body comes neither waits for it nor
// ends with a reset.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include "sivex/probe/flood.hpp"
#include "sivex/probe/listener_client.hpp"
#include "sivex/probe/tcp_queues.hpp"
#include "sivex/wg/fake_runner.hpp"
#include "webui.hpp"

namespace sivex::webui {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

using probe::read_to_end;
using probe::soon;
using probe::state_of;

void send_all(tcp::socket& s, std::string_view bytes) {
    asio::write(s, asio::buffer(bytes));
    ASSERT_TRUE(soon([&] { return probe::delivered(s.native_handle()); }));
}

// Every place taken by a connection that sent the start of a head, which its task has read; then
// a newcomer waits in the listener's queue, and only after it do the held connections' next bytes
// arrive. The listener meets the newcomer while those bytes wait unread in every socket (epoll
// reports the listener first, as it became ready first). No read bound ends anything here.
struct FullWebUi {
    asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
    std::vector<tcp::socket> held;  // oldest first
    tcp::socket newcomer{io};
    std::shared_ptr<wg::FakeRunner> runner = std::make_shared<wg::FakeRunner>();

    FullWebUi() {
        WebUiState state{"pw", "wt0", std::make_shared<engine::StatusCell>(), runner};
        asio::co_spawn(io, serve_listener(acceptor, std::move(state), 1h), asio::detached);
        io.poll();  // the accept loop waits
    }

    // Empty `next` texts send nothing more.
    void fill(std::string_view oldest_next, std::string_view start = "GET / HTTP/1.1\r\n",
              std::string_view others_next = "Host: 192.168.1.1\r\n") {
        const tcp::endpoint at = acceptor.local_endpoint();
        for (std::size_t i = 0; i < kMaxConnections; ++i) held.emplace_back(io).connect(at);
        ASSERT_TRUE(soon([&] { return probe::accept_queue(acceptor.native_handle()) == kMaxConnections; }));
        io.poll();  // accepts them all; each task waits for its request
        ASSERT_EQ(probe::accept_queue(acceptor.native_handle()), 0ul);
        for (auto& s : held) send_all(s, start);
        io.poll();  // each task reads its start and waits for the rest

        newcomer.connect(at);
        ASSERT_TRUE(soon([&] { return probe::accept_queue(acceptor.native_handle()) == 1; }));
        if (!oldest_next.empty()) send_all(held[0], oldest_next);
        for (std::size_t i = 1; i < held.size() && !others_next.empty(); ++i) send_all(held[i], others_next);
        send_all(newcomer, "GET / HTTP/1.1\r\n\r\n");
    }

    // Runs the listener until the newcomer has its reply; false when it has none after 10 s
    // (it would wait for an hour-long read bound).
    bool newcomer_served() {
        return soon([&] {
            io.poll();
            return state_of(newcomer) != "held";
        });
    }

    // Each held client closes its sending side; true once every one has its reply or its end.
    bool all_closed() {
        for (auto& s : held) s.shutdown(tcp::socket::shutdown_send);
        return soon([&] {
            io.poll();
            return std::ranges::none_of(held, [](auto& s) { return state_of(s) == "held"; });
        });
    }

    std::size_t ended(std::size_t from) {
        std::size_t n = 0;
        for (std::size_t i = from; i < held.size(); ++i) n += state_of(held[i]) == "ended";
        return n;
    }
};

TEST(WebUiSlots, HalfSentRequestsGiveWayWithoutAReadBound) {
    FullWebUi full;
    full.fill("Host: 192.168.1.1\r\n");
    ASSERT_TRUE(full.newcomer_served());
    EXPECT_EQ(read_to_end(full.newcomer), unauthorized_reply());
    // One half-sent request made the room; the others are still being read.
    EXPECT_EQ(full.ended(0), 1u);
    for (auto& s : full.held) EXPECT_NE(state_of(s), "replied");
}

TEST(WebUiSlots, AWholeRequestStillUnreadIsAnswered) {
    FullWebUi full;
    full.fill("\r\n");  // the oldest's head is whole
    ASSERT_TRUE(full.newcomer_served());
    EXPECT_EQ(read_to_end(full.newcomer), unauthorized_reply());
    EXPECT_EQ(read_to_end(full.held[0]), unauthorized_reply());
    // Room came from a half-sent one, or from the oldest's task ending first.
    EXPECT_LE(full.ended(1), 1u);
}

// A settings POST with the password ("OnB3" is ":pw") and a 16-byte body, of which the first
// nine bytes come with the head.
constexpr std::string_view kPostStart =
    "POST /api/config HTTP/1.1\r\nHost: 192.168.1.1\r\nAuthorization: Basic OnB3\r\n"
    "Content-Length: 16\r\n\r\nhostname=";

// A head without its body is as half-sent as a head without its end: unread bytes spare it until
// its task has read them, then it gives way. A whole body still unread spares it for good. A body
// that never became whole changes no setting, whether its connection gave way for room or its
// client closed: the form as far as it came ("hostname=r1") is not the form that was sent.
TEST(WebUiSlots, AHeadWaitingForItsBodyIsHalfSent) {
    const struct {
        const char* name;
        std::string_view oldest_next;
        std::string oldest_gets;  // empty: no reply
        std::size_t min_ended, max_ended;
        std::vector<std::vector<std::string>> calls;
    } cases[] = {
        {"every body half-sent", "r1", "", 1, 1, {}},
        // Room came from a half-sent one, or from the oldest's task ending first.
        {"the oldest's body whole", "r1&x=12", reply("200 OK", "application/json", R"({"ok":true})"), 0, 1,
         {{"uci", "set", "sivex.main.hostname=r1"},
          {"uci", "commit", "sivex"},
          {"sh", "-c", "sleep 1; /etc/init.d/sivex reload"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FullWebUi full;
        full.fill(c.oldest_next, kPostStart, "r1");
        ASSERT_TRUE(full.newcomer_served());
        EXPECT_EQ(read_to_end(full.newcomer), unauthorized_reply());
        if (c.oldest_gets.empty()) EXPECT_NE(state_of(full.held[0]), "replied");
        else EXPECT_EQ(read_to_end(full.held[0]), c.oldest_gets);
        const std::size_t ended = full.ended(c.oldest_gets.empty() ? 0 : 1);
        EXPECT_GE(ended, c.min_ended);
        EXPECT_LE(ended, c.max_ended);
        for (std::size_t i = 1; i < full.held.size(); ++i) EXPECT_NE(state_of(full.held[i]), "replied") << i;
        ASSERT_TRUE(full.all_closed());
        EXPECT_EQ(full.runner->argvs(), c.calls);
    }
}

// Without the password the body is not waited for: each gets its refusal at once, and the slot
// it keeps while the body may still come is no whole request.
TEST(WebUiSlots, ARefusalDoesNotWaitForTheBody) {
    FullWebUi full;
    full.fill("", "POST /api/config HTTP/1.1\r\nHost: 192.168.1.1\r\nContent-Length: 10\r\n\r\n", "");
    ASSERT_TRUE(full.newcomer_served());
    EXPECT_EQ(read_to_end(full.newcomer), unauthorized_reply());
    for (auto& s : full.held) EXPECT_EQ(read_to_end(s), unauthorized_reply());
}

// The error a reset left on a socket; 0 when none came.
int reset_error(tcp::socket& s) {
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(s.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len);
    return err;
}

// A body that follows a refusal is read and dropped before the close: closed over unread bytes
// (or before they came), the server's end would answer them with a reset, which on a slower
// link can overtake the refusal and destroy it before the client has read it. That holds for a
// body whose length the server cannot know as much as for one without the password.
TEST(WebUiSlots, ARefusalBeforeItsBodyEndsWithoutAReset) {
    const struct {
        const char* name;
        std::string head, rest;
        std::string refusal;
    } cases[] = {
        {"no password", "POST /api/config HTTP/1.1\r\nContent-Length: 10\r\n\r\nhost", "name=r", unauthorized_reply()},
        {"chunked", "POST /api/config HTTP/1.1\r\nAuthorization: Basic OnB3\r\nTransfer-Encoding: chunked\r\n\r\n",
         "b\r\nhostname=r1\r\n0\r\n\r\n", reply("411 Length Required", "text/plain", "length required")},
        {"a length that is no number",
         "POST /api/config HTTP/1.1\r\nAuthorization: Basic OnB3\r\nContent-Length: 1 1\r\n\r\nhost", "name=r1",
         reply("400 Bad Request", "text/plain", "invalid content length")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
        tcp::socket client(io);
        client.connect(acceptor.local_endpoint());
        bool ended = false;
        auto runner = std::make_shared<wg::FakeRunner>();
        WebUiState state{"pw", "wt0", std::make_shared<engine::StatusCell>(), runner};
        asio::co_spawn(io, handle_web_conn(acceptor.accept(), std::move(state)),
                       [&](std::exception_ptr) { ended = true; });

        send_all(client, c.head);
        // The refusal goes out though the rest of the body has not come.
        ASSERT_TRUE(soon([&] {
            io.poll();
            return state_of(client) != "held";
        }));
        EXPECT_EQ(read_to_end(client), c.refusal);
        asio::write(client, asio::buffer(c.rest));
        client.shutdown(tcp::socket::shutdown_send);
        // Taken in by the server's end, or answered with a reset.
        ASSERT_TRUE(soon([&] {
            const auto q = probe::tcp_queues(client.native_handle());
            return !q || q->tx == 0;
        }));
        ASSERT_TRUE(soon([&] {
            io.poll();
            return ended;
        }));
        EXPECT_EQ(reset_error(client), 0);
        EXPECT_TRUE(runner->argvs().empty());
    }
}

// Without a password a client outside the LAN (here: loopback counted as the overlay) is refused
// at accept. Its request has most often arrived by then, unread: the refusal, like every other
// reply, is followed by the sending side's shutdown and the reading of what the client sends, so
// the close does not answer unread bytes with a reset that can destroy the refusal unread.
TEST(WebUiSlots, ARefusalAtAcceptEndsWithoutAReset) {
    const struct {
        const char* name;
        std::string request;
    } cases[] = {
        {"a whole GET", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
        {"a head without its end", "GET / HTTP/1.1\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
        auto runner = std::make_shared<wg::FakeRunner>();
        WebUiState state{std::nullopt, "lo", std::make_shared<engine::StatusCell>(), runner};
        asio::co_spawn(io, serve_listener(acceptor, std::move(state), 1h), asio::detached);
        io.poll();  // the accept loop waits
        tcp::socket client(io);
        client.connect(acceptor.local_endpoint());
        ASSERT_TRUE(soon([&] { return probe::accept_queue(acceptor.native_handle()) == 1; }));
        send_all(client, c.request);  // waits in the socket the listener has yet to accept
        ASSERT_TRUE(soon([&] {
            io.poll();
            return state_of(client) != "held";
        }));
        std::string got;
        boost::system::error_code ec;
        asio::read(client, asio::dynamic_buffer(got), ec);
        EXPECT_EQ(got, reply("403 Forbidden", "text/plain", "forbidden"));
        EXPECT_EQ(ec, asio::error::eof) << "the refusal ended with " << ec.message();
        // Taken in by the server's end, or answered with a reset.
        ASSERT_TRUE(soon([&] {
            io.poll();
            const auto q = probe::tcp_queues(client.native_handle());
            return !q || q->tx == 0;
        }));
        EXPECT_EQ(reset_error(client), 0) << "the server's close answered the request with a reset";
        EXPECT_TRUE(runner->argvs().empty());
    }
}

// A body the server ended short stays no request when its rest comes later: the connection that
// gave way for room gets the rest of its form after its end, and no setting changes.
TEST(WebUiSlots, ABodyEndedForRoomChangesNothingWhenItsRestComes) {
    FullWebUi full;
    full.fill("r1", kPostStart, "r1");  // every body 11 of its 16 bytes
    ASSERT_TRUE(full.newcomer_served());
    const auto gone = std::ranges::find_if(full.held, [](auto& s) { return state_of(s) == "ended"; });
    ASSERT_NE(gone, full.held.end());
    boost::system::error_code ignored;
    asio::write(*gone, asio::buffer(std::string_view("&x=12")), ignored);  // now 16 bytes
    // The others close their sending side with their bodies short; each ends.
    for (auto& s : full.held) s.shutdown(tcp::socket::shutdown_send, ignored);
    ASSERT_TRUE(soon([&] {
        full.io.poll();
        return std::ranges::none_of(full.held, [](auto& s) { return state_of(s) == "held"; });
    }));
    EXPECT_TRUE(full.runner->argvs().empty());
}

// Past the read bound a body still half-sent is given up: no route runs, and the client is told
// its request timed out (the 400 for a body cut short is for a client that closed).
TEST(WebUiSlots, ABodyCutByTheReadBoundChangesNothing) {
    asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
    auto runner = std::make_shared<wg::FakeRunner>();
    WebUiState state{"pw", "wt0", std::make_shared<engine::StatusCell>(), runner};
    asio::co_spawn(io, serve_listener(acceptor, std::move(state), 50ms), asio::detached);
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    send_all(client, kPostStart);
    ASSERT_TRUE(soon([&] {
        io.poll();
        return state_of(client) != "held";
    }));
    EXPECT_EQ(read_to_end(client), reply("408 Request Timeout", "text/plain", "request timed out"));
    EXPECT_TRUE(runner->argvs().empty());
}

// A read bound that has passed ends the read though bytes are waiting: the reactor hands out a
// ready socket before an expired timer, so a bound that is only raced never ends a client that
// keeps the socket readable. Here the head's end comes after the bound, and is not read: the
// request was not whole at the bound, and is answered so.
TEST(WebUiSlots, APassedReadBoundEndsTheReadThoughBytesWait) {
    asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
    auto runner = std::make_shared<wg::FakeRunner>();
    WebUiState state{"pw", "wt0", std::make_shared<engine::StatusCell>(), runner};
    asio::co_spawn(io, serve_listener(acceptor, std::move(state), 20ms), asio::detached);
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    send_all(client, "GET / HTTP/1.1\r\n");
    io.poll();
    std::this_thread::sleep_for(60ms);  // past the bound, the server not run meanwhile
    send_all(client, "Host: 192.168.1.1\r\n\r\n");
    ASSERT_TRUE(soon([&] {
        io.poll();
        return state_of(client) != "held";
    }));
    boost::system::error_code ec;
    std::string got;
    asio::read(client, asio::dynamic_buffer(got), ec);
    EXPECT_EQ(got, reply("408 Request Timeout", "text/plain", "request timed out"));
}

// Every place is held by a client that, answered, keeps sending faster than the server reads:
// none of them has anything more to say, and a newcomer takes a place at once.
TEST(WebUiSlots, ClientsSendingAfterTheirRepliesDoNotHoldThePlaces) {
    FullWebUi full;
    const tcp::endpoint at = full.acceptor.local_endpoint();
    std::vector<int> fds;
    for (std::size_t i = 0; i < kMaxConnections; ++i) {
        auto& s = full.held.emplace_back(full.io);
        s.connect(at);
        fds.push_back(s.native_handle());
        send_all(s, "GET / HTTP/1.1\r\nHost: 192.168.1.1\r\n\r\n");
    }
    ASSERT_TRUE(soon([&] {
        probe::poll_some(full.io);
        return std::ranges::none_of(full.held, [](auto& s) { return state_of(s) == "held"; });
    }));
    for (auto& s : full.held) ASSERT_EQ(read_to_end(s), unauthorized_reply());

    probe::Flood flood(fds);
    // Every server socket's receive queue full: the clients' own queues grow.
    ASSERT_TRUE(soon([&] {
        return std::ranges::all_of(full.held, [](auto& s) {
            const auto q = probe::tcp_queues(s.native_handle());
            return q && q->tx > 0;
        });
    }));
    full.newcomer.connect(at);
    send_all(full.newcomer, "GET / HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(soon([&] {
        probe::poll_some(full.io);
        return state_of(full.newcomer) != "held";
    }));
    EXPECT_EQ(read_to_end(full.newcomer), unauthorized_reply());
}

// Fifteen answered connections linger while the oldest place holds a settings form still
// arriving: a newcomer takes an answered one's place, and the form, once whole, is applied.
TEST(WebUiSlots, AFormStillArrivingOutlastsAnsweredConnections) {
    FullWebUi full;
    const tcp::endpoint at = full.acceptor.local_endpoint();
    for (std::size_t i = 0; i < kMaxConnections; ++i) full.held.emplace_back(full.io).connect(at);
    ASSERT_TRUE(soon([&] { return probe::accept_queue(full.acceptor.native_handle()) == kMaxConnections; }));
    full.io.poll();  // accepts them all, oldest first
    send_all(full.held[0], kPostStart);
    for (std::size_t i = 1; i < full.held.size(); ++i)
        send_all(full.held[i], "GET / HTTP/1.1\r\nHost: 192.168.1.1\r\n\r\n");
    ASSERT_TRUE(soon([&] {
        full.io.poll();
        return std::all_of(full.held.begin() + 1, full.held.end(), [](auto& s) { return state_of(s) != "held"; });
    }));
    full.io.poll();

    full.newcomer.connect(at);
    send_all(full.newcomer, "GET / HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(full.newcomer_served());
    EXPECT_EQ(read_to_end(full.newcomer), unauthorized_reply());
    EXPECT_EQ(state_of(full.held[0]), "held");
    send_all(full.held[0], "r1&x=12");
    ASSERT_TRUE(soon([&] {
        full.io.poll();
        return state_of(full.held[0]) != "held";
    }));
    EXPECT_EQ(read_to_end(full.held[0]), reply("200 OK", "application/json", R"({"ok":true})"));
    EXPECT_EQ(full.runner->argvs(), (std::vector<std::vector<std::string>>{{"uci", "set", "sivex.main.hostname=r1"},
                                                                           {"uci", "commit", "sivex"},
                                                                           {"sh", "-c", "sleep 1; /etc/init.d/sivex reload"}}));
}

}  // namespace
}  // namespace sivex::webui
