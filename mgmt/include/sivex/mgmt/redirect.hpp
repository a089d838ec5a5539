// The loopback listener the identity provider sends the browser back to in the browser sign-in:
// one read per connection, a result page for every request, the code once the state matches.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "sivex/core/error.hpp"

namespace sivex::mgmt {

// The query parameters of one request; a repeated name keeps its last value.
using RedirectParams = std::map<std::string, std::string, std::less<>>;
// The parameters of the request in the bytes of its single read.
RedirectParams redirect_params(std::string_view request);

enum class PageKind { Success, Failure, Waiting };
inline constexpr std::string_view kDeniedSubtext = "Kimlik doğrulama reddedildi.";
inline constexpr std::string_view kStateSubtext = "Güvenlik doğrulaması başarısız.";

// The page (subtext only for Failure) and the whole HTTP reply carrying it.
std::string result_page(PageKind kind, std::string_view subtext);
std::string result_reply(PageKind kind, std::string_view subtext);

// What one request means for the login: the page it gets and whether the wait goes on, ends
// with the code (`value`) or fails (`value` is the error text).
struct RedirectStep {
    enum class Next { Wait, Code, Fail };
    PageKind page = PageKind::Waiting;
    std::string_view subtext;
    Next next = Next::Wait;
    std::string value;
};
// An `error` whose state is present and wrong is refused without ending the wait: a page on
// another site could otherwise cancel a login in progress.
RedirectStep decide_redirect(const RedirectParams& params, std::string_view expected_state);

// Serves `listener` until a request settles the login or `deadline` passes. Up to 8 connections
// are served at once: a ninth ends the one that has waited longest without sending anything, or
// waits while each of the eight has its request in; each read waits at most `read_bound` (and
// not past the deadline), and a connection that stays silent that long gets the waiting page.
// Connections still open when the wait ends are ended. The caller closes the listener.
boost::asio::awaitable<Result<std::string>> wait_for_redirect(boost::asio::ip::tcp::acceptor& listener,
                                                              std::string expected_state,
                                                              std::chrono::steady_clock::time_point deadline,
                                                              std::chrono::steady_clock::duration read_bound);

}  // namespace sivex::mgmt
