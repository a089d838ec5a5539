// The one way host programs are run: argument vectors (never a shell), the
// CommandError every host operation returns, and an injectable Runner.
//
// How to use it
// -------------
// * Production code holds a `Runner&` (the engine owns one `HostRunner` built on
//   the io_context's executor) and calls the free functions below with it:
//
//     co_await run_command(runner, "ip", words("link", "del", "dev", iface));
//     auto out = co_await command_output(runner, "wg", words("show", iface, "peers"));
//     auto st  = co_await run_status(runner, "iptables", words("-C", "INPUT", ...));
//     auto raw = co_await run_captured(runner, "ip", words("-o", "-4", "addr", "show"));
//
//   GCC 12 rejects a braced list inside a co_await expression ("array used as
//   initializer"): build the vector with `words(...)`, or make the awaitable in
//   a statement of its own and co_await it afterwards.
//
//   - run_command / command_output: captured streams, the standard errors
//     (`Spawn` with the program name, `Command` with the whole line).
//   - run_captured: captured streams, no status check (the caller reads
//     RunOutput::wait_status itself); only a start/wait failure is an error.
//   - run_status: "status-only" run; streams inherited, nothing captured; the
//     value is true for a normal exit with code 0.
//   - Anything else (stdin data, e.g. a private key to `wg`): build
//     an Invocation and call `runner.run(invocation)` directly; SpawnFailure::stage tells
//     a failed start from a failed stdin write or wait.
// * Tests substitute `sivex::wg::FakeRunner` (target sivex_wg_fake, header
//   <sivex/wg/fake_runner.hpp>): it records every Invocation and answers from a
//   script, so argument vectors can be checked exactly.
//
// HostRunner guarantees: posix_spawnp (PATH search), every descriptor above 2
// closed in the child, signal dispositions reset to default and an empty signal
// mask in the child, SIGPIPE ignored in this process, stdout and stderr read
// concurrently, and every child reaped, also when the awaiting coroutine is
// cancelled (the child is then left running and reaped in the background).
// Every run has a deadline (kCommandDeadline unless the runner is given another):
// past it the child and its process group (each child gets its own) are killed
// with SIGKILL and reaped, also in the background after a caller stopped
// waiting. A run that timed out comes back as a finished RunOutput with
// `timed_out_after` set; run_command/command_output turn it into a `Command`
// error whose stderr part reads "timed out after 30 s", and run_captured /
// run_status into an error whose message says the same.
#pragma once

#include <chrono>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "sivex/core/error.hpp"

namespace sivex::wg {

namespace asio = boost::asio;

// Why a host operation failed. Copyable value; `text()` is the display form.
struct CommandError {
    enum class Kind { Command, Spawn, Unsupported };

    Kind kind = Kind::Command;
    // Command and Spawn: the command's name (whole line, or a fixed label).
    std::string cmd;
    // Command: the wait-status text ("exit status: 2", "signal: 9 (SIGKILL)", "non-zero").
    std::string status;
    // Command: standard error, lossy UTF-8, white space trimmed at both ends.
    std::string stderr_text;
    // Spawn: the operating-system error.
    std::error_code source;
    // Unsupported: what cannot be done.
    std::string what;

    static CommandError command(std::string cmd, std::string status, std::string stderr_text);
    static CommandError spawn(std::string cmd, std::error_code source);
    static CommandError unsupported(std::string what);

