// The HTTP/2 session of one connection and the streams of its calls.
#include "connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "sivex/core/await.hpp"
#include "sivex/core/log.hpp"
#include "sivex/core/utf8.hpp"

namespace asio = boost::asio;

namespace sivex::mgmt::grpc {
namespace {

// The stream window is sent in SETTINGS (1 MiB per stream); the connection window is raised to 2
// MiB.
constexpr std::int32_t kStreamWindow = 1 << 20;
constexpr std::int32_t kConnectionWindow = 2 << 20;

// Accepts both the standard and the URL-safe alphabet and skips any other character, padding
// included; leftover bits short of a byte are dropped. E.g. "QQ==": two 'Q' give 12 bits, acc
// 1040, 1040 >> 4 = 65, so "A".
std::string base64_decode_lenient(std::string_view in) {
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : in) {
        int v = c >= 'A' && c <= 'Z'   ? c - 'A'
                : c >= 'a' && c <= 'z' ? c - 'a' + 26
                : c >= '0' && c <= '9' ? c - '0' + 52
                : c == '+' || c == '-' ? 62
                : c == '/' || c == '_' ? 63
                                       : -1;
        if (v < 0) continue;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    return out;
}

// The entry points at the views' bytes without copying, so they must stay valid until
// nghttp2_submit_request has taken the headers.
nghttp2_nv header(std::string_view name, std::string_view value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
}

// A loop that ends normally passes no exception; one that throws a std::exception is logged at
// debug level only.
void log_task_end(std::exception_ptr e) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        log::debug("sivex_mgmt::grpc", "connection task ended", {{"error", ex.what()}});
    }
}

// Holds the connection for as long as one of its loops runs.
asio::awaitable<void> run_loop(std::shared_ptr<Connection> self, asio::awaitable<void> (Connection::*loop)()) {
    // run_loop's parameter keeps a shared_ptr for as long as the loop runs.
    co_await (self.get()->*loop)();
}

}  // namespace

// Builds the client session with callbacks that get this Connection back through the user pointer,
// and queues SETTINGS: no push, the stream window and a 64 KiB header list limit; nothing goes out
// until the write loop runs after start.
Connection::Connection(const asio::any_io_executor& ex, std::unique_ptr<Transport> transport, ServiceUrl url,
                       const ChannelOptions& options, std::shared_ptr<ChannelStats> stats)
    : ex_(ex),
      transport_(std::move(transport)),
      url_(std::move(url)),
      options_(options),
      stats_(std::move(stats)),
      want_write_(ex),
      keepalive_timer_(ex),
      last_frame_(std::chrono::steady_clock::now()) {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Connection::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &Connection::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Connection::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Connection::on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Connection::on_stream_close);
    nghttp2_session_client_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, 64 * 1024},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
}

Connection::~Connection() { nghttp2_session_del(session_); }

// Each loop keeps its own shared_ptr, so the Connection outlives its Channel until all three loops
// have ended.
void Connection::start() {
    auto self = shared_from_this();
    asio::co_spawn(ex_, run_loop(self, &Connection::read_loop), log_task_end);
    asio::co_spawn(ex_, run_loop(self, &Connection::write_loop), log_task_end);
    asio::co_spawn(ex_, run_loop(self, &Connection::keepalive_loop), log_task_end);
}

// A closed connection, one that got GOAWAY, or one whose session refuses new requests is not used
// for new calls.
bool Connection::usable() const {
    return !closed_ && !goaway_ && nghttp2_session_check_request_allowed(session_) != 0;
}

// Idempotent. Fails every open stream with Unavailable and the reason, wakes its waiters, then
// wakes the write loop and cancels the keepalive timer so each loop sees closed_ and ends.
void Connection::close(const std::string& reason) {
    if (closed_) return;
    closed_ = true;
    close_reason_ = reason;
    transport_->close();
    // The map is taken out before the streams are failed, so streams_ is already empty while their
    // waiters are notified.
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [id, s] : streams) {
        if (!s->final) s->final = Status{Code::Unavailable, reason, {}, {}};
        s->changed.notify();
    }
    want_write_.notify();
    keepalive_timer_.cancel();
}

