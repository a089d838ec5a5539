// One connection of the web UI against a real loopback client: a settings form is applied only
// once its declared body is whole, and a body whose length the server cannot know is refused
// rather than taken as empty.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "sivex/probe/flood.hpp"
#include "sivex/probe/listener_client.hpp"
#include "sivex/probe/tcp_queues.hpp"
#include "sivex/wg/fake_runner.hpp"
#include "webui.hpp"

namespace sivex::webui {
namespace {

using asio::ip::tcp;
using Argv = std::vector<std::string>;

struct Served {
    std::string status_line;  // empty: no reply
    std::vector<Argv> calls;
};

// Sends `request`, closes the client's sending side, and runs the connection to its end.
Served serve(std::string_view request) {
    asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    auto runner = std::make_shared<wg::FakeRunner>();
    WebUiState state{"pw", "wt0", std::make_shared<engine::StatusCell>(), runner};
    bool ended = false;
    asio::co_spawn(io, handle_web_conn(acceptor.accept(), std::move(state)), [&](std::exception_ptr) { ended = true; });
    asio::write(client, asio::buffer(request));
    client.shutdown(tcp::socket::shutdown_send);
    EXPECT_TRUE(probe::soon([&] {
        io.poll();
        return ended;
    }));
    const std::string got = probe::read_to_end(client);
    return {got.substr(0, got.find("\r\n")), runner->argvs()};
}

constexpr std::string_view kHead =
    "POST /api/config HTTP/1.1\r\nHost: 192.168.1.1\r\nAuthorization: Basic OnB3\r\n";  // ":pw"

TEST(WebUiBody, OnlyAWholeDeclaredBodyRunsTheRoute) {
    const std::vector<Argv> applied = {{"uci", "set", "sivex.main.hostname=r1"},
                                       {"uci", "commit", "sivex"},
                                       {"sh", "-c", "sleep 1; /etc/init.d/sivex reload"}};
    const struct {
        const char* name;
        std::string rest;  // after the common head lines
        const char* status_line;
        std::vector<Argv> calls;
    } cases[] = {
        {"whole form", "Content-Length: 11\r\n\r\nhostname=r1", "HTTP/1.1 200 OK", applied},
        {"one leading plus", "Content-Length: +11\r\n\r\nhostname=r1", "HTTP/1.1 400 Bad Request", {}},
        {"the same length twice", "Content-Length: 11\r\nContent-Length: 11\r\n\r\nhostname=r1", "HTTP/1.1 200 OK",
         applied},
        {"stray bytes after the form", "Content-Length: 11\r\n\r\nhostname=r1\r\n", "HTTP/1.1 200 OK", applied},
        {"client closes halfway", "Content-Length: 40\r\n\r\nhostname=r1", "HTTP/1.1 400 Bad Request", {}},
        {"chunked", "Transfer-Encoding: chunked\r\n\r\nb\r\nhostname=r1\r\n0\r\n\r\n", "HTTP/1.1 411 Length Required",
         {}},
        {"chunked beside a length", "Transfer-Encoding: chunked\r\nContent-Length: 11\r\n\r\nhostname=r1",
         "HTTP/1.1 411 Length Required", {}},
        {"a length that is no number", "Content-Length: 11x\r\n\r\nhostname=r1", "HTTP/1.1 400 Bad Request", {}},
        {"a list of lengths", "Content-Length: 11, 11\r\n\r\nhostname=r1", "HTTP/1.1 400 Bad Request", {}},
        {"two lengths that differ", "Content-Length: 11\r\nContent-Length: 8\r\n\r\nhostname=r1",
         "HTTP/1.1 400 Bad Request", {}},
        // Any Transfer-Encoding is refused, whatever its value; equal lengths stay equal however
        // they are written; the 413 bound is judged on a length that is known.
        {"an empty transfer coding", "Transfer-Encoding:\r\nContent-Length: 11\r\n\r\nhostname=r1",
         "HTTP/1.1 411 Length Required", {}},
        {"identity", "TRANSFER-ENCODING: identity\r\nContent-Length: 11\r\n\r\nhostname=r1",
         "HTTP/1.1 411 Length Required", {}},
        {"leading zeros, twice", "Content-Length: 0011\r\ncontent-length: 11\r\n\r\nhostname=r1", "HTTP/1.1 200 OK",
         applied},
        {"one too large, twice", "Content-Length: 65537\r\nContent-Length: 65537\r\n\r\nhostname=r1",
         "HTTP/1.1 413 Payload Too Large", {}},
        {"the bound and one past it", "Content-Length: 65536\r\nContent-Length: 65537\r\n\r\nhostname=r1",
         "HTTP/1.1 400 Bad Request", {}},
        // A line folded onto the one before, or a blank before a colon, is read one way here and
        // another way by a proxy in front: the request is refused before its body is read.
        {"a folded length", "Content-Length: 11\r\n , 12\r\n\r\nhostname=r1", "HTTP/1.1 400 Bad Request", {}},
        {"a folded line after the length", "Content-Length: 11\r\nX-A: 1\r\n\tContent-Length: 12\r\n\r\nhostname=r1",
         "HTTP/1.1 400 Bad Request", {}},
        {"a blank before the colon", "Content-Length : 11\r\n\r\nhostname=r1", "HTTP/1.1 400 Bad Request", {}},
        {"a tab before the colon", "Transfer-Encoding\t: chunked\r\nContent-Length: 11\r\n\r\nhostname=r1",
         "HTTP/1.1 400 Bad Request", {}},
        {"too large beside chunked", "Content-Length: 65537\r\nTransfer-Encoding: chunked\r\n\r\nb\r\nhostname=r1",
         "HTTP/1.1 411 Length Required", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Served s = serve(std::string(kHead) + c.rest);
        EXPECT_EQ(s.status_line, c.status_line);
        EXPECT_EQ(s.calls, c.calls);
    }
}

// Proves: a head that two readers split differently is answered 400 and never applied.
// Each line here is read one way by this server and another by a reader that keeps to the
// grammar: a blank line ended by a bare LF ends the head early for a reader that takes LF as a
// line end; a name is a token, so other white space at its edges (a vertical tab, a form feed, a
// no-break space, a CR) makes the line no field at all for a strict reader, or splits it in two;
// a length is digits with SP or HTAB around them at most; a line without a colon is no field; a
// NUL ends a value for a reader in C; a word after the version is another request line's start.
TEST(WebUiBody, AHeadThatReadersSplitDifferentlyIsRefused) {
    const std::string head(kHead);
    const struct {
        const char* name;
        std::string request;
    } cases[] = {
        {"a blank line ended by a bare LF", head + "\nContent-Length: 11\r\n\r\nhostname=r1"},
        {"a vertical tab before the colon", head + "Content-Length\v: 11\r\n\r\nhostname=r1"},
        {"a form feed before the colon", head + "Content-Length\f: 11\r\n\r\nhostname=r1"},
        {"a no-break space before the colon", head + "Content-Length\xC2\xA0: 11\r\n\r\nhostname=r1"},
        {"a line led by a vertical tab", head + "\vContent-Length: 11\r\n\r\nhostname=r1"},
        {"a line led by a bare CR", head + "\rContent-Length: 11\r\n\r\nhostname=r1"},
        {"a bare CR inside a line", head + "X-A: 1\rContent-Length: 11\r\n\r\nhostname=r1"},
        {"a length led by a vertical tab", head + "Content-Length: \v11\r\n\r\nhostname=r1"},
        {"a length ended by a form feed", head + "Content-Length: 11\f\r\n\r\nhostname=r1"},
        {"a length ended by a no-break space", head + "Content-Length: 11\xC2\xA0\r\n\r\nhostname=r1"},
        {"a line without a colon", head + "X-A 1\r\nContent-Length: 11\r\n\r\nhostname=r1"},
        {"a NUL in a value", head + std::string("X-A: 1\0\r\nContent-Length: 11\r\n\r\nhostname=r1", 42)},
        {"a second Host", head + "Host: evil.example\r\nContent-Length: 11\r\n\r\nhostname=r1"},
        {"a word after the version",
         "POST /api/config HTTP/1.1 junk\r\n" + head.substr(head.find('\n') + 1) + "Content-Length: 11\r\n\r\nhostname=r1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Served s = serve(c.request);
        EXPECT_EQ(s.status_line, "HTTP/1.1 400 Bad Request");
        EXPECT_TRUE(s.calls.empty());
    }
}

// Proves: a request in another major version than 1 is answered 505 and never applied.
TEST(WebUiBody, AnotherMajorVersionIsRefused) {
    const std::string rest = std::string(kHead).substr(kHead.find('\n') + 1) + "Content-Length: 11\r\n\r\nhostname=r1";
    for (const char* version : {"HTTP/2.0", "HTTP/0.9"}) {
        SCOPED_TRACE(version);
        const Served s = serve(fmt::format("POST /api/config {}\r\n{}", version, rest));
        EXPECT_EQ(s.status_line, "HTTP/1.1 505 HTTP Version Not Supported");
        EXPECT_TRUE(s.calls.empty());
    }
    EXPECT_EQ(serve("POST /api/config HTTP/1.0\r\n" + rest).status_line, "HTTP/1.1 200 OK");
}

// A runner whose runs wait until released: the route is seen running on a whole request while
// the client sends more.
class HeldRunner final : public wg::Runner {
public:
    explicit HeldRunner(asio::any_io_executor ex) : gate_(ex, asio::steady_timer::time_point::max()) {}
    asio::awaitable<wg::RunResult> run(wg::Invocation invocation) override {
        argvs.push_back(invocation.argv());
        if (held_) co_await gate_.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return wg::FakeRunner::ok();
    }
    void release() {
        held_ = false;
        gate_.cancel();
    }
    std::vector<Argv> argvs;

private:
    asio::steady_timer gate_;
    bool held_ = true;
};

// The error a reset left on a socket (ECONNRESET, or EPIPE once the server's end had come); 0 when
// none came.
int reset_error(tcp::socket& s) {
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(s.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len);
    return err;
}

bool is_reset(const boost::system::error_code& ec) {
    return ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

// One connection served by handle_web_conn, its client driven step by step.
struct OneConn {
    asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
    tcp::socket client{io};
    bool ended = false;

    OneConn() { client.connect(acceptor.local_endpoint()); }

    int server_fd = -1;  // the server's end, for what it has left unread

    void start(std::shared_ptr<wg::Runner> runner) {
        WebUiState state{"pw", "wt0", std::make_shared<engine::StatusCell>(), std::move(runner)};
        tcp::socket server = acceptor.accept();
        server_fd = server.native_handle();
        asio::co_spawn(io, handle_web_conn(std::move(server), std::move(state)),
                       [this](std::exception_ptr) { ended = true; });
    }

    // Bytes that reached the server's socket and that it has not read.
    int unread() const {
        int n = -1;
        ::ioctl(server_fd, FIONREAD, &n);
        return n;
    }

    // Writes all of `bytes` while the server runs, and closes the sending side; the write's
    // error, if one stopped it.
    boost::system::error_code send_and_close(std::string_view bytes) {
        const auto ec = send(bytes);
        boost::system::error_code ignored;
        client.shutdown(tcp::socket::shutdown_send, ignored);
        return ec;
    }

    // Writes all of `bytes` while the server runs; the write's error, if one stopped it.
    boost::system::error_code send(std::string_view bytes) {
        client.non_blocking(true);
        std::size_t done = 0;
        boost::system::error_code ec;
        probe::soon([&] {
            if (done < bytes.size()) {
                done += client.write_some(asio::buffer(bytes.substr(done)), ec);
                if (ec == asio::error::would_block) ec = {};
            }
            io.poll();
            return ec || done == bytes.size();
        });
        client.non_blocking(false);
        return ec;
    }

    bool run_to_end() {
        return probe::soon([&] {
            io.poll();
            return ended;
        });
    }

    // The server's end is gone once the client's bytes are all acknowledged or it was reset.
    int reset_after_close() {
        probe::soon([&] {
            const auto q = probe::tcp_queues(client.native_handle());
            return !q || q->tx == 0;
        });
        return reset_error(client);
    }
};

// Bytes after a whole form (a CRLF, a second request) are no part of it: the form is applied once
// and answered, and the server does not close over them unread, which would reset the connection
// and can destroy the reply before the client reads it.
TEST(WebUiBody, StrayBytesAfterAWholeFormDoNotResetItsReply) {
    const std::string form = std::string(kHead) + "Content-Length: 11\r\n\r\nhostname=r1";
    const std::string second = "GET /api/status HTTP/1.1\r\nHost: 192.168.1.1\r\n\r\n";
    const std::string big_second =
        "POST /api/config HTTP/1.1\r\nHost: 192.168.1.1\r\nContent-Length: 4096\r\n\r\n" + std::string(4096, 'a');
    const struct {
        const char* name;
        std::string with_form;     // sent in the same write as the form
        std::string during_route;  // sent once the route runs on the whole form
    } cases[] = {
        {"a CRLF while the form is applied", "", "\r\n"},
        {"a second request while the form is applied", "", second},
        {"a long second request right behind the form", big_second, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OneConn conn;
        auto runner = std::make_shared<HeldRunner>(conn.io.get_executor());
        conn.start(runner);
        asio::write(conn.client, asio::buffer(form + c.with_form));
        ASSERT_TRUE(probe::soon([&] {
            conn.io.poll();
            return !runner->argvs.empty();
        }));
        if (!c.during_route.empty()) {
            asio::write(conn.client, asio::buffer(c.during_route));
            ASSERT_TRUE(probe::soon([&] { return probe::delivered(conn.client.native_handle()); }));
        }
        runner->release();
        ASSERT_TRUE(probe::soon([&] {
            conn.io.poll();
            return probe::state_of(conn.client) != "held";
        }));
        EXPECT_EQ(probe::read_to_end(conn.client), reply("200 OK", "application/json", R"({"ok":true})"));
        conn.send_and_close("");  // the client, answered, closes; the server's end goes too
        ASSERT_TRUE(conn.run_to_end());
        EXPECT_EQ(conn.reset_after_close(), 0);
        conn.io.poll();  // the reload that the route spawned
        EXPECT_EQ(runner->argvs, (std::vector<Argv>{{"uci", "set", "sivex.main.hostname=r1"},
                                                    {"uci", "commit", "sivex"},
                                                    {"sh", "-c", "sleep 1; /etc/init.d/sivex reload"}}));
    }
}

// A refusal given before the body is whole is followed by a drain of what the client still sends.
// Whatever that is (the declared rest and a CRLF or a second request behind it, or a body longer
// than the server's body bound), the server takes it in until the client is done, so that no
// reset destroys the refusal before the client has read it; and no route runs.
TEST(WebUiBody, ARefusalEndsWithoutAResetWhateverFollowsIt) {
    const std::string big(70000, 'a');
    const std::string chunked_big = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", big.size(), big);
    const struct {
        const char* name;
        std::string head, rest;
        const char* status_line;
    } cases[] = {
        {"without the password, the body and a CRLF", "POST /api/config HTTP/1.1\r\nContent-Length: 10\r\n\r\n",
         "hostname=r\r\n", "HTTP/1.1 401 Unauthorized"},
        {"without the password, the body and a second request", "POST /api/config HTTP/1.1\r\nContent-Length: 10\r\n\r\n",
         "hostname=rGET / HTTP/1.1\r\n\r\n", "HTTP/1.1 401 Unauthorized"},
        {"chunked, longer than the body bound",
         std::string(kHead) + "Transfer-Encoding: chunked\r\n\r\n", chunked_big, "HTTP/1.1 411 Length Required"},
        {"two lengths, longer than the body bound",
         std::string(kHead) + "Content-Length: 70000\r\nContent-Length: 70001\r\n\r\n", big,
         "HTTP/1.1 400 Bad Request"},
        {"a declared body one byte over the bound, sent", std::string(kHead) + "Content-Length: 65537\r\n\r\n",
         std::string(65537, 'a'), "HTTP/1.1 413 Payload Too Large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto runner = std::make_shared<wg::FakeRunner>();
        OneConn conn;
        conn.start(runner);
        asio::write(conn.client, asio::buffer(c.head));
        ASSERT_TRUE(probe::soon([&] {
            conn.io.poll();
            return probe::state_of(conn.client) != "held";
        }));
        const std::string got = probe::read_to_end(conn.client);
        EXPECT_EQ(got.substr(0, got.find("\r\n")), c.status_line);
        const auto write_ec = conn.send_and_close(c.rest);
        ASSERT_TRUE(conn.run_to_end());
        EXPECT_FALSE(is_reset(write_ec)) << write_ec.message();
        EXPECT_EQ(conn.reset_after_close(), 0);
        EXPECT_TRUE(runner->argvs().empty());
    }
}

// An answered connection has nothing more to say: a client that goes on sending after its reply,
// faster than the server reads, is ended once it has sent more than any request the server would
// have read, however the request was answered.
TEST(WebUiBody, AClientThatKeepsSendingAfterItsReplyIsEnded) {
    const std::vector<Argv> applied = {{"uci", "set", "sivex.main.hostname=r1"},
                                       {"uci", "commit", "sivex"},
                                       {"sh", "-c", "sleep 1; /etc/init.d/sivex reload"}};
    const struct {
        const char* name;
        std::string request;
        const char* status_line;
        std::vector<Argv> calls;
    } cases[] = {
        {"401", "GET / HTTP/1.1\r\nHost: 192.168.1.1\r\n\r\n", "HTTP/1.1 401 Unauthorized", {}},
        {"200", std::string(kHead) + "Content-Length: 11\r\n\r\nhostname=r1", "HTTP/1.1 200 OK", applied},
        {"411", std::string(kHead) + "Transfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 411 Length Required", {}},
        {"400", std::string(kHead) + "Content-Length: 1 1\r\n\r\n", "HTTP/1.1 400 Bad Request", {}},
        {"413", std::string(kHead) + "Content-Length: 65537\r\n\r\n", "HTTP/1.1 413 Payload Too Large", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto runner = std::make_shared<wg::FakeRunner>();
        OneConn conn;
        // An hour's read bound: only what the connection has taken in may end it here.
        WebUiState state{"pw", "wt0", std::make_shared<engine::StatusCell>(), runner};
        asio::co_spawn(conn.io, serve_listener(conn.acceptor, std::move(state), std::chrono::hours(1)),
                       asio::detached);
        asio::write(conn.client, asio::buffer(c.request));
        ASSERT_TRUE(probe::soon([&] {
            probe::poll_some(conn.io);
            return probe::state_of(conn.client) != "held";
        }));
        const std::string got = probe::read_to_end(conn.client);
        EXPECT_EQ(got.substr(0, got.find("\r\n")), c.status_line);

        probe::Flood flood({conn.client.native_handle()});
        EXPECT_TRUE(probe::soon([&] {
            probe::poll_some(conn.io);
            return flood.ended(0);
        })) << "the server still reads what the client sends";
        flood.stop();
        conn.io.poll();  // the reload that the route spawned
        EXPECT_EQ(runner->argvs(), c.calls);
    }
}

const std::vector<Argv> kApplied = {{"uci", "set", "sivex.main.hostname=r1"},
                                    {"uci", "commit", "sivex"},
                                    {"sh", "-c", "sleep 1; /etc/init.d/sivex reload"}};

// Proves: a head with a bare CR or LF is answered 400 as soon as that has come, with no read bound
// to wait out (here an hour's): a head of bare LFs never has the CRLF blank line it would
// otherwise be waiting for.
TEST(WebUiBody, ABareLineBreakIsAnsweredAtOnce) {
    const struct {
        const char* name;
        std::string sent;
    } cases[] = {
        {"a whole head of bare LFs",
         "POST /api/config HTTP/1.1\nHost: 192.168.1.1\nAuthorization: Basic OnB3\nContent-Length: 11\n\nhostname=r1"},
        {"a request line ended by a bare LF, the rest to come", "GET / HTTP/1.1\n"},
        {"a bare CR after the request line", "GET / HTTP/1.1\rHost: 192.168.1.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto runner = std::make_shared<wg::FakeRunner>();
        OneConn conn;
        WebUiState state{"pw", "wt0", std::make_shared<engine::StatusCell>(), runner};
        asio::co_spawn(conn.io, serve_listener(conn.acceptor, std::move(state), std::chrono::hours(1)),
                       asio::detached);
        asio::write(conn.client, asio::buffer(c.sent));
        ASSERT_TRUE(probe::soon([&] {
            probe::poll_some(conn.io);
            return probe::state_of(conn.client) != "held";
        }));
        const std::string got = probe::read_to_end(conn.client);
        EXPECT_EQ(got.substr(0, got.find("\r\n")), "HTTP/1.1 400 Bad Request");
        EXPECT_TRUE(runner->argvs().empty());
    }
}

// Proves: the head bound counts the head alone, its blank line not included: body bytes that came
// in the read that ended the head do not make it too large, and a head past the bound, whole or
// not yet ended, is answered 431 rather than closed without a word.
TEST(WebUiBody, TheHeadBoundCountsTheHeadAlone) {
    const std::string body = "hostname=r1&pad=" + std::string(600, 'b');
    // A form whose head (its blank line not counted) is `head_size` bytes long.
    auto form = [&](std::size_t head_size) {
        std::string head = std::string(kHead) + fmt::format("Content-Length: {}\r\nX-Pad: ", body.size());
        head.append(head_size - head.size(), 'a');
        return head + "\r\n\r\n" + body;
    };
    const std::size_t at_bound_end = kMaxHead - 36;
    const struct {
        const char* name;
        std::string first, then;  // `then` is sent once the server has read all of `first`
        const char* status_line;
        std::vector<Argv> calls;
    } cases[] = {
        // The server's next read (1 KiB) holds the blank line and 500 bytes of the body, which
        // take what it has read past the bound.
        {"a head under the bound, body in its last read", form(at_bound_end).substr(0, at_bound_end - 500),
         form(at_bound_end).substr(at_bound_end - 500), "HTTP/1.1 200 OK", kApplied},
        {"a head one past the bound", form(kMaxHead + 1), "", "HTTP/1.1 431 Request Header Fields Too Large", {}},
        {"a head past the bound, never ended", "GET / HTTP/1.1\r\nX-Pad: " + std::string(70000, 'a'), "",
         "HTTP/1.1 431 Request Header Fields Too Large", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto runner = std::make_shared<wg::FakeRunner>();
        OneConn conn;
        conn.start(runner);
        EXPECT_FALSE(conn.send(c.first));
        ASSERT_TRUE(probe::soon([&] {
            conn.io.poll();
            return conn.unread() == 0;
        }));
        asio::write(conn.client, asio::buffer(c.then));
        ASSERT_TRUE(probe::soon([&] { return conn.unread() == static_cast<int>(c.then.size()); }));
        EXPECT_FALSE(is_reset(conn.send_and_close("")));
        ASSERT_TRUE(conn.run_to_end());
        conn.io.poll();  // the reload that the route spawned
        const std::string got = probe::read_to_end(conn.client);
        EXPECT_EQ(got.substr(0, got.find("\r\n")), c.status_line);
        EXPECT_EQ(runner->argvs(), c.calls);
    }
}

// Proves: a request that has begun and is not whole when the read bound passes is answered 408,
// not closed without a word; a connection that sent nothing is still closed silently (a browser
// opens such connections ahead of need). The bytes are in the socket before the server starts, so
// the bound cannot pass before they have come.
TEST(WebUiBody, ARequestNotWholeAtTheReadBoundIs408) {
    const struct {
        const char* name;
        std::string sent;
        const char* status_line;  // "": no reply
    } cases[] = {
        {"a head cut off", "GET /api/status HTTP/1.1\r\nHost: 192.168.1.1\r\n", "HTTP/1.1 408 Request Timeout"},
        {"a body shorter than declared", std::string(kHead) + "Content-Length: 40\r\n\r\nhostname=r1",
         "HTTP/1.1 408 Request Timeout"},
        {"nothing", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto runner = std::make_shared<wg::FakeRunner>();
        OneConn conn;
        asio::write(conn.client, asio::buffer(c.sent));
        WebUiState state{"pw", "wt0", std::make_shared<engine::StatusCell>(), runner};
        asio::co_spawn(conn.io, serve_listener(conn.acceptor, std::move(state), std::chrono::milliseconds(50)),
                       asio::detached);
        ASSERT_TRUE(probe::soon([&] {
            probe::poll_some(conn.io);
            return probe::state_of(conn.client) != "held";
        }));
        const std::string got = probe::read_to_end(conn.client);
        EXPECT_EQ(got.substr(0, got.find("\r\n")), c.status_line);
        EXPECT_TRUE(runner->argvs().empty());
    }
}

// The head bound at its edge, the head's last bytes and its blank line coming one read each: a
// head of exactly kMaxHead bytes is served, and one a byte longer is answered 431 as soon as its
// blank line cannot end it within the bound (its last LF is never needed).
TEST(WebUiBody, TheHeadBoundByteByByte) {
    auto head_of = [](std::size_t size) {
        std::string head = "GET /api/status HTTP/1.1\r\nHost: 192.168.1.1\r\nAuthorization: Basic OnB3\r\nX-Pad: ";
        head.append(size - head.size(), 'a');
        return head + "\r\n\r\n";
    };
    const struct {
        std::size_t size;
        const char* status_line;
        std::size_t unsent;  // bytes of the blank line never needed
    } cases[] = {{kMaxHead, "HTTP/1.1 200 OK", 0}, {kMaxHead + 1, "HTTP/1.1 431 Request Header Fields Too Large", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        OneConn conn;
        conn.start(std::make_shared<wg::FakeRunner>());
        const std::string head = head_of(c.size);
        const std::size_t bulk = head.size() - 8;
        EXPECT_FALSE(conn.send(head.substr(0, bulk)));
        ASSERT_TRUE(probe::soon([&] {
            conn.io.poll();
            return conn.unread() == 0;
        }));
        for (std::size_t i = bulk; i < head.size() - c.unsent; ++i) {
            ASSERT_EQ(probe::state_of(conn.client), "held") << i;
            asio::write(conn.client, asio::buffer(head.substr(i, 1)));
            ASSERT_TRUE(probe::soon([&] {
                conn.io.poll();
                return conn.unread() == 0;
            }));
        }
        ASSERT_TRUE(probe::soon([&] {
            conn.io.poll();
            return probe::state_of(conn.client) != "held";
        }));
        const std::string got = probe::read_to_end(conn.client);
        EXPECT_EQ(got.substr(0, got.find("\r\n")), c.status_line);
    }
}

// Proves: what a client sends after its reply is dropped in large reads: 48 KiB waiting in the
// server's socket go in one read, not in one read per kilobyte.
TEST(WebUiBody, AfterItsReplyAClientIsDrainedInLargeReads) {
    const struct {
        const char* name;
        std::string request;
        const char* status_line;
    } cases[] = {
        {"refused unread", "GET / HTTP/1.1\r\nHost: 192.168.1.1\r\n\r\n", "HTTP/1.1 401 Unauthorized"},
        {"served", std::string(kHead) + "Content-Length: 11\r\n\r\nhostname=r1", "HTTP/1.1 200 OK"},
    };
    const std::string flood(48 * 1024, 'x');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OneConn conn;
        conn.start(std::make_shared<wg::FakeRunner>());
        asio::write(conn.client, asio::buffer(c.request));
        ASSERT_TRUE(probe::soon([&] {
            conn.io.poll();
            return probe::state_of(conn.client) != "held";
        }));
        const std::string got = probe::read_to_end(conn.client);
        EXPECT_EQ(got.substr(0, got.find("\r\n")), c.status_line);
        asio::write(conn.client, asio::buffer(flood));
        ASSERT_TRUE(probe::soon([&] { return conn.unread() == static_cast<int>(flood.size()); }));
        ASSERT_TRUE(probe::soon([&] {
            conn.io.poll_one();
            return conn.unread() < static_cast<int>(flood.size());
        }));
        EXPECT_EQ(conn.unread(), 0);
        conn.send_and_close("");
        ASSERT_TRUE(conn.run_to_end());
        EXPECT_EQ(conn.reset_after_close(), 0);
    }
}

}  // namespace
}  // namespace sivex::webui
