// The web UI's listener against real loopback clients: with every place taken, which connection
// gives way to a newcomer, and that half-sent requests (a head or a body) never keep it waiting
// for a read bound; and that a refusal given before the body comes neither waits for it nor
// ends with a reset.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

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

    FullWebUi() {
        WebUiState state{"pw", "wt0", std::make_shared<engine::StatusCell>(), std::make_shared<wg::FakeRunner>()};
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

// A settings POST with the password ("OnB3" is ":pw") and a 10-byte body, of which the first
// two bytes come with the head.
constexpr std::string_view kPostStart =
    "POST /api/config HTTP/1.1\r\nHost: 192.168.1.1\r\nAuthorization: Basic OnB3\r\n"
    "Content-Length: 10\r\n\r\na=";

// A head without its body is as half-sent as a head without its end: unread bytes spare it until
// its task has read them, then it gives way. A whole body still unread spares it for good.
TEST(WebUiSlots, AHeadWaitingForItsBodyIsHalfSent) {
    const struct {
        const char* name;
        std::string_view oldest_next;
        std::string oldest_gets;  // empty: no reply
        std::size_t min_ended, max_ended;
    } cases[] = {
        {"every body half-sent", "b&", "", 1, 1},
        // Room came from a half-sent one, or from the oldest's task ending first.
        {"the oldest's body whole", "b&c=1234", reply("200 OK", "application/json", R"({"ok":true})"), 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FullWebUi full;
        full.fill(c.oldest_next, kPostStart, "b&");
        ASSERT_TRUE(full.newcomer_served());
        EXPECT_EQ(read_to_end(full.newcomer), unauthorized_reply());
        if (c.oldest_gets.empty()) EXPECT_NE(state_of(full.held[0]), "replied");
        else EXPECT_EQ(read_to_end(full.held[0]), c.oldest_gets);
        const std::size_t ended = full.ended(c.oldest_gets.empty() ? 0 : 1);
        EXPECT_GE(ended, c.min_ended);
        EXPECT_LE(ended, c.max_ended);
        for (std::size_t i = 1; i < full.held.size(); ++i) EXPECT_NE(state_of(full.held[i]), "replied") << i;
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
// link can overtake the refusal and destroy it before the client has read it.
TEST(WebUiSlots, ARefusalBeforeItsBodyEndsWithoutAReset) {
    asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    bool ended = false;
    WebUiState state{"pw", "wt0", std::make_shared<engine::StatusCell>(), std::make_shared<wg::FakeRunner>()};
    asio::co_spawn(io, handle_web_conn(acceptor.accept(), std::move(state)), [&](std::exception_ptr) { ended = true; });

    send_all(client, "POST /api/config HTTP/1.1\r\nContent-Length: 10\r\n\r\nhost");
    // The refusal goes out though the rest of the body has not come.
    ASSERT_TRUE(soon([&] {
        io.poll();
        return state_of(client) != "held";
    }));
    EXPECT_EQ(read_to_end(client), unauthorized_reply());
    asio::write(client, asio::buffer(std::string_view("name=r")));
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
}

}  // namespace
}  // namespace sivex::webui