void Connection::test_now(std::chrono::milliseconds deadline) {
    if (closed_ || ping_outstanding_) return;
    test_deadline_ = deadline;
    keepalive_timer_.cancel();
}

// A request given up front is framed and queued with sending closed, so the request body ends
// after it; without one, the data provider defers until send or close_send.
std::expected<std::shared_ptr<StreamState>, Status> Connection::open_stream(std::string_view path,
                                                                           std::optional<std::string> request,
                                                                           const Metadata& metadata) {
    // The text is the close reason once the connection has closed, else a generic one.
    if (!usable()) return std::unexpected(Status{Code::Unavailable, close_reason_.empty() ? "connection not usable" : close_reason_, {}, {}});
    auto s = std::make_shared<StreamState>(ex_, options_.receive_limit);
    std::vector<nghttp2_nv> nva{
        header(":method", "POST"),
        header(":scheme", url_.scheme),
        header(":path", path),
        header(":authority", url_.authority),
        header("content-type", "application/grpc"),
        header("te", "trailers"),
        header("user-agent", "sivex/" SIVEX_VERSION),
    };
    for (const auto& [name, value] : metadata) nva.push_back(header(name, value));
    if (request) {
        s->outbox.push_back(frame_message(*request));
        s->send_closed = true;
    }
    nghttp2_data_provider provider{};
    provider.source.ptr = s.get();
    provider.read_callback = &Connection::read_request;
    // The data source points at the StreamState; the shared_ptr stored in streams_ keeps it alive
    // until on_stream_close erases it.
    std::int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &provider, nullptr);
    if (id < 0) return std::unexpected(Status{Code::Unavailable, nghttp2_strerror(id), {}, {}});
    s->id = id;
    streams_[id] = s;
    kick();
    return s;
}

// Ignored once the stream has a final status, sending is closed or the connection is closed.
void Connection::send(StreamState& s, std::string_view message) {
    if (s.final || s.send_closed || closed_) return;
    s.outbox.push_back(frame_message(message));
    resume(s);
}

void Connection::close_send(StreamState& s) {
    if (s.final || s.send_closed || closed_) return;
    s.send_closed = true;
    resume(s);
}

// A stream whose read_request deferred for lack of bytes must be resumed, or nghttp2 does not ask
// it for data again.
void Connection::resume(StreamState& s) {
    if (s.deferred) {
        s.deferred = false;
        nghttp2_session_resume_data(session_, s.id);
    }
    kick();
}

// The Cancelled status is set first, so later data is dropped by on_data_chunk and finish_stream
// keeps it; RST_STREAM is sent only while the connection is open.
void Connection::cancel(StreamState& s) {
    if (s.final) return;
    s.final = Status{Code::Cancelled, "call cancelled by the caller", {}, {}};
    if (closed_) return;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_CANCEL);
    kick();
}

// Picks the final status in this order: a framing error, a grpc-status from headers or trailers, a
// non-200 HTTP status, a non-gRPC content type, an end without grpc-status, and else the reset
// code. E.g. HTTP 503 with no grpc-status gives status_from_http(503). Metadata is the headers
// followed by the trailers.
void Connection::finish_stream(StreamState& s, std::uint32_t error_code) {
    if (s.final) return;
    Metadata all = s.headers;
    all.insert(all.end(), s.trailers.begin(), s.trailers.end());
    if (s.reader.error()) {
        s.final = *s.reader.error();
    } else if (s.grpc_status) {
        s.final = Status{code_from_text(*s.grpc_status), percent_decode(s.grpc_message),
                         base64_decode_lenient(s.grpc_details), std::move(all)};
    } else if (s.headers_done && s.http_status != 200) {
        s.final = status_from_http(s.http_status);
        s.final->metadata = std::move(all);
    } else if (s.headers_done && !s.content_type.starts_with("application/grpc")) {
        s.final = Status{Code::Unknown, fmt::format("unexpected content-type \"{}\"", safe_text(s.content_type)), {},
                         std::move(all)};
    } else if (s.remote_ended) {
        s.final = Status{Code::Unknown, "the server ended the stream without a grpc-status", {}, std::move(all)};
    } else {
        s.final = status_from_reset(error_code);
    }
    // An OK end with part of a message still buffered becomes Internal.
    if (s.final->ok() && s.reader.mid_message())
        s.final = Status{Code::Internal, "the stream ended inside a message", {}, {}};
    s.changed.notify();
}

