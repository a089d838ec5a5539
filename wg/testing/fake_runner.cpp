// The recording fake runner used by unit tests of every host operation.
#include "sivex/wg/fake_runner.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>

namespace sivex::wg {

void FakeRunner::on(std::vector<std::string> argv_prefix, RunResult result, std::optional<int> times) {
    rules_.push_back(Rule{std::move(argv_prefix), std::move(result), times});
}

asio::awaitable<RunResult> FakeRunner::run(Invocation invocation) {
    // Recorded before matching, so calls() also lists runs answered by a rule, the handler or the
    // default.
    calls_.push_back(invocation);
    std::vector<std::string> argv = invocation.argv();
    for (Rule& rule : rules_) {
        // Used-up rules stay in the list but are skipped; the first rule still available whose
        // prefix fits wins.
        if (rule.remaining && *rule.remaining <= 0) continue;
        if (rule.prefix.size() > argv.size()) continue;
        if (!std::equal(rule.prefix.begin(), rule.prefix.end(), argv.begin())) continue;
        if (rule.remaining) --*rule.remaining;
        co_return rule.result;
    }
    // With no rule matching, the handler answers if one was given; otherwise the run succeeds with
    // empty output.
    if (handler_) co_return handler_(invocation);
    co_return ok();
}

std::vector<std::vector<std::string>> FakeRunner::argvs() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : calls_) out.push_back(c.argv());
    return out;
}

RunResult FakeRunner::ok(std::string stdout_bytes) {
    RunOutput out;
    out.stdout_bytes = std::move(stdout_bytes);
    return out;
}

RunResult FakeRunner::exit(int code, std::string stderr_bytes, std::string stdout_bytes) {
    RunOutput out;
    // Encodes the code the way a wait status records a normal exit, so WIFEXITED holds and
    // WEXITSTATUS returns the code: exit(4) stores 1024.
    out.wait_status = (code & 0xff) << 8;
    out.stdout_bytes = std::move(stdout_bytes);
    out.stderr_bytes = std::move(stderr_bytes);
    return out;
}

RunResult FakeRunner::timed_out(std::chrono::milliseconds deadline, std::string stderr_bytes) {
    RunOutput out;
    // A status that is just the signal number reads as terminated by SIGKILL, not as an exit.
    out.wait_status = SIGKILL;
    out.stderr_bytes = std::move(stderr_bytes);
    out.timed_out_after = deadline;
    return out;
}

RunResult FakeRunner::spawn_error(int err, SpawnFailure::Stage stage) {
    return std::unexpected(SpawnFailure{stage, std::error_code(err, std::system_category())});
}

}  // namespace sivex::wg
