// One HTTP/2 connection driven by nghttp2 (sans-io) from this thread's coroutines: a reader feeding
// mem_recv, a writer draining mem_send, and the keep-alive PING timer.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nghttp2/nghttp2.h>

#include "sivex/core/error.hpp"
#include "sivex/mgmt/grpc/channel.hpp"
#include "sivex/mgmt/grpc/event.hpp"
#include "sivex/mgmt/grpc/framing.hpp"
#include "sivex/mgmt/grpc/status.hpp"
#include "transport.hpp"

namespace sivex::mgmt::grpc {

// Everything one call's stream holds; shared by the call handle and the connection's registry.
struct StreamState {
    StreamState(const boost::asio::any_io_executor& ex, std::size_t limit) : reader(limit), changed(ex) {}

    std::int32_t id = -1;
    // Response side.
    bool headers_done = false;   // the first HEADERS block came
    bool remote_ended = false;   // END_STREAM came from the server
    bool in_trailers = false;
    int http_status = 0;
    std::string content_type;
    Metadata headers;
    Metadata trailers;
    std::optional<std::string> grpc_status;
    std::string grpc_message;
    std::string grpc_details;
    MessageReader reader;
    std::deque<std::string> inbox;
    std::optional<Status> final;  // set once the stream is over (OK for a clean end)
    // Request side.
    std::deque<std::string> outbox;
    std::size_t out_offset = 0;
    bool send_closed = false;
    bool deferred = false;
    Event changed;
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(const boost::asio::any_io_executor& ex, std::unique_ptr<Transport> transport, ServiceUrl url,
               const ChannelOptions& options, std::shared_ptr<ChannelStats> stats);
    ~Connection();

    // Starts the reader, writer and keep-alive tasks; they end when the connection closes.
    void start();
    // Can take a new stream: open and no GOAWAY received.
    bool usable() const;
    // Closes the socket and fails every open stream with UNAVAILABLE.
    void close(const std::string& reason);
    // A keep-alive PING now, whatever the interval; unanswered within `deadline`, the connection
    // closes. A PING already in flight keeps its own deadline.
    void test_now(std::chrono::milliseconds deadline);

    // Opens a stream; with a request, sends it and ends the request side.
    std::expected<std::shared_ptr<StreamState>, Status> open_stream(std::string_view path,
                                                                    std::optional<std::string> request,
                                                                    const Metadata& metadata);
    void send(StreamState& s, std::string_view message);
    void close_send(StreamState& s);
    // Resets a stream the caller no longer wants (CANCEL).
    void cancel(StreamState& s);

private:
    boost::asio::awaitable<void> read_loop();
    boost::asio::awaitable<void> write_loop();
    boost::asio::awaitable<void> keepalive_loop();
    void kick() { want_write_.notify(); }
    // Wakes the writer for a stream with more to send, resuming its data if nghttp2 was told to wait.
    void resume(StreamState& s);
    void finish_stream(StreamState& s, std::uint32_t error_code);

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame*, void*);
    static int on_header(nghttp2_session*, const nghttp2_frame*, const std::uint8_t*, std::size_t,
                         const std::uint8_t*, std::size_t, std::uint8_t, void*);
    static int on_frame_recv(nghttp2_session*, const nghttp2_frame*, void*);
    static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t, const std::uint8_t*, std::size_t, void*);
    static int on_stream_close(nghttp2_session*, std::int32_t, std::uint32_t, void*);
    static ssize_t read_request(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t, std::uint32_t*,
                                nghttp2_data_source*, void*);

    boost::asio::any_io_executor ex_;
    std::unique_ptr<Transport> transport_;
    ServiceUrl url_;
    ChannelOptions options_;
    std::shared_ptr<ChannelStats> stats_;
    nghttp2_session* session_ = nullptr;
    std::map<std::int32_t, std::shared_ptr<StreamState>> streams_;
    Event want_write_;
    boost::asio::steady_timer keepalive_timer_;
    std::chrono::steady_clock::time_point last_frame_;
    bool closed_ = false;
    bool goaway_ = false;
    bool ping_outstanding_ = false;
    std::optional<std::chrono::milliseconds> test_deadline_;  // a test_now waiting for its PING
    std::string close_reason_;
};

}  // namespace sivex::mgmt::grpc
