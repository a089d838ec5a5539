// The web UI's listener and connection tasks: bounded reads and writes, at most
// kMaxConnections at once (the longest-waiting idle one makes room: ConnSlots), and
// the password-less LAN rule, applied at accept. Nothing here runs while nobody
// connects: the only waits are the accept and per-connection timers.
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "sivex/core/conn_slots.hpp"
#include "sivex/core/log.hpp"
#include "webui.hpp"

namespace sivex::webui {

namespace {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;

constexpr std::chrono::seconds kWriteBound{10};  // the whole reply
constexpr std::chrono::milliseconds kAcceptPause{100};
constexpr std::size_t kReadChunk = 1024;
// What a connection drops (after its reply, or when refused at accept) goes in reads this large:
// a client that floods costs a few reads, not one per kilobyte.
constexpr std::size_t kDrainChunk = 65536;
// What an answered connection still takes in before it closes: the rest of a refused request as
// large as the server would have read (a head and a body at their bounds), a stray CRLF, a request
// sent behind the first. A client that sends more is not waiting for its reply.
constexpr std::size_t kLingerBudget = kMaxHead + kMaxBody;

void close_on_exec(int fd) {
    if (fd >= 0) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

// Up to `size` bytes, 0 at the end of the stream; an error when the deadline
// passes first. It waits for readiness and reads after it, so that what arrived
// stays in the socket, where the slot rule sees it, until the caller has it and
// has judged it with no wait in between. The deadline is checked again before each read: the
// reactor hands out a ready socket before an expired timer in the same pass, so a client that
// keeps bytes queued would win every race against it.
asio::awaitable<Result<std::size_t>> read_some(tcp::socket& socket, asio::steady_timer& deadline, char* data,
                                               std::size_t size) {
    while (true) {
        auto r = co_await (socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable)) ||
                           deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (r.index() == 1 || deadline.expiry() <= asio::steady_timer::clock_type::now())
            co_return fail("request timed out");
        if (auto [wec] = std::get<0>(r); wec) co_return fail(Error::from_error_code(wec));
        boost::system::error_code ec;
        const std::size_t n = socket.read_some(asio::buffer(data, size), ec);
        if (ec == asio::error::would_block) continue;  // woken without data after all
        if (ec == asio::error::eof) co_return std::size_t{0};
        if (ec) co_return fail(Error::from_error_code(ec));
        co_return n;
    }
}

// Nothing read into it is ever looked at, so every connection drains into the same place.
char* drain_sink() {
    static char sink[kDrainChunk];
    return sink;
}

struct Head {
    std::string buf;  // the head, its blank line and what followed in the same reads
    std::size_t end = 0;
    // Set when the head is refused before it is read whole: a bare CR or LF in it (its end is
    // one readers disagree on, a bare LF blank line among them), or one past the bound.
    std::string refusal;
};

const std::string& invalid_header_reply() {
    static const std::string r = reply("400 Bad Request", "text/plain", "invalid header");
    return r;
}

const std::string& head_too_large_reply() {
    static const std::string r =
        reply("431 Request Header Fields Too Large", "text/plain", "request headers too large");
    return r;
}

const std::string& request_timeout_reply() {
    static const std::string r = reply("408 Request Timeout", "text/plain", "request timed out");
    return r;
}

bool bound_passed(const asio::steady_timer& deadline) {
    return deadline.expiry() <= asio::steady_timer::clock_type::now();
}

// nullopt: the peer closed before the head was complete (nothing to answer). `lease` (none
// outside the listener) hears of each read that leaves the head incomplete. The bound counts the
// head alone: body bytes that came in the same read are no part of it.
asio::awaitable<Result<std::optional<Head>>> read_head(tcp::socket& socket, asio::steady_timer& deadline,
                                                       ConnSlots::Lease* lease) {
    Head head;
    char chunk[kReadChunk];
    std::size_t searched = 0;
    while (true) {
        auto n = co_await read_some(socket, deadline, chunk, sizeof chunk);
        // A request begun and not whole at the bound is told so, as any other refusal: closed
        // without a word, its client cannot tell it from a lost reply. A connection that sent
        // nothing (a browser opens some ahead of need) is closed silently.
        if (!n && !head.buf.empty() && bound_passed(deadline)) {
            head.refusal = request_timeout_reply();
            co_return std::optional<Head>(std::move(head));
        }
        if (!n) co_return fail(std::move(n.error()));
        if (*n == 0) co_return std::optional<Head>();
        head.buf.append(chunk, *n);
        head.end = find_head_end(head.buf, searched);
        const std::string_view so_far = std::string_view(head.buf).substr(0, head.end);
        if (find_bare_break(so_far, searched > 0 ? searched - 1 : 0) != std::string_view::npos)
            head.refusal = invalid_header_reply();
        else if (head.end == std::string::npos ? head.buf.size() >= kMaxHead + 4 : head.end > kMaxHead)
            head.refusal = head_too_large_reply();
        if (head.end != std::string::npos || !head.refusal.empty()) co_return std::optional<Head>(std::move(head));
        searched = head.buf.size();
        if (lease) lease->read_partial();
    }
}

const std::string& cut_short_reply() {
    static const std::string r = reply("400 Bad Request", "text/plain", "request body cut short");
    return r;
}

// The declared body (never more than kMaxBody, checked before). A body that ends short is no
// request: a form cut off halfway would set its last field to whatever part of it came, and the
// stream may have ended by the peer's close or by the slot rule's shutdown alike. `lease` hears
// of each read that leaves it short.
asio::awaitable<Result<void>> read_body(tcp::socket& socket, asio::steady_timer& deadline, WebRequest& req,
                                        ConnSlots::Lease* lease) {
    char chunk[kReadChunk];
    while (req.body.size() < req.content_length) {
        if (lease) lease->read_partial();
        auto n = co_await read_some(socket, deadline, chunk, sizeof chunk);
        if (!n && bound_passed(deadline)) {
            // Past the bound nothing is waited for: the reply goes out if it fits, or not at all.
            boost::system::error_code ignored;
            socket.write_some(asio::buffer(request_timeout_reply()), ignored);
        }
        if (!n) co_return fail(std::move(n.error()));
        if (*n == 0) {
            // A client that only closed its sending side still reads; one whose connection we
            // ended for room gets nothing, and the write fails harmlessly.
            boost::system::error_code ignored;
            socket.write_some(asio::buffer(cut_short_reply()), ignored);
            co_return fail("request body cut short");
        }
        req.body.append(chunk, *n);
    }
    if (req.body.size() > req.content_length) req.body.resize(static_cast<std::size_t>(req.content_length));
    co_return Result<void>{};
}

bool admitted_without_password(const tcp::socket& socket, const std::string& iface) {
    boost::system::error_code ec1, ec2;
    const tcp::endpoint remote = socket.remote_endpoint(ec1);
    const tcp::endpoint local = socket.local_endpoint(ec2);
    if (ec1 || ec2 || !remote.address().is_v4() || !local.address().is_v4()) return false;
    return classify_source(read_local_nets(), iface, remote.address().to_v4(), local.address().to_v4()) ==
           Source::Lan;
}

const std::string& forbidden_reply() {
    static const std::string r = reply("403 Forbidden", "text/plain", "forbidden");
    return r;
}

// Without a password only the LAN may talk to the server, and that is known at
// accept: any other client is answered and closed there, before it holds a slot.
// The reply is a hundred bytes into an empty send buffer, so it cannot block.
// What the client sent before it was accepted is read and dropped before the close: a close over
// unread bytes sends a reset, which can destroy the reply on a slower link. Nothing is waited for,
// so a client that is refused holds nothing.
void refuse(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.non_blocking(true, ignored);
    socket.write_some(asio::buffer(forbidden_reply()), ignored);
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    for (std::size_t dropped = 0; dropped < kMaxHead;) {
        boost::system::error_code ec;
        const std::size_t n = socket.read_some(asio::buffer(drain_sink(), kDrainChunk), ec);
        if (ec || n == 0) break;
        dropped += n;
    }
    socket.close(ignored);
}

// A reply given without reading the body: a head that two readers may split differently (how
// requests are smuggled past a proxy) says nothing reliable, its length included; a body whose end cannot be known (chunked, or a length
// that is no number or is given twice over) would otherwise be taken as empty and a settings form
// answered as applied; one this size is never a settings form; and a request without the password
// may not make the server wait for anything.
std::optional<std::string> early_reply(const WebRequest& req, const WebUiState& state) {
    if (req.bad_request_line) return reply("400 Bad Request", "text/plain", "invalid request line");
    if (req.other_version) return reply("505 HTTP Version Not Supported", "text/plain", "http version not supported");
    if (req.malformed) return invalid_header_reply();
    if (req.transfer_encoded) return reply("411 Length Required", "text/plain", "length required");
    if (req.length_unknown) return reply("400 Bad Request", "text/plain", "invalid content length");
    if (req.content_length > kMaxBody) return reply("413 Payload Too Large", "text/plain", "request body too large");
    if (state.password && !authorized(req.authorization, *state.password)) return unauthorized_reply();
    return std::nullopt;
}

// The reply for a whole request.
asio::awaitable<std::string> answer(WebRequest req, WebUiState state) {
    if (req.method == "POST" && !same_origin(req)) co_return forbidden_reply();
    // Without a password nothing else stops a rebound public name (its Origin
    // matches its Host); with one, the browser has no credentials for that name.
    if (req.method == "POST" && !state.password && !(req.host && local_host_name(*req.host)))
        co_return forbidden_reply();
    auto out = co_await route(std::move(req), std::move(state));
    co_return out;
}

// After a reply: the sending side is shut, and what the client still sends (the rest of a refused
// body, a CRLF or a second request after a whole one) is read and dropped until it closes. A close
// over unread bytes makes the kernel send a reset, and a reset discards what of the reply is still
// unsent or unacknowledged, destroying it on a slower link. Only what is already on its way is
// waited for: at most kLingerBudget bytes, and never past `deadline`; a reset after that is the
// client's doing. Meanwhile the connection gives way to any newcomer (its lease says its reply is
// out).
asio::awaitable<Result<void>> linger(tcp::socket& socket, asio::steady_timer& deadline) {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    for (std::size_t dropped = 0; dropped <= kLingerBudget;) {
        auto got = co_await read_some(socket, deadline, drain_sink(), kDrainChunk);
        if (!got) co_return fail(std::move(got.error()));
        if (*got == 0) co_return Result<void>{};
        dropped += *got;
    }
    co_return fail("client kept sending after the reply");
}

// An early reply goes out at once, as refuse() does, so nothing can end the connection for room
// between the decision and the write; then the connection lingers within the read bound.
asio::awaitable<Result<void>> reply_unread(tcp::socket& socket, asio::steady_timer& deadline, const std::string& out,
                                           ConnSlots::Lease* lease) {
    boost::system::error_code ec;
    const std::size_t n = socket.write_some(asio::buffer(out), ec);
    if (ec) co_return fail(Error::from_error_code(ec));
    if (n < out.size()) co_return fail("reply cut short");
    if (lease) lease->reply_out();
    auto lingered = co_await linger(socket, deadline);
    co_return lingered;
}

// `lease` (none outside the listener) learns when the whole request, head and declared body, is
// in: from then on it is served, never dropped for room.
asio::awaitable<Result<void>> serve_one(tcp::socket& socket, WebUiState state, ConnSlots::Lease* lease,
                                        std::chrono::steady_clock::duration read_bound) {
    asio::steady_timer deadline(socket.get_executor());
    deadline.expires_after(read_bound);
    const auto read_until = deadline.expiry();
    boost::system::error_code nbec;
    socket.non_blocking(true, nbec);
    if (nbec) co_return fail(Error::from_error_code(nbec));
    auto head = co_await read_head(socket, deadline, lease);
    if (!head) co_return fail(std::move(head.error()));
    if (!*head) co_return Result<void>{};
    if (!(*head)->refusal.empty()) {
        auto replied = co_await reply_unread(socket, deadline, (*head)->refusal, lease);
        co_return replied;
    }
    WebRequest req = parse_head(std::string_view((*head)->buf).substr(0, (*head)->end));
    req.body = (*head)->buf.substr((*head)->end + 4);
    if (auto early = early_reply(req, state)) {
        auto replied = co_await reply_unread(socket, deadline, *early, lease);
        co_return replied;
    }
    auto body = co_await read_body(socket, deadline, req, lease);
    if (!body) co_return fail(std::move(body.error()));
    if (lease) lease->request_in();
    const std::string out = co_await answer(std::move(req), std::move(state));
    deadline.expires_after(kWriteBound);
    auto w = co_await (asio::async_write(socket, asio::buffer(out), asio::as_tuple(asio::use_awaitable)) ||
                       deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (w.index() == 1) co_return fail("reply timed out");
    if (auto ec = std::get<0>(std::get<0>(w))) co_return fail(Error::from_error_code(ec));
    if (lease) lease->reply_out();
    deadline.expires_at(read_until);
    auto lingered = co_await linger(socket, deadline);
    co_return lingered;
}

asio::awaitable<void> serve_logged(tcp::socket& socket, WebUiState state, ConnSlots::Lease* lease,
                                   std::chrono::steady_clock::duration read_bound = kReadBound) {
    auto r = co_await serve_one(socket, std::move(state), lease, read_bound);
    if (!r) log::debug(kTarget, "web conn ended", {{"error", r.error().message()}});
}

asio::awaitable<void> run_connection(tcp::socket socket, WebUiState state, ConnSlots::Lease lease,
                                     std::chrono::steady_clock::duration read_bound) {
    co_await serve_logged(socket, std::move(state), &lease, read_bound);
    boost::system::error_code ignored;
    socket.close(ignored);  // before the lease (and its descriptor number) is unlisted
}

}  // namespace

asio::awaitable<void> handle_web_conn(tcp::socket socket, WebUiState state) {
    co_await serve_logged(socket, std::move(state), nullptr);
}

asio::awaitable<Result<void>> serve_web_ui(std::uint16_t port, WebUiState state) {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex);
    const tcp::endpoint at(asio::ip::address_v4::any(), port);
    boost::system::error_code ec;
    acceptor.open(at.protocol(), ec);
    if (!ec) close_on_exec(acceptor.native_handle());
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(at, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) co_return fail(Error::from_error_code(ec).context(fmt::format("binding web UI on :{}", port)));
    log::info(kTarget, "web UI listening", {{"port", port}});
    co_await serve_listener(acceptor, std::move(state), kReadBound);
    co_return Result<void>{};
}

asio::awaitable<void> serve_listener(tcp::acceptor& acceptor, WebUiState state,
                                     std::chrono::steady_clock::duration read_bound) {
    auto ex = acceptor.get_executor();
    auto slots = std::make_shared<ConnSlots>(ex, kMaxConnections);
    asio::steady_timer pause(ex);
    while (true) {
        auto [aec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (aec) {
            log::warn(kTarget, "web accept failed", {{"error", Error::from_error_code(aec).message()}});
            // Out of descriptors, say: the failure repeats at once until something closes.
            pause.expires_after(kAcceptPause);
            auto paused = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            (void)paused;  // cut short or not, the next accept says whether to go on
            continue;
        }
        close_on_exec(socket.native_handle());
        if (!state.password && !admitted_without_password(socket, state.iface)) {
            refuse(socket);
            continue;
        }
        // Idle clients give way to a new one; only when every slot serves a whole
        // request does it wait, and the kernel queues further clients meanwhile. Bytes
        // not yet read spare a slot only until its task has read them and found the
        // request still partial.
        auto room = co_await slots->make_room(asio::steady_timer::time_point::max());
        (void)room;  // never false without a time limit
        ConnSlots::Lease lease(slots, socket.native_handle());
        asio::co_spawn(ex, run_connection(std::move(socket), state, std::move(lease), read_bound), asio::detached);
    }
}

asio::awaitable<void> web_ui_task(std::uint16_t port, WebUiState state) {
    auto r = co_await serve_web_ui(port, std::move(state));
    if (!r) log::error("sivex", "web UI failed", {{"error", r.error().message()}});
}

}  // namespace sivex::webui
