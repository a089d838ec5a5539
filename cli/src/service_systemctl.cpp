// The two ways the installer runs systemctl: captured and checked, or with the
// terminal handed over and the exit status passed on.
#include <sys/wait.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "service.hpp"
#include "sivex/core/utf8.hpp"

namespace sivex::cli::service {

namespace {

Error not_started(const std::error_code& ec) {
    return Error("systemctl calistirilamadi (systemd yok mu?)", Error::from_error_code(ec));
}

// systemctl's own ways of saying the unit is unknown to it: the LSB "not installed" status, or
// the complaint that names the unit as missing.
bool unit_unknown(int wait_status, std::string_view complaint) {
    if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 5) return true;
    const std::string gone = fmt::format("{} does not exist", kUnitName);
    const std::string unloaded = fmt::format("{} not loaded", kUnitName);
    return complaint.find(gone) != std::string_view::npos || complaint.find(unloaded) != std::string_view::npos;
}

// systemctl's complaint, led by what ended it when it did not exit by itself (a signal, our
// deadline) or said nothing: a bare "failed" tells the operator nothing to act on.
std::string failure_reason(const wg::RunOutput& r, std::string_view complaint) {
    std::string ended;
    if (r.timed_out_after) {
        ended = wg::timeout_text(*r.timed_out_after);
    } else if (!WIFEXITED(r.wait_status) || complaint.empty()) {
        ended = wg::wait_status_text(r.wait_status);
    }
    if (ended.empty()) return std::string(complaint);
    return complaint.empty() ? ended : fmt::format("{}: {}", ended, complaint);
}

}  // namespace

boost::asio::awaitable<Result<void>> run_systemctl(wg::Runner& runner, std::vector<std::string> args,
                                                   UnknownUnit unknown) {
    const std::string joined = fmt::format("{}", fmt::join(args, " "));
    // An empty stdin_data is a pipe closed at once: systemctl must never wait on
    // a terminal for a password prompt.
    wg::Invocation invocation("systemctl", std::move(args), std::string(), true);
    wg::RunResult r = co_await runner.run(std::move(invocation));
    if (!r) co_return fail(not_started(r.error().error));
    if (r->success()) co_return Result<void>{};
    const std::string complaint = lossy_utf8(r->stderr_bytes);
    if (unknown == UnknownUnit::Done && unit_unknown(r->wait_status, complaint)) co_return Result<void>{};
    co_return fail(fmt::format("systemctl {} basarisiz: {}", joined, failure_reason(*r, trim_ws(complaint))));
}

boost::asio::awaitable<Result<int>> systemctl_status(wg::Runner& runner, std::vector<std::string> args) {
    wg::Invocation invocation("systemctl", std::move(args), std::nullopt, false);
    wg::RunResult r = co_await runner.run(std::move(invocation));
    if (!r) co_return fail(not_started(r.error().error));
    const int ws = r->wait_status;
    if (WIFEXITED(ws)) co_return WEXITSTATUS(ws);
    co_return 3;
}

}  // namespace sivex::cli::service
