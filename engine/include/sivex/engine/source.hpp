// Where the engine gets its desired state: one operation, next_map, that yields a
// network map or a SourceError.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "sivex/core/error.hpp"
#include "sivex/engine/network_map.hpp"

namespace sivex::engine {

namespace asio = boost::asio;

// Kind tags of SourceError's errors, so a SourceError can travel as a sivex::Error.
inline constexpr std::string_view kSourceIoKind = "source.io";
inline constexpr std::string_view kSourceParseKind = "source.parse";
inline constexpr std::string_view kSourceNeedsLoginKind = "source.needs_login";
inline constexpr std::string_view kSourceOtherKind = "source.other";

// Why a source yielded no map. Io and Parse keep the underlying error as their cause.
class SourceError {
public:
    enum class Kind { Io, Parse, NeedsLogin, Other };

    // "io: {}" around an I/O error (for instance Error::from_errno).
    static SourceError io(Error io_error);
    // "parse: {}" around a JSON error.
    static SourceError parse(Error json_error);
    // "authentication required".
    static SourceError needs_login();
    // The text itself.
    static SourceError other(std::string text);
    // The error's own message as the text; its causes stay behind it, so a log can tell a
    // refused connection from a certificate that did not verify.
    static SourceError other(Error error);

    Kind kind() const { return kind_; }
    // The display text ("io: No such file or directory (os error 2)", ...).
    const std::string& text() const { return error_.message(); }
    // The error with its cause chain.
    const Error& error() const { return error_; }

private:
    SourceError(Kind kind, Error error) : kind_(kind), error_(std::move(error)) {}
    Kind kind_;
    Error error_;
};

using SourceResult = std::expected<NetworkMap, SourceError>;

// A network-map source. Implementations: StaticSource (a JSON file) and the
// management service's source.
//
// Contract with the engine's run loop:
//  - next_map is called again and again on the engine's task, never concurrently
//    with itself; each call yields the next desired state or an error.
//  - Errors are values. next_map must not let an expected failure escape as an
//    exception: the engine races next_map against local-network notifications,
//    and a branch that throws would never end that race.
//  - The engine may abandon a pending call: the coroutine is then cancelled (its
//    next suspension point resumes with operation_aborted and it unwinds). An
//    abandoned call is not a failed one: keep connection state and anything
//    already received in the source object (not in the call's frame), release
//    locks through RAII, and do not tear down or reset anything because of the
//    cancellation. The next call starts afresh and finds what was stored.
class NetworkMapSource {
public:
    virtual ~NetworkMapSource() = default;
    virtual asio::awaitable<SourceResult> next_map() = 0;
    // The machine's uplink changed: a source that holds a connection tests it now (it is replaced
    // when it does not answer within `deadline`). Never waits.
    virtual void on_uplink_changed(std::chrono::milliseconds /*deadline*/) {}
};

}  // namespace sivex::engine
