// The LAN web UI of `up --web`: one page, a status API and a settings API over a
// small HTTP/1.1 server (one request per connection).
//
// The pieces below the server are pure so that tests can drive them without
// sockets: reading a request head, the authorization rule, the JSON writers and
// the form decoder. The server (webui_server.cpp) only moves bytes and applies
// the limits; the routes (webui_api.cpp) run `wg`, `uci` and `sh` through the
// host command runner.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "sivex/core/error.hpp"
#include "sivex/core/form.hpp"
#include "sivex/engine/status.hpp"
#include "sivex/wg/command.hpp"

namespace sivex::webui {

namespace asio = boost::asio;

inline constexpr const char* kTarget = "sivex::webui";
// A head longer than this, its blank line not counted, is refused with 431.
inline constexpr std::size_t kMaxHead = 65536;
// A larger declared body is refused with 413 before any of it is read.
inline constexpr std::size_t kMaxBody = 65536;
// Connection tasks at once; with all taken, the one that has waited longest
// since its reply went out is closed to make room, else the one that has waited
// longest without a whole request, head and declared body (nor bytes unread in
// its socket).
inline constexpr std::size_t kMaxConnections = 16;

// What the settings routes share across connections, through every copy of WebUiState.
struct Staging {
    // Saves and readings under way. uci stages sets in one place per package until a commit or a
    // revert, so a second save would commit or drop the first one's values, and a reading beside a
    // save would show values that may never be stored: a save runs alone.
    int saving = 0;
    int reading = 0;
    // A failed save's sets are still staged, its revert having failed too. They are dropped before
    // the settings are next read or written; until they can be, both fail.
    bool left = false;
};

// What every connection task gets a copy of.
struct WebUiState {
    std::optional<std::string> password;  // absent: LAN-only, no authentication
    std::string iface;                    // the WireGuard interface
    engine::StatusHandle status;
    std::shared_ptr<wg::Runner> runner;  // runs wg, uci and sh
    std::shared_ptr<Staging> staging = std::make_shared<Staging>();
};

struct WebRequest {
    std::string method;
    std::string path;
    std::optional<std::string> authorization;  // the trimmed value of the last one
    std::optional<std::string> origin;         // likewise
    std::optional<std::string> host;           // the trimmed value; a second one is malformed
    std::uint64_t content_length = 0;          // 0 when absent or not a number
    // The body's length cannot be known: a Content-Length that is not a number, or two that
    // differ. Read as 0, such a request would run its route on a body it never had.
    bool length_unknown = false;
    // Transfer-Encoding is present: only declared lengths are read here.
    bool transfer_encoded = false;
    // A line that is no field (no colon; folded onto the one before), a name that is no token (a
    // blank or other white space before its colon), a value with a control other than a tab in
    // it, a CR or LF that is not part of a CRLF, a second Host or one that names no host: readers
    // disagree on what such a head means.
    bool malformed = false;
    // The first line is not exactly METHOD SP TARGET SP HTTP/D.D; method and path stay unset.
    bool bad_request_line = false;
    // The version's major number is not 1: its framing is not this reader's to guess.
    bool other_version = false;
    std::string body;
};

// The end of the head ("\r\n\r\n") in buf, searching from `from`, or npos.
std::size_t find_head_end(std::string_view buf, std::size_t from = 0);
// The request described by the head (the text before the blank line); the body
// is left empty.
WebRequest parse_head(std::string_view head);
// One or more decimal digits and nothing else; nullopt otherwise or on overflow.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);
// The first CR not followed by LF, or LF not following a CR, at or after `from`; npos when none.
// A CR that ends buf is not yet one (its LF may come in the next read).
std::size_t find_bare_break(std::string_view buf, std::size_t from = 0);

// Standard base64 alphabet; blanks, tabs, line breaks, form feeds and every "="
// are skipped; leftover bits are dropped; any other character fails.
std::optional<std::string> decode_base64_lenient(std::string_view text);
// Whether the request may pass when a password is set: "Basic " (this case),
// lenient base64, a ":" in the decoded text, and the text after it equal to the
// password. The comparison takes the same time whatever the texts hold.
bool authorized(const std::optional<std::string>& authorization, std::string_view password);
// False only when the request carries an Origin that is not "http://" + its Host:
// a page on another site must not post settings through the owner's browser.
bool same_origin(const WebRequest& request);
// Whether a Host header names this router as a LAN client would: an IP literal,
// a single-label name, or a name under a local-only suffix (.lan, .local,
// .home.arpa, .internal, .localhost), with or without a port. A page that
// rebinds its own public name to the router passes the Origin rule but not this.
bool local_host_name(std::string_view host);

// Where a connection comes from, as far as the password-less rule cares.
enum class Source { Lan, Overlay, Other };
struct LocalNet {
    std::string iface;
    asio::ip::address_v4 address;
    unsigned prefix = 32;
};
// Lan: the client lies in a network of one of this host's interfaces other than
// the overlay. Overlay: it lies in an overlay network, or reached us on an
// overlay address. Other: anything else (routed from elsewhere).
Source classify_source(const std::vector<LocalNet>& nets, std::string_view overlay_iface,
                       const asio::ip::address_v4& remote, const asio::ip::address_v4& local);
// This host's IPv4 interface networks, read without running a program.
std::vector<LocalNet> read_local_nets();

std::string json_quote(std::string_view text);
// One x-www-form-urlencoded component, "+" as a blank, bad escapes kept as-is.
using sivex::form_decode;

// A whole reply: the head template and the body.
std::string reply(std::string_view status, std::string_view content_type, std::string_view body);
// The one reply that does not follow the template.
std::string unauthorized_reply();

// The status document from a copy of the record, `wg show IF latest-handshakes`
// (absent when wg did not run or failed) and the current Unix time.
std::string status_document(const engine::EngineStatus& status, const std::string& iface,
                            const std::optional<std::string>& handshakes, std::uint64_t now);
// Peers whose handshake is non-zero and under 180 s old.
std::uint32_t count_recent_handshakes(std::string_view wg_output, std::uint64_t now);

// The settings in the order the API lists them.
inline constexpr std::string_view kSettings[] = {"enabled",   "management_url", "hostname",  "log_level",
                                                 "web_enabled", "web_port",     "setup_key", "web_password"};

// The values of `uci show sivex.main`'s output in kSettings order, each as stored (uci's quoting
// undone); empty for an option it does not list.
std::vector<std::string> settings_from_show(std::string_view out);

// The routes: the whole reply for an authorized, admitted request.
asio::awaitable<std::string> route(WebRequest request, WebUiState state);
// GET /api/config's body (an error when the settings could not be read) and POST /api/config's
// outcome, exposed for tests.
asio::awaitable<Result<std::string>> settings_document(std::shared_ptr<wg::Runner> runner);
asio::awaitable<Result<void>> apply_settings(std::shared_ptr<wg::Runner> runner, std::string body,
                                             std::shared_ptr<Staging> staging);

// The page, built into the program.
extern const std::string_view kIndexHtml;

// Binds 0.0.0.0:port and serves forever; returns only with the bind error.
asio::awaitable<Result<void>> serve_web_ui(std::uint16_t port, WebUiState state);
// The whole request, from accept.
inline constexpr std::chrono::seconds kReadBound{10};
// serve_web_ui's accept loop on a bound listener, with the bound of each request's read; it
// ends only when cancelled.
asio::awaitable<void> serve_listener(asio::ip::tcp::acceptor& acceptor, WebUiState state,
                                     std::chrono::steady_clock::duration read_bound);
// serve_web_ui, with its error logged: what `up --web` spawns.
asio::awaitable<void> web_ui_task(std::uint16_t port, WebUiState state);
// One connection: one request, one reply.
asio::awaitable<void> handle_web_conn(asio::ip::tcp::socket socket, WebUiState state);

}  // namespace sivex::webui
