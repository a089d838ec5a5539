// CommandError texts, the wait-status text and the busy-port test.
#include <cerrno>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>

#include <fmt/ranges.h>

#include "sivex/core/log.hpp"
#include "sivex/wg/command.hpp"
#include "sivex/wg/text.hpp"

namespace sivex::wg {

// Each factory fills only the fields its kind reads in text, debug and to_error; the others stay
// default.
CommandError CommandError::command(std::string cmd, std::string status, std::string stderr_text) {
    CommandError e;
    e.kind = Kind::Command;
    e.cmd = std::move(cmd);
    e.status = std::move(status);
    e.stderr_text = std::move(stderr_text);
    return e;
}

CommandError CommandError::spawn(std::string cmd, std::error_code source) {
    CommandError e;
    e.kind = Kind::Spawn;
    e.cmd = std::move(cmd);
    e.source = source;
    return e;
}

CommandError CommandError::unsupported(std::string what) {
    CommandError e;
    e.kind = Kind::Unsupported;
    e.what = std::move(what);
    return e;
}

namespace {
// System and generic codes are errno values and go through os_error_text; any other category, such
// as the time-out one below, uses its own message.
std::string source_text(const std::error_code& ec) {
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return os_error_text(ec.value());
    return ec.message();
}
}  // namespace

std::string CommandError::text() const {
    switch (kind) {
        case Kind::Command:
            return fmt::format("command `{}` failed (status {}): {}", cmd, status, stderr_text);
        case Kind::Spawn:
            return fmt::format("io error running `{}`: {}", cmd, source_text(source));
        case Kind::Unsupported:
            return fmt::format("not supported: {}", what);
    }
    // Reached only when kind holds a value outside the three enumerators.
    return {};
}

std::string CommandError::debug() const {
    switch (kind) {
        case Kind::Command:
            // The doubled braces print literal braces; each field is quoted so blanks and newlines
            // in it stay visible.
            return fmt::format("Command {{ cmd: {}, status: {}, stderr: {} }}", log::quoted(cmd),
                               log::quoted(status), log::quoted(stderr_text));
        case Kind::Spawn:
            return fmt::format("Spawn {{ cmd: {}, source: {} }}", log::quoted(cmd),
                               log::quoted(source_text(source)));
        case Kind::Unsupported:
            return fmt::format("Unsupported({})", log::quoted(what));
    }
    return {};
}

Error CommandError::to_error() const {
    switch (kind) {
        case Kind::Command:
            return Error(text(), "wg.command");
        case Kind::Spawn:
            // Only the Spawn kind keeps its underlying error code alongside the text.
            return Error(text(), Error::from_error_code(source), "wg.spawn");
        case Kind::Unsupported:
            return Error(text(), "wg.unsupported");
    }
    return Error(text());
}

bool is_addr_in_use(const CommandError& e) {
    switch (e.kind) {
        case CommandError::Kind::Spawn:
            // Matches both the portable condition and the raw errno value in the system category.
            return e.source == std::errc::address_in_use ||
                   (e.source.category() == std::system_category() && e.source.value() == EADDRINUSE);
        case CommandError::Kind::Command: {
            // Tools print this platform's own number (98 on x86 and ARM, 125 on MIPS).
            static const std::string os_error = fmt::format("os error {})", EADDRINUSE);
            // The needles are lowercase because stderr_mentions lowers only the stderr text; the
            // closing parenthesis keeps "os error 98)" from matching inside "os error 980)".
            return stderr_mentions(e, {"address already in use", os_error, "eaddrinuse"});
        }
        case CommandError::Kind::Unsupported:
            return false;
    }
    return false;
}

bool stderr_mentions(const CommandError& e, std::initializer_list<std::string_view> needles) {
    // Only a Command error has stderr text; an empty needle would match any such text.
    if (e.kind != CommandError::Kind::Command) return false;
    std::string lower = e.stderr_text;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    for (auto n : needles)
        if (lower.find(n) != std::string::npos) return true;
    return false;
}

namespace {
// Names of the standard signals, from this platform's own numbers (they differ on MIPS).
const char* signal_name(int sig) {
    switch (sig) {
        case SIGHUP: return "SIGHUP";
        case SIGINT: return "SIGINT";
        case SIGQUIT: return "SIGQUIT";
        case SIGILL: return "SIGILL";
        case SIGTRAP: return "SIGTRAP";
        case SIGABRT: return "SIGABRT";
        case SIGBUS: return "SIGBUS";
        case SIGFPE: return "SIGFPE";
        case SIGKILL: return "SIGKILL";
        case SIGUSR1: return "SIGUSR1";
        case SIGSEGV: return "SIGSEGV";
        case SIGUSR2: return "SIGUSR2";
        case SIGPIPE: return "SIGPIPE";
        case SIGALRM: return "SIGALRM";
        case SIGTERM: return "SIGTERM";
#ifdef SIGSTKFLT
        case SIGSTKFLT: return "SIGSTKFLT";
#endif
        case SIGCHLD: return "SIGCHLD";
        case SIGCONT: return "SIGCONT";
        case SIGSTOP: return "SIGSTOP";
        case SIGTSTP: return "SIGTSTP";
        case SIGTTIN: return "SIGTTIN";
        case SIGTTOU: return "SIGTTOU";
        case SIGURG: return "SIGURG";
        case SIGXCPU: return "SIGXCPU";
        case SIGXFSZ: return "SIGXFSZ";
        case SIGVTALRM: return "SIGVTALRM";
        case SIGPROF: return "SIGPROF";
        case SIGWINCH: return "SIGWINCH";
        case SIGIO: return "SIGIO";
#ifdef SIGPWR
        case SIGPWR: return "SIGPWR";
#endif
        case SIGSYS: return "SIGSYS";
        default: return nullptr;
    }
}
}  // namespace

std::string wait_status_text(int ws) {
    // For exit 2 this gives "exit status: 2", the exact text restore_rejected_line compares with.
    if (WIFEXITED(ws)) return fmt::format("exit status: {}", WEXITSTATUS(ws));
    if (WIFSIGNALED(ws)) {
        int sig = WTERMSIG(ws);
        // SIGKILL on Linux gives "signal: 9 (SIGKILL)"; an unnamed signal keeps just its number.
        std::string out = fmt::format("signal: {}", sig);
        if (const char* name = signal_name(sig)) out += fmt::format(" ({})", name);
        if (WCOREDUMP(ws)) out += " (core dumped)";
        return out;
    }
    if (WIFSTOPPED(ws)) return fmt::format("stopped (not terminated) by signal: {}", WSTOPSIG(ws));
    // A status of 5 reads "unrecognised wait status: 5 0x5".
    return fmt::format("unrecognised wait status: {} {:#x}", ws, ws);
}

std::string command_line(std::string_view program, const std::vector<std::string>& args) {
    // Arguments are joined by single blanks without quoting, so an argument holding a blank reads
    // as two; with no arguments the text ends in a trailing blank.
    return fmt::format("{} {}", program, fmt::join(args, " "));
}

std::vector<std::string> Invocation::argv() const {
    std::vector<std::string> v;
    v.reserve(args.size() + 1);
    // The program name takes argv[0], ahead of the arguments.
    v.push_back(program);
    v.insert(v.end(), args.begin(), args.end());
    return v;
}

bool RunOutput::success() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

CommandError command_error_from(std::string cmd, const RunOutput& out) {
    std::string stderr_text(trim_ws(lossy_utf8(out.stderr_bytes)));
    if (out.timed_out_after) {
        std::string timeout = timeout_text(*out.timed_out_after);
        // A 5 s deadline with stderr "busy" gives "timed out after 5 s: busy"; with empty stderr
        // only the time-out text remains.
        stderr_text = stderr_text.empty() ? std::move(timeout) : timeout + ": " + stderr_text;
    }
    return CommandError::command(std::move(cmd), wait_status_text(out.wait_status), std::move(stderr_text));
}

std::string timeout_text(std::chrono::milliseconds deadline) {
    auto ms = deadline.count();
    // Whole seconds print as integers: 5000 ms gives "5 s", while 1500 ms goes through the double
    // and gives "1.5 s".
    if (ms % 1000 == 0) return fmt::format("timed out after {} s", ms / 1000);
    return fmt::format("timed out after {} s", static_cast<double>(ms) / 1000.0);
}

namespace {
// The deadline in milliseconds is the error's value, so its message can name it.
class TimeoutCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "sivex.timeout"; }
    std::string message(int ms) const override { return timeout_text(std::chrono::milliseconds(ms)); }
};
}  // namespace

std::error_code timeout_error(std::chrono::milliseconds deadline) {
    // One category object serves every call, so codes made here compare equal when their deadlines
    // match, and message() reads the deadline back from the value.
    static const TimeoutCategory category;
    return {static_cast<int>(deadline.count()), category};
}

}  // namespace sivex::wg