    // "command `{}` failed (status {}): {}", "io error running `{}`: {}", "not supported: {}".
    std::string text() const;
    // Diagnostic form naming the variant and each field.
    std::string debug() const;
    // The same failure as a sivex::Error (Spawn carries its OS error as cause);
    // kind tags "wg.command", "wg.spawn", "wg.unsupported".
    Error to_error() const;
};

template <class T>
using CmdResult = std::expected<T, CommandError>;

// True when the error means a listen port is taken (EADDRINUSE).
bool is_addr_in_use(const CommandError& e);

// True when a failed command's standard error contains one of the (lower-case)
// needles, ignoring ASCII case.
bool stderr_mentions(const CommandError& e, std::initializer_list<std::string_view> needles);

// "exit status: N", "signal: N (NAME)[ (core dumped)]" from a raw wait status.
std::string wait_status_text(int wait_status);
// "{program} {args joined by blanks}", the `cmd` of a Command error.
std::string command_line(std::string_view program, const std::vector<std::string>& args);

// Long enough for every program the system runs (iptables waiting on the xtables
// lock included); a program still running after it is taken to hang.
inline constexpr std::chrono::milliseconds kCommandDeadline{30'000};

// "timed out after 30 s" (fractions of a second for shorter deadlines).
std::string timeout_text(std::chrono::milliseconds deadline);
// The same as an error code, for the run kinds that only report one.
std::error_code timeout_error(std::chrono::milliseconds deadline);

// What to run.
struct Invocation {
    Invocation() = default;
    Invocation(std::string program, std::vector<std::string> args,
               std::optional<std::string> stdin_data = {}, bool capture = true)
        : program(std::move(program)), args(std::move(args)), stdin_data(std::move(stdin_data)),
          capture(capture) {}

    std::string program;  // searched on PATH unless it holds a '/'
    std::vector<std::string> args;
    // Written in full to the child's stdin (a pipe) which is then closed, and
    // wiped (it may be a key); when absent the child shares our stdin.
    std::optional<std::string> stdin_data;
    // Capture stdout and stderr (else both are inherited).
    bool capture = true;

    // [program, args...], handy for recorded-vector checks.
    std::vector<std::string> argv() const;
};

// What a finished run produced.
struct RunOutput {
    int wait_status = 0;       // raw, as from waitpid
    std::string stdout_bytes;  // raw bytes (empty unless captured)
    std::string stderr_bytes;
    // Set when the runner killed the program at this deadline (the wait status
    // then shows SIGKILL, and the streams hold what came before).
    std::optional<std::chrono::milliseconds> timed_out_after;

    bool success() const;  // normal exit with code 0
};

struct SpawnFailure {
    enum class Stage { Start, Input, Wait };
    Stage stage = Stage::Start;
    std::error_code error;
};

using RunResult = std::expected<RunOutput, SpawnFailure>;

// An argument vector from words (see the GCC 12 note at the top).
template <class... T>
std::vector<std::string> words(T&&... w) {
    std::vector<std::string> v;
    v.reserve(sizeof...(w));
    (v.emplace_back(std::forward<T>(w)), ...);
    return v;
}

// Runs one program. Implementations: HostRunner (real), FakeRunner (tests).
class Runner {
public:
    virtual ~Runner() = default;
    [[nodiscard]] virtual asio::awaitable<RunResult> run(Invocation invocation) = 0;
};

// The real runner: child processes on the given executor, which must be an
// io_context's executor; each run is bounded by `deadline`.
class HostRunner final : public Runner {
public:
    explicit HostRunner(asio::any_io_executor executor, std::chrono::milliseconds deadline = kCommandDeadline);
    asio::awaitable<RunResult> run(Invocation invocation) override;

private:
    asio::any_io_executor executor_;
    std::chrono::milliseconds deadline_;
};

// [[nodiscard]] catches a run that is never awaited. GCC 12 gives no warning for a
// discarded `co_await` result, whatever it is marked: an outcome dropped on purpose
// carries a comment saying why it cannot matter.
// Captured run; Spawn{program} / Command{whole line}; stdout discarded.
[[nodiscard]] asio::awaitable<CmdResult<void>> run_command(Runner& runner, std::string program,
                                                           std::vector<std::string> args);
// As run_command, returning stdout as lossy UTF-8, untrimmed.
[[nodiscard]] asio::awaitable<CmdResult<std::string>> command_output(Runner& runner,
                                                                     std::string program,
                                                                     std::vector<std::string> args);
// Captured run without a status check; the error is the start/wait failure or
// the timeout.
[[nodiscard]] asio::awaitable<std::expected<RunOutput, std::error_code>> run_captured(
    Runner& runner, std::string program, std::vector<std::string> args);
// Status-only run: inherited streams; true on a normal exit with code 0; the
// error is the start/wait failure or the timeout.
[[nodiscard]] asio::awaitable<std::expected<bool, std::error_code>> run_status(
    Runner& runner, std::string program, std::vector<std::string> args);

// Builds the Command error of a finished captured run (a timed-out one says so
// in its stderr part, before whatever the program wrote there).
CommandError command_error_from(std::string cmd, const RunOutput& out);

}  // namespace sivex::wg

template <>
struct fmt::formatter<sivex::wg::CommandError> : fmt::formatter<std::string_view> {
    auto format(const sivex::wg::CommandError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.text(), ctx);
    }
};
