// Channels and calls on top of the connection: readiness, reconnection and the call kinds.
#include "sivex/mgmt/grpc/channel.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "connection.hpp"
#include "sivex/mgmt/grpc/event.hpp"

namespace asio = boost::asio;

namespace sivex::mgmt::grpc {
namespace {

// Opens the transport with the connect timeout and any test roots, wraps it in a Connection on the
// current executor and starts its loops; each success is counted in stats->connections.
asio::awaitable<Result<std::shared_ptr<Connection>>> establish(const ServiceUrl& url, const ChannelOptions& options,
                                                               std::shared_ptr<ChannelStats> stats) {
    // Named, not a braced temporary: GCC 12 mishandles temporaries bound to references in co_await.
    TransportOptions transport_options{options.connect_timeout, options.extra_roots_pem_for_test};
    auto transport = co_await open_transport(url, transport_options);
    if (!transport) co_return fail(transport.error());
    auto conn = std::make_shared<Connection>(co_await asio::this_coro::executor, std::move(*transport), url, options,
                                             stats);
    conn->start();
    ++stats->connections;
    co_return conn;
}

}  // namespace

// A Call holds its connection as well as its stream state, so the connection lives at least as
// long as any of its calls.
Call::Call(std::shared_ptr<Connection> conn, std::shared_ptr<StreamState> state)
    : conn_(std::move(conn)), state_(std::move(state)) {}
Call::Call(Call&&) noexcept = default;
// Move assignment cancels the stream this Call held before taking the other's; a moved-from Call
// holds nothing, so its later cancel does nothing.
Call& Call::operator=(Call&& other) noexcept {
    if (this != &other) {
        cancel();
        conn_ = std::move(other.conn_);
        state_ = std::move(other.state_);
    }
    return *this;
}
// Destruction resets a stream still running; one that already has a final status is left alone,
// since Connection::cancel returns early for it.
Call::~Call() { cancel(); }

void Call::cancel() {
    if (conn_ && state_) conn_->cancel(*state_);
}

// Messages queued before a failure are still handed out first; only an empty inbox lets the final
// status through, as an empty optional when it is OK.
asio::awaitable<std::expected<std::optional<std::string>, Status>> Call::receive() {
    // Nothing is taken from the queue before the last suspension point, so a caller that gives up
    // waiting leaves every queued message in place.
    for (;;) {
        if (!state_->inbox.empty()) {
            std::string message = std::move(state_->inbox.front());
            state_->inbox.pop_front();
            co_return std::optional<std::string>(std::move(message));
        }
        if (state_->final) {
            if (state_->final->ok()) co_return std::optional<std::string>();
            co_return std::unexpected(*state_->final);
        }
        // Woken by the connection whenever the stream gets data, a status or a header change; then
        // everything is checked again.
        co_await state_->changed.wait();
    }
}

void Call::send(std::string_view message) { conn_->send(*state_, message); }
void Call::close_send() { conn_->close_send(*state_); }
const Metadata& Call::response_headers() const { return state_->headers; }

Channel::Channel(ServiceUrl url, ChannelOptions options, std::shared_ptr<ChannelStats> stats,
                 std::shared_ptr<Connection> first)
    : url_(std::move(url)), options_(std::move(options)), conn_(std::move(first)), stats_(std::move(stats)) {}

// Closing fails every stream still open on that connection with Unavailable "channel dropped",
// including those of Calls that outlive the channel.
Channel::~Channel() {
    if (conn_) conn_->close("channel dropped");
}

// Only forwards to the current connection; with none, nothing happens.
void Channel::test_connection(std::chrono::milliseconds deadline) {
    if (conn_) conn_->test_now(deadline);
}

const ChannelStats& Channel::stats() const { return *stats_; }
bool Channel::connected_for_test() const { return conn_ && conn_->usable(); }

// Returns the current connection while it is usable, else builds a new one. At most one reconnect
// runs at a time: connecting_ holds the Event of the attempt under way.
asio::awaitable<std::expected<std::shared_ptr<Connection>, Status>> Channel::ready() {
    // Calls that find a reconnect under way wait for it instead of opening connections of their own.
    while (connecting_) {
        // A local copy keeps the Event alive while this call waits, even after Release has cleared
        // the slot.
        auto in_progress = connecting_;
        co_await in_progress->wait();
    }
    if (conn_ && conn_->usable()) co_return conn_;
    // A connection that got GOAWAY finishes its own streams and then closes itself.
    conn_.reset();
    connecting_ = std::make_shared<Event>(co_await asio::this_coro::executor);
    auto done = connecting_;
    // Release runs on every exit, a failed attempt and a destroyed coroutine included: it clears
    // the slot only if it still holds this attempt's Event, then wakes all waiters.
    struct Release {
        std::shared_ptr<Event>& slot;
        std::shared_ptr<Event> event;
        ~Release() {
            if (slot == event) slot.reset();
            event->notify();
        }
    } release{connecting_, done};
    auto conn = co_await establish(url_, options_, stats_);
    // A failed attempt leaves conn_ empty, so the next call starts a fresh one; the error becomes
    // an Unknown status "Service was not ready: ..." with the whole error chain.
    if (!conn)
        co_return std::unexpected(
            Status{Code::Unknown, fmt::format("Service was not ready: {}", conn.error().chain_text()), {}, {}});
    conn_ = *conn;
    co_return conn_;
}

// With wait_headers, waits for the response headers or a final status, and fails only on an error
// status with no queued message, so messages that arrived before error trailers are still
// delivered through the returned Call.
asio::awaitable<std::expected<Call, Status>> Channel::start(std::string_view path, std::optional<std::string> request,
                                                            Metadata metadata, bool wait_headers) {
    std::string path_copy(path);  // the caller's view may not outlive the first suspension
    auto conn = co_await ready();
    if (!conn) co_return std::unexpected(conn.error());
    auto state = (*conn)->open_stream(path_copy, std::move(request), metadata);
    if (!state) co_return std::unexpected(state.error());
    Call call(*conn, *state);
    if (wait_headers) {
        while (!(*state)->headers_done && !(*state)->final) co_await (*state)->changed.wait();
        if ((*state)->final && !(*state)->final->ok() && (*state)->inbox.empty())
            co_return std::unexpected(*(*state)->final);
    }
    co_return std::move(call);
}

asio::awaitable<std::expected<std::string, Status>> Channel::unary(std::string_view path, std::string request,
                                                                   Metadata metadata) {
    // Unary calls do not wait for headers; the first receive blocks until a message or the end.
    auto call = co_await start(path, std::move(request), std::move(metadata), false);
    if (!call) co_return std::unexpected(call.error());
    auto first = co_await call->receive();
    if (!first) co_return std::unexpected(first.error());
    if (!*first) co_return std::unexpected(Status{Code::Internal, "a reply without a message", {}, {}});
    // The second receive waits for the trailers, so their status decides the result even after a
    // message arrived; a second message is Internal.
    auto second = co_await call->receive();
    if (!second) co_return std::unexpected(second.error());
    if (*second) co_return std::unexpected(Status{Code::Internal, "more than one reply message", {}, {}});
    co_return std::move(**first);
}

asio::awaitable<std::expected<Call, Status>> Channel::server_streaming(std::string_view path, std::string request,
                                                                       Metadata metadata) {
    co_return co_await start(path, std::move(request), std::move(metadata), true);
}

asio::awaitable<std::expected<Call, Status>> Channel::bidi_streaming(std::string_view path, Metadata metadata) {
    // No request: the outbox starts empty and sending stays open for Call::send and close_send.
    std::optional<std::string> no_request;
    co_return co_await start(path, std::move(no_request), std::move(metadata), true);
}

// The first connection is made here, so an unreachable service fails now with "connecting"
// context; the stats object is shared by every later connection of the channel.
asio::awaitable<Result<std::shared_ptr<Channel>>> connect_channel(std::string url, ChannelOptions options) {
    auto parsed = parse_service_url(url);
    if (!parsed) co_return fail(parsed.error().context("invalid service URL"));
    auto stats = std::make_shared<ChannelStats>();
    auto conn = co_await establish(*parsed, options, stats);
    if (!conn) co_return fail(conn.error().context("connecting"));
    co_return std::make_shared<Channel>(std::move(*parsed), std::move(options), stats, std::move(*conn));
}

asio::awaitable<Result<std::shared_ptr<Channel>>> connect_channel(std::string url) {
    ChannelOptions options;
    co_return co_await connect_channel(std::move(url), std::move(options));
}

}  // namespace sivex::mgmt::grpc