int Connection::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Connection*>(user);
    auto it = self->streams_.find(frame->hd.stream_id);
    // A second HEADERS block on a stream whose headers are done is its trailers.
    if (it != self->streams_.end() && it->second->headers_done) it->second->in_trailers = true;
    return 0;
}

int Connection::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                          const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    auto* self = static_cast<Connection*>(user);
    auto it = self->streams_.find(frame->hd.stream_id);
    if (it == self->streams_.end()) return 0;
    StreamState& s = *it->second;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
        int code = 0;
        // The :status digits are read as a decimal number, e.g. "200" gives 200.
        for (char c : v) code = code * 10 + (c - '0');
        s.http_status = code;
        return 0;
    }
    if (n.starts_with(":")) return 0;
    // content-type is taken from the headers only; the grpc-* values come from either block, and a
    // later one replaces an earlier one.
    if (n == "content-type" && !s.in_trailers) s.content_type = std::string(v);
    if (n == "grpc-status") s.grpc_status = std::string(v);
    if (n == "grpc-message") s.grpc_message = std::string(v);
    if (n == "grpc-status-details-bin") s.grpc_details = std::string(v);
    (s.in_trailers ? s.trailers : s.headers).emplace_back(std::string(n), std::string(v));
    return 0;
}

int Connection::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Connection*>(user);
    // Every frame resets the idle time the keepalive loop measures; while a PING is out, it also
    // ends that loop's wait.
    self->last_frame_ = std::chrono::steady_clock::now();
    if (self->ping_outstanding_) self->keepalive_timer_.cancel();
    if (frame->hd.type == NGHTTP2_GOAWAY) {
        // After GOAWAY no new call uses this connection; streams already open go on.
        self->goaway_ = true;
        return 0;
    }
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto it = self->streams_.find(frame->hd.stream_id);
    if (it == self->streams_.end()) return 0;
    StreamState& s = *it->second;
    if (frame->hd.type == NGHTTP2_HEADERS && !s.in_trailers) {
        // Informational (1xx) responses are followed by the real one.
        if (s.http_status >= 100 && s.http_status < 200) return 0;
        s.headers_done = true;
    }
    // END_STREAM on HEADERS or DATA marks the stream as ended by the server, which finish_stream
    // checks.
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) s.remote_ended = true;
    s.changed.notify();
    return 0;
}

int Connection::on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                              std::size_t len, void* user) {
    auto* self = static_cast<Connection*>(user);
    auto it = self->streams_.find(stream_id);
    if (it == self->streams_.end()) return 0;
    StreamState& s = *it->second;
    if (s.final) return 0;
    // The reader appends whole messages to the inbox; when it refuses the bytes, its error becomes
    // the final status, the stream is reset, and later chunks are dropped.
    if (!s.reader.feed(data, len, s.inbox)) {
        s.final = *s.reader.error();
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
    }
    s.changed.notify();
    return 0;
}

int Connection::on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user) {
    auto* self = static_cast<Connection*>(user);
    auto it = self->streams_.find(stream_id);
    if (it == self->streams_.end()) return 0;
    // The copied shared_ptr keeps the state alive after erasing, and erasing first means the
    // stream is gone from the map when its waiters wake.
    auto s = it->second;
    self->streams_.erase(it);
    self->finish_stream(*s, error_code);
    return 0;
}

