// GrpcSource::next_map: connect, server key, sealed login and Sync stream when the
// connection is missing, then the frame loop with its wait limit.
#include "sivex/engine/grpc_source.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "sivex/core/log.hpp"
#include "sivex/engine/sync_frame.hpp"
#include "sivex/mgmt/grpc/event.hpp"
#include "sivex/mgmt/messages.hpp"

namespace sivex::engine {
namespace {

constexpr const char* kTarget = "sivex_engine::grpc_source";

// Matched as substrings of the lowercased failure text, so every marker has to be written in lower
// case to ever match.
constexpr std::string_view kNeedsLoginMarkers[] = {
    "permissiondenied",           "unauthenticated", "unauthorized", "does not have permission",
    "authentication credentials", "no peer auth method", "setup key or interactive",
};

// The engine abandoned this call: unwind without touching the connection.
asio::awaitable<void> throw_if_abandoned() {
    // Called right after each awaited management call and before its result is stored, so a
    // cancellation recorded while the call ran still turns into operation_aborted even when the
    // call itself completed.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
}

// 30000 gives "30s", 2500 gives "2500ms".
std::string fmt_limit(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) return fmt::format("{}s", limit.count() / 1000);
    return fmt::format("{}ms", limit.count());
}

}  // namespace

std::chrono::milliseconds sync_frame_wait() {
#ifdef SIVEX_TEST_HOOKS
    // Under test hooks only: a positive value read in full by strtoll overrides the wait; "abc",
    // "10x", "0" or "-5" fall back to kSyncFrameWait.
    if (const char* v = std::getenv("SIVEX_SYNC_FRAME_WAIT_MS_FOR_TEST")) {
        char* end = nullptr;
        long long ms = std::strtoll(v, &end, 10);
        if (end != v && *end == '\0' && ms > 0) return std::chrono::milliseconds(ms);
    }
#endif
    return kSyncFrameWait;
}

// Case-insensitive: "rpc error: code = PermissionDenied" lowercases to contain "permissiondenied"
// and counts as needing login.
bool is_needs_login(std::string_view failure_text) {
    std::string lower(failure_text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::any_of(std::begin(kNeedsLoginMarkers), std::end(kNeedsLoginMarkers),
                       [&](std::string_view m) { return lower.find(m) != std::string::npos; });
}

// Releases the source's lock when the call ends, returns or unwinds.
class GrpcSource::Guard {
public:
    explicit Guard(GrpcSource* owner) : owner_(owner) {}
    // The moved-from guard is left without an owner, so only one guard ever releases the lock,
    // even though lock() returns it by moving.
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
        if (!owner_) return;
        // Clears the flag before notifying, so each woken waiter in lock() finds it free when it
        // checks again.
        owner_->locked_ = false;
        owner_->unlocked_->notify();
    }

private:
    GrpcSource* owner_;
};

// Members are initialised before the body runs, so keys_ already holds its copy when the body
// wipes the by-value parameter's private key.
GrpcSource::GrpcSource(std::string url, KeyPair keys, std::string setup_key, std::string hostname,
                       std::uint16_t keepalive_secs, GrpcSourceTuning tuning)
    : keys_(keys),
      url_(std::move(url)),
      setup_key_(std::move(setup_key)),
      hostname_(std::move(hostname)),
      keepalive_secs_(keepalive_secs),
      tuning_(std::move(tuning)) {
    wipe(keys.private_key.bytes.data(), keys.private_key.bytes.size());
}

// The setup key and private key are wiped before their storage is freed.
GrpcSource::~GrpcSource() {
    wipe(setup_key_.data(), setup_key_.size());
    wipe(keys_.private_key.bytes.data(), keys_.private_key.bytes.size());
}

GrpcSource::State GrpcSource::state() const {
    // Checked first: a stream is only opened over an existing client, so Streaming implies Keyed.
    if (conn_.stream) return State::Streaming;
    if (conn_.client) return State::Keyed;
    return State::Disconnected;
}

asio::awaitable<GrpcSource::Guard> GrpcSource::lock() {
    // The event is made on first use, since the executor is only known inside a coroutine.
    if (!unlocked_) unlocked_ = std::make_shared<mgmt::grpc::Event>(co_await asio::this_coro::executor);
    // A loop and not a single wait: after a notify another waiter may take the lock first; copying
    // the shared pointer keeps the event alive while this coroutine waits on it.
    while (locked_) {
        auto event = unlocked_;
        co_await event->wait();
    }
    locked_ = true;
    co_return Guard(this);
}

SourceError GrpcSource::reset_with(std::string text) {
    // Drops the client, server key, stream and any held frame together, so the next next_map
    // connects from scratch.
    conn_ = ConnState{};
    return SourceError::other(std::move(text));
}

SourceError GrpcSource::reset_with(const Error& error) {
    conn_ = ConnState{};
    return SourceError::other(error);
}

