// The relay client's loop (connect, serve, back off) and the reader and writer of a connection.
#include "sivex/relay/client.hpp"

#include <algorithm>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "connection.hpp"
#include "sivex/core/await.hpp"
#include "sivex/core/log.hpp"
#include "sivex/relay/url.hpp"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace sivex::relay {
namespace {

constexpr std::string_view kManagerTarget = "sivex_engine::relay_mgr";
constexpr std::string_view kTransportTarget = "sivex_relay::transport";

// A stop ends this pause with a throw, and with it the loop that waits.
asio::awaitable<void> stoppable_sleep(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// Frames from the queue, as many as fit in one buffer per write: never more than one write per frame.
asio::awaitable<void> write_loop(std::shared_ptr<Connection> conn, std::shared_ptr<FrameQueue> queue) {
    std::vector<std::uint8_t> out(64 * 1024);
    MaskSource masks;
    while (true) {
        bool more = co_await queue->wait();
        if (!more) co_return;
        std::size_t used = 0;
        while (auto frame = queue->front()) {
            std::size_t size = client_frame_size(frame->payload.size());
            if (used > 0 && used + size > out.size()) break;
            if (size > out.size()) out.resize(size);  // a control frame larger than any datagram
            used += encode_client_frame(std::span(out).subspan(used), frame->opcode, frame->payload, masks.next());
            queue->pop();
        }
        auto [ec, n] = co_await conn->stream.write(asio::buffer(out.data(), used));
        if (ec) co_return;  // the reader notices the broken connection too
    }
}

// Frames from the relay until it closes, fails or the idle watchdog ends the race.
asio::awaitable<void> read_loop(std::shared_ptr<Connection> conn, std::shared_ptr<FrameQueue> queue,
                                std::shared_ptr<ProxyRegistry> registry) {
    while (true) {
        auto frame = co_await conn->reader.next(conn->stream);
        if (!frame) {
            log::debug(kTransportTarget, "relay read ended", {{"error", log::quoted(frame.error().chain_text())}});
            co_return;
        }
        conn->last_frame = std::chrono::steady_clock::now();
        if (frame->opcode == opcode::kClose) co_return;
        if (frame->opcode == opcode::kPing) {
            if (!queue->push(WsFrame{opcode::kPong, {frame->payload.begin(), frame->payload.end()}})) co_return;
            continue;
        }
        if (frame->opcode != opcode::kBinary) continue;
        RelayMessage m = decode_relay_message(frame->payload);
        switch (m.kind) {
            case RelayMessage::Kind::Transport:
                if (log::enabled(log::Level::Trace, kTransportTarget))
                    log::trace(kTransportTarget, "relay rx: transport", {{"len", m.inbound.payload.size()}});
                registry->deliver_relay_downlink(m.inbound);
                break;
            case RelayMessage::Kind::TransportTooShort:
                log::debug(kTransportTarget, "relay rx: transport decode failed", {{"len", frame->payload.size()}});
                break;
            case RelayMessage::Kind::HealthCheck:
                if (!queue->push(WsFrame{opcode::kBinary, {kHealthCheck.begin(), kHealthCheck.end()}})) co_return;
                break;
            case RelayMessage::Kind::Close: co_return;
            case RelayMessage::Kind::Ignored: break;
        }
    }
}

// Ends the connection when no frame has come for the idle limit (restarted by every frame).
asio::awaitable<void> idle_watchdog(std::shared_ptr<Connection> conn, std::chrono::milliseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (true) {
        auto due = conn->last_frame + limit;
        if (std::chrono::steady_clock::now() >= due) co_return;
        timer.expires_at(due);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

asio::awaitable<void> wait_forever() {
    asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await timer.async_wait(asio::use_awaitable);
}

// The proxies send from now on; then the relay manager is told (it re-offers from its own tasks).
// Lasts as long as the connection.
asio::awaitable<void> open_to_proxies(std::function<void()> on_connected, std::shared_ptr<ProxyRegistry> registry,
                                      std::shared_ptr<FrameQueue> queue) {
    registry->set_relay_tx(queue);
    if (on_connected) {
        try {
            on_connected();
        } catch (const std::exception& e) {
            log::warn(kManagerTarget, "relay: connected hook failed", {{"error", log::quoted(e.what())}});
        }
    }
    co_await wait_forever();
}

// An address peers could dial: a relay URL this client would dial itself, naming a server, with no
// byte that the reply's text decoding had to replace.
bool dialable(const std::string& address) {
    auto target = relay_target(address);
    return target && valid_server_name(target->host) && address.find("\xef\xbf\xbd") == std::string::npos;
}

// Offers name the relay by the address its auth reply gave; with none, or one no peer could dial,
// peers would be offered no relay they can reach and the connection would still pass every health
// check, so no relayed path would form for as long as it lasts. The URL we reached it by is one
// peers can reach too.
void take_dialled_url_if_unnamed(Connection& conn, const std::string& dialled) {
    if (conn.instance.empty())
        log::warn(kManagerTarget, "relay: no instance address in the auth reply; using the dialled URL",
                  {{"url", dialled}});
    else if (!dialable(conn.instance))
        log::warn(kManagerTarget, "relay: instance address in the auth reply does not read; using the dialled URL",
                  {{"url", dialled}, {"value", log::quoted(conn.instance)}});
    else
        return;
    conn.instance = dialled;
}

}  // namespace

void RelayUrlSlot::set(std::string url) {
    std::lock_guard lock(mutex_);
    url_ = std::move(url);
}

std::optional<std::string> RelayUrlSlot::get() const {
    std::lock_guard lock(mutex_);
    if (url_.empty()) return std::nullopt;
    return url_;
}

RelayClient::RelayClient(asio::any_io_executor ex, ClientOptions options)
    : ex_(std::move(ex)), options_(std::move(options)), redial_wake_(ex_, asio::steady_timer::time_point::max()) {
    if (!options_.url_slot) options_.url_slot = std::make_shared<RelayUrlSlot>();
}

void RelayClient::redial() {
    ++redials_;
    redial_wake_.cancel();
}

asio::awaitable<void> RelayClient::wait_redial(std::uint64_t seen) {
    while (redials_ == seen) {
        redial_wake_.expires_at(asio::steady_timer::time_point::max());
        // redial() ends this wait without an error; when the awaiting operation itself is
        // cancelled, the next await of this loop throws.
        co_await redial_wake_.async_wait(use_tuple);
    }
}

asio::awaitable<void> RelayClient::run() {
    const ClientTimings& t = options_.timings;
    auto backoff = t.backoff_first;
    while (true) {
        const std::uint64_t seen = redials_;
        RelayCredentials creds = options_.read_settings ? options_.read_settings() : RelayCredentials{};
        if (creds.relay_url.empty() || creds.token_payload.empty()) {
            co_await stoppable_sleep(t.settings_poll);
            continue;
        }
        // An attempt over the old uplink may hang until its deadline: a redial starts over.
        auto attempt = connect_relay(creds, options_.own_key, t, options_.extra_roots_pem_for_test) ||
                       wait_redial(seen);
        auto attempted = co_await std::move(attempt);
        if (attempted.index() == 1) {
            backoff = t.backoff_first;
            continue;
        }
        auto& conn = std::get<0>(attempted);
        if (!conn) {
            log::warn(kManagerTarget, "relay: connect failed", {{"error", log::quoted(conn.error().chain_text())}});
        } else {
            ++connections_;
            backoff = t.backoff_first;
            take_dialled_url_if_unnamed(**conn, creds.relay_url);
            co_await serve(std::move(*conn), seen);
        }
        if (redials_ != seen) {
            backoff = t.backoff_first;
            continue;
        }
        auto paused = stoppable_sleep(backoff) || wait_redial(seen);
        auto woken = co_await std::move(paused);
        if (woken.index() == 1) {
            backoff = t.backoff_first;
            continue;
        }
        backoff = std::min(backoff * 2, t.backoff_max);
    }
}

asio::awaitable<void> RelayClient::serve(std::shared_ptr<Connection> conn, std::uint64_t redials_seen) {
    auto queue = std::make_shared<FrameQueue>(ex_, options_.writer_queue_bytes);
    conn->last_frame = std::chrono::steady_clock::now();
    options_.url_slot->set(conn->instance);
    log::info(kManagerTarget, "relay: connected + authed", {{"instance", log::quoted(conn->instance)}});
    auto registry = options_.registry;
    try {
        // Whichever ends first (reader, idle limit, writer fault) ends the connection.
        // (Built first: the argument copies must not be temporaries of the co_await expression.)
        auto connection = (read_loop(conn, queue, registry) || idle_watchdog(conn, options_.timings.read_idle)) ||
                          write_loop(conn, queue) || open_to_proxies(options_.on_connected, registry, queue) ||
                          wait_redial(redials_seen);
        co_await std::move(connection);
    } catch (...) {
        // Our own cancellation: tidy up below, then let it through.
        registry->clear_relay_tx();
        queue->close();
        conn->close();
        options_.url_slot->clear();
        throw;
    }
    registry->clear_relay_tx();
    queue->close();
    conn->close();
    options_.url_slot->clear();
    if (options_.on_disconnected) options_.on_disconnected();
    if (redials_ != redials_seen) {
        log::info(kManagerTarget, "relay: uplink changed; reconnecting");
        co_return;
    }
    log::warn(kManagerTarget, "relay: disconnected; reconnecting");
}

}  // namespace sivex::relay
