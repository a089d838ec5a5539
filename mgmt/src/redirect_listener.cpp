// The redirect listener: reads the browser's one request per connection, answers it at once with
// a result page and decides from the query whether the browser sign-in is over. Up to
// kMaxConnections are served at once (ConnSlots), each read under its own bound.
#include <fcntl.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "sivex/core/await.hpp"
#include "sivex/core/conn_slots.hpp"
#include "sivex/core/form.hpp"
#include "sivex/core/utf8.hpp"
#include "sivex/mgmt/redirect.hpp"

namespace sivex::mgmt {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr std::size_t kReadSize = 8192;
// Connections served at once; a further one ends the oldest that has sent nothing.
constexpr std::size_t kMaxConnections = 8;
constexpr std::string_view kWaitContext = "waiting for the browser login redirect";

bool same_bytes(std::string_view a, std::string_view b) {
    return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Cancels the pending operation on `target` when `when` passes first; fired() tells the caller.
// A plain timer and cancel rather than a race of two coroutines: this runs once per login and the
// router's binary is small. A handler already queued when the bound ends touches nothing.
template <class Target>
class Bound {
public:
    Bound(Target& target, std::chrono::steady_clock::time_point when) : timer_(target.get_executor(), when) {
        timer_.async_wait([&target, state = state_](const boost::system::error_code& ec) {
            if (ec || !state->armed) return;
            state->fired = true;
            boost::system::error_code ignored;
            target.cancel(ignored);
        });
    }
    Bound(const Bound&) = delete;
    Bound& operator=(const Bound&) = delete;
    ~Bound() {
        state_->armed = false;
        timer_.cancel();
    }
    bool fired() const { return state_->fired; }

private:
    struct State {
        bool armed = true;
        bool fired = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    asio::steady_timer timer_;
};

Error wait_failure(std::string text) { return Error(std::move(text)).context(std::string(kWaitContext)); }

}  // namespace

RedirectParams redirect_params(std::string_view request) {
    RedirectParams params;
    const std::string text = lossy_utf8(request);
    const auto words = split_ws(text);
    if (words.size() < 2) return params;
    std::string_view target = words[1];
    const std::size_t mark = target.find('?');
    if (mark == std::string_view::npos) return params;
    std::string_view query = target.substr(mark + 1);
    query = query.substr(0, query.find('?'));
    for (const auto& [name, value] : form_pairs(query)) params[std::string(name)] = form_decode(value);
    return params;
}

RedirectStep decide_redirect(const RedirectParams& params, std::string_view expected_state) {
    using Next = RedirectStep::Next;
    const auto state = params.find("state");
    const bool state_ok = state != params.end() && same_bytes(state->second, expected_state);
    if (const auto error = params.find("error"); error != params.end()) {
        if (state != params.end() && !state_ok) return {PageKind::Failure, kStateSubtext, Next::Wait, {}};
        return {PageKind::Failure, kDeniedSubtext, Next::Fail,
                fmt::format("authorization denied: {}", safe_text(error->second))};
    }
    const auto code = params.find("code");
    if (code == params.end() || state == params.end()) return {PageKind::Waiting, {}, Next::Wait, {}};
    if (!state_ok)
        return {PageKind::Failure, kStateSubtext, Next::Fail, "state mismatch on redirect (possible CSRF) — login aborted"};
    return {PageKind::Success, {}, Next::Code, code->second};
}

namespace {

// What a wait shares with its connection tasks. A task may outlive the wait (its connection
// ended under it): then it only finds `listener` empty.
struct RedirectWait {
    RedirectWait(std::string state, asio::any_io_executor ex)
        : expected_state(std::move(state)), slots(std::make_shared<ConnSlots>(std::move(ex), kMaxConnections)) {}
    std::string expected_state;
    std::shared_ptr<ConnSlots> slots;
    std::optional<Result<std::string>> outcome;  // set once by the request that settles the login
    tcp::acceptor* listener = nullptr;           // while the wait runs
};

// The connection's single read, within its bound; an error or the bound gives 0 bytes (an empty
// request). It waits for readiness and reads after it, so that the request stays in the socket,
// where the listener sees it and spares this connection, until the task has it in `buf`. The
// bound is checked before the read as well: a ready socket is handed out before an expired
// timer in the same pass.
asio::awaitable<std::size_t> read_request(tcp::socket& socket, std::chrono::steady_clock::time_point read_until,
                                          std::array<char, kReadSize>& buf) {
    Bound bound(socket, read_until);
    boost::system::error_code ec;
    socket.non_blocking(true, ec);
    while (!ec) {
        auto [wec] = co_await socket.async_wait(tcp::socket::wait_read, use_tuple);
        if (wec || std::chrono::steady_clock::now() >= read_until) break;
        const std::size_t n = socket.read_some(asio::buffer(buf), ec);
        if (!ec) co_return n;
        if (ec == asio::error::would_block) ec.clear();  // woken without data after all
    }
    co_return std::size_t{0};
}

// One connection: one read within its own bound, its page, and the login's outcome when the
// request settles it.
asio::awaitable<void> serve_redirect(std::shared_ptr<RedirectWait> wait, tcp::socket socket, ConnSlots::Lease lease,
                                     std::chrono::steady_clock::time_point read_until) {
    std::array<char, kReadSize> buf;
    auto n = co_await read_request(socket, read_until, buf);
    lease.request_in();

    const RedirectStep step = decide_redirect(redirect_params(std::string_view(buf.data(), n)), wait->expected_state);
    const std::string reply = result_reply(step.page, step.subtext);
    // A few KiB that the socket takes at once.
    auto [wec, written] = co_await asio::async_write(socket, asio::buffer(reply), use_tuple);
    (void)wec;  // the page is a courtesy; the outcome does not depend on it

    if (step.next != RedirectStep::Next::Wait && !wait->outcome && wait->listener) {
        if (step.next == RedirectStep::Next::Code) wait->outcome = Result<std::string>(step.value);
        else wait->outcome = Result<std::string>(fail(wait_failure(step.value)));
        boost::system::error_code ignored;
        wait->listener->cancel(ignored);  // wakes the accept loop; one waiting for room wakes as this task ends
    }
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);  // last: the lease, unlisted as the task ends, names the descriptor
}

// Ends the wait's connections when the wait returns, whichever way.
struct WaitGuard {
    std::shared_ptr<RedirectWait> wait;
    ~WaitGuard() {
        wait->listener = nullptr;
        wait->slots->end_all();
    }
};

}  // namespace

asio::awaitable<Result<std::string>> wait_for_redirect(tcp::acceptor& listener, std::string expected_state,
                                                       std::chrono::steady_clock::time_point deadline,
                                                       std::chrono::steady_clock::duration read_bound) {
    auto wait = std::make_shared<RedirectWait>(std::move(expected_state), listener.get_executor());
    wait->listener = &listener;
    WaitGuard guard{wait};
    const auto timed_out = [] {
        return fail(wait_failure("login timed out — the browser sign-in wasn't completed in time"));
    };
    for (;;) {
        // Checked here, not only raced: a client that keeps connecting keeps the accept ready, and
        // a ready accept wins over an expired timer every time.
        if (std::chrono::steady_clock::now() >= deadline) co_return timed_out();
        tcp::socket socket(listener.get_executor());
        boost::system::error_code aec;
        {
            Bound bound(listener, deadline);
            auto [ec] = co_await listener.async_accept(socket, use_tuple);
            if (wait->outcome) co_return std::move(*wait->outcome);
            if (bound.fired()) co_return timed_out();
            aec = ec;
        }
        if (aec) co_return fail(wait_failure(fmt::format("accept redirect: {}", Error::from_error_code(aec).message())));
        ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);

        // Silent clients must not keep the browser's redirect waiting: with every place taken,
        // the connection that has waited longest without sending anything gives way. One whose
        // request has arrived is always answered, the browser's among them: while all hold one,
        // the new connection waits.
        auto room = co_await wait->slots->make_room(deadline);
        if (wait->outcome) co_return std::move(*wait->outcome);
        if (!room) co_return timed_out();
        ConnSlots::Lease lease(wait->slots, socket.native_handle());
        const auto read_until = std::min(deadline, std::chrono::steady_clock::now() + read_bound);
        asio::co_spawn(listener.get_executor(), serve_redirect(wait, std::move(socket), std::move(lease), read_until),
                       asio::detached);
    }
}

}  // namespace sivex::mgmt