// conn_ is filled only after both the channel and the server key arrive, so a failure stores
// nothing and needs no reset.
asio::awaitable<std::optional<SourceError>> GrpcSource::connect() {
    log::info(kTarget, "grpc: connecting to management", {{"url", url_}});
    auto client = co_await mgmt::connect_management(url_, tuning_.channel);
    co_await throw_if_abandoned();
    if (!client) co_return SourceError::other(client.error());
    auto key = co_await mgmt::get_server_key(*client);
    co_await throw_if_abandoned();
    if (!key) co_return SourceError::other(key.error());
    conn_.client.emplace(std::move(*client));
    conn_.server_key = *key;
    co_return std::nullopt;
}

asio::awaitable<std::optional<SourceError>> GrpcSource::open_stream() {
    // Needs the client and server key that connect() stored; login failures are sorted into
    // needs-login or a plain reset by their message text.
    auto login = co_await mgmt::login_peer(*conn_.client, *conn_.server_key, keys_, setup_key_, std::string(),
                                           mgmt::system_meta(hostname_));
    co_await throw_if_abandoned();
    if (!login) {
        std::string text = login.error().message();
        if (is_needs_login(text)) {
            // Reset here as well, since needs_login carries no text for reset_with.
            conn_ = ConnState{};
            co_return SourceError::needs_login();
        }
        co_return reset_with(login.error());
    }
    log::info(kTarget, "grpc: login ok", {{"hostname", hostname_}});

    auto stream = co_await mgmt::open_sync(*conn_.client, *conn_.server_key, keys_, mgmt::system_meta(hostname_));
    co_await throw_if_abandoned();
    if (!stream) co_return reset_with(stream.error());
    conn_.stream.emplace(std::move(*stream));
    log::info(kTarget, "grpc: sync stream open");
    co_return std::nullopt;
}

asio::awaitable<SourceResult> GrpcSource::next_frame_map() {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
        // A frame held back by an earlier, abandoned call is consumed first, before the stream is
        // read again.
        std::optional<management::EncryptedMessage> frame = std::exchange(conn_.taken, std::nullopt);
        if (!frame) {
            asio::steady_timer limit(co_await asio::this_coro::executor, tuning_.frame_wait);
            // Outcome index 0 is the stream's result and index 1 the timer; the timer winning
            // means no frame came within frame_wait.
            auto outcome = co_await (mgmt::next_sync_frame(*conn_.stream) ||
                                     limit.async_wait(asio::as_tuple(asio::use_awaitable)));
            auto* received = std::get_if<0>(&outcome);
            // Only a successful read carrying a frame sets it; a successful read with no frame
            // means the server ended the stream.
            if (received && received->has_value() && received->value()) frame = std::move(*received->value());
            // A frame already off the stream when the engine gave up waits for the next call.
            if (frame) conn_.taken = std::move(frame);
            // The frame sits in conn_.taken while abandonment is checked, then is taken back when
            // the call goes on.
            co_await throw_if_abandoned();
            frame = std::exchange(conn_.taken, std::nullopt);
            // Example: frame_wait of 30000 ms gives "sync stream idle for 30s — reconnecting", and
            // the connection is dropped.
            if (!received) co_return std::unexpected(reset_with(
                fmt::format("sync stream idle for {} — reconnecting", fmt_limit(tuning_.frame_wait))));
            if (!received->has_value()) co_return std::unexpected(reset_with(mgmt::grpc::to_text(received->error())));
            if (!frame) co_return std::unexpected(reset_with("sync stream closed by server"));
        }

        // Only the sealed body is needed from here on; a large map's frame goes now.
        std::string sealed = std::move(*frame->mutable_body());
        frame.reset();
        // An error flagged reconnect drops the connection; other errors are returned with the
        // stream kept; success without a map reads the next frame.
        auto opened = open_sync_map(std::move(sealed), keys_.private_key, *conn_.server_key, keepalive_secs_);
        if (!opened && opened.error().reconnect) co_return std::unexpected(reset_with(std::move(opened.error().text)));
        if (!opened) co_return std::unexpected(SourceError::other(std::move(opened.error().text)));
        if (!*opened) {
            log::debug(kTarget, "grpc: sync frame without a network map; awaiting next");
            continue;
        }
        co_return std::move(**opened);
    }
}

void GrpcSource::on_uplink_changed(std::chrono::milliseconds deadline) {
    // A connection that died with the old uplink fails the Sync stream after the deadline, and
    // the next call reconnects; one that still answers is kept.
    if (conn_.client) conn_.client->channel().test_connection(deadline);
}

asio::awaitable<SourceResult> GrpcSource::next_map() {
    // Serialises callers: a second next_map waits here, so only one call uses conn_ at a time; the
    // guard frees the lock on every exit.
    Guard guard = co_await lock();
    // One co_await per plain statement: GCC 12 mishandles co_await inside larger expressions.
    if (!conn_.client) {
        std::optional<SourceError> failed = co_await connect();
        if (failed) co_return std::unexpected(std::move(*failed));
    }
    if (!conn_.stream) {
        std::optional<SourceError> failed = co_await open_stream();
        if (failed) co_return std::unexpected(std::move(*failed));
    }
    SourceResult result = co_await next_frame_map();
    co_return result;
}

}  // namespace sivex::engine
