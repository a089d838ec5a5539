// One connection of the web UI against a real loopback client: a settings form is applied only
// once its declared body is whole, and a body whose length the server cannot know is refused
// rather than taken as empty.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include "sivex/probe/listener_client.hpp"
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
        {"one leading plus", "Content-Length: +11\r\n\r\nhostname=r1", "HTTP/1.1 200 OK", applied},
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Served s = serve(std::string(kHead) + c.rest);
        EXPECT_EQ(s.status_line, c.status_line);
        EXPECT_EQ(s.calls, c.calls);
    }
}

}  // namespace
}  // namespace sivex::webui
