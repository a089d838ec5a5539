// The run kinds every host operation uses, on top of any Runner.
#include "sivex/wg/command.hpp"
#include "sivex/wg/text.hpp"

namespace sivex::wg {

// Any failure comes back as command_output's error, and the captured output is dropped, so success
// carries nothing.
asio::awaitable<CmdResult<void>> run_command(Runner& runner, std::string program,
                                             std::vector<std::string> args) {
    auto out = co_await command_output(runner, std::move(program), std::move(args));
    if (!out) co_return std::unexpected(std::move(out.error()));
    co_return CmdResult<void>{};
}

asio::awaitable<CmdResult<std::string>> command_output(Runner& runner, std::string program,
                                                       std::vector<std::string> args) {
    Invocation invocation(program, std::move(args));
    RunResult r = co_await runner.run(invocation);
    // A start failure names only the program, while a run that ended badly names the whole command
    // line with its wait status and standard error, including a time-out note from
    // command_error_from.
    if (!r) co_return std::unexpected(CommandError::spawn(std::move(program), r.error().error));
    if (!r->success())
        co_return std::unexpected(command_error_from(command_line(invocation.program, invocation.args), *r));
    // Standard output is decoded lossily, so bytes that are not UTF-8 never fail a successful run.
    co_return lossy_utf8(r->stdout_bytes);
}

// A non-zero exit is not an error here: the caller gets the whole RunOutput to judge. Only a start
// failure or a time-out becomes an error code, the latter from timeout_error naming the deadline.
asio::awaitable<std::expected<RunOutput, std::error_code>> run_captured(
    Runner& runner, std::string program, std::vector<std::string> args) {
    RunResult r = co_await runner.run(Invocation(std::move(program), std::move(args)));
    if (!r) co_return std::unexpected(r.error().error);
    if (r->timed_out_after) co_return std::unexpected(timeout_error(*r->timed_out_after));
    co_return std::move(*r);
}

asio::awaitable<std::expected<bool, std::error_code>> run_status(Runner& runner,
                                                                 std::string program,
                                                                 std::vector<std::string> args) {
    RunResult r = co_await runner.run(
        Invocation(std::move(program), std::move(args), std::nullopt, false));
    if (!r) co_return std::unexpected(r.error().error);
    if (r->timed_out_after) co_return std::unexpected(timeout_error(*r->timed_out_after));
    // True only for a normal exit with status 0; an exit with any other status or a death by
    // signal gives false, not an error.
    co_return r->success();
}

}  // namespace sivex::wg