// Copies queued bytes across messages until the buffer is full, tracking the offset into the front
// one. E.g. with length 16384 and a 20000-byte frame, one call sends 16384 and the next 3616. EOF
// is flagged once the queue is empty and sending closed, even with bytes in this call.
ssize_t Connection::read_request(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                                 std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* s = static_cast<StreamState*>(source->ptr);
    std::size_t n = 0;
    while (n < length && !s->outbox.empty()) {
        const std::string& front = s->outbox.front();
        std::size_t take = std::min(length - n, front.size() - s->out_offset);
        std::memcpy(buf + n, front.data() + s->out_offset, take);
        n += take;
        s->out_offset += take;
        if (s->out_offset == front.size()) {
            s->outbox.pop_front();
            s->out_offset = 0;
        }
    }
    if (s->outbox.empty() && s->send_closed) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }
    if (n == 0) {
        s->deferred = true;
        return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(n);
}

// nghttp2 runs the callbacks above inside mem_recv. closed_ is checked after each read because
// close may run while the read is suspended; a read error or protocol error closes the connection.
asio::awaitable<void> Connection::read_loop() {
    std::vector<std::uint8_t> buf(16 * 1024);
    while (!closed_) {
        auto [ec, n] = co_await transport_->read_some(asio::buffer(buf));
        if (closed_) co_return;
        if (ec) {
            close(ec == asio::error::eof ? std::string("connection closed by the server")
                                         : Error::from_error_code(ec).message());
            co_return;
        }
        stats_->bytes_received += n;
        ssize_t rv = nghttp2_session_mem_recv(session_, buf.data(), n);
        if (rv < 0) {
            close(fmt::format("HTTP/2 protocol error: {}", nghttp2_strerror(static_cast<int>(rv))));
            co_return;
        }
        // Handling received frames can leave frames to send, such as acknowledgements and window
        // updates.
        kick();
    }
}

// Gathers frames from nghttp2 into one write of about 64 KiB at most; the last chunk may take a
// batch past that.
asio::awaitable<void> Connection::write_loop() {
    std::string out;
    while (!closed_) {
        out.clear();
        for (;;) {
            const std::uint8_t* data = nullptr;
            ssize_t n = nghttp2_session_mem_send(session_, &data);
            if (n < 0) {
                close(fmt::format("HTTP/2 protocol error: {}", nghttp2_strerror(static_cast<int>(n))));
                co_return;
            }
            if (n == 0) break;
            out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
            if (out.size() >= 64 * 1024) break;
        }
        if (out.empty()) {
            // With nothing left to read or write the session is over, as after GOAWAY with every
            // stream done; otherwise the loop sleeps until woken.
            if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
                close("connection closed after GOAWAY");
                co_return;
            }
            co_await want_write_.wait();
            continue;
        }
        auto [ec, n] = co_await transport_->write(asio::buffer(out));
        if (closed_) co_return;
        if (ec) {
            close(Error::from_error_code(ec).message());
            co_return;
        }
        stats_->bytes_sent += n;
    }
}

// Sleeps until keepalive_interval after the last frame; a cancel from a new frame just re-arms
// from it. Only a full idle interval, or a test request, sends a PING, then waits the timeout for
// any frame.
asio::awaitable<void> Connection::keepalive_loop() {
    using clock = std::chrono::steady_clock;
    while (!closed_) {
        keepalive_timer_.expires_at(last_frame_ + options_.keepalive_interval);
        co_await keepalive_timer_.async_wait(use_tuple);
        if (closed_) co_return;
        const auto timeout = test_deadline_.value_or(options_.keepalive_timeout);
        // E.g. an interval of 30s, a frame at t=10 and a wake at t=30 after a cancel: not idle
        // yet, so the timer is set for t=40.
        if (!test_deadline_ && clock::now() < last_frame_ + options_.keepalive_interval) continue;
        test_deadline_.reset();
        auto sent = clock::now();
        nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
        ++stats_->pings_sent;
        kick();
        // Any frame (the ACK included) ends this wait early through on_frame_recv.
        ping_outstanding_ = true;
        keepalive_timer_.expires_after(timeout);
        co_await keepalive_timer_.async_wait(use_tuple);
        ping_outstanding_ = false;
        if (closed_) co_return;
        // No frame at all since the PING went out means it went unanswered.
        if (last_frame_ < sent) {
            close(fmt::format("keep-alive PING not answered within {}ms", timeout.count()));
            co_return;
        }
    }
}

}  // namespace sivex::mgmt::grpc
