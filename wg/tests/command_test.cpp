// The command runner: error texts, captured streams, and what a child inherits.
#include <cerrno>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <thread>

#include "sivex/wg/command.hpp"
#include "sivex/wg/fake_runner.hpp"
#include "sivex/wg/run_sync.hpp"
#include "sivex/wg/text.hpp"

using namespace sivex::wg;
namespace asio = boost::asio;
using Args = std::vector<std::string>;

namespace {

// Runs the program on its own io_context through command_output and returns its stdout, or the
// CommandError. The program and arguments are captured by reference, so the coroutine reads them
// from this frame.
CmdResult<std::string> output_of(std::string program, Args args) {
    return run_sync([&](asio::io_context& io) -> asio::awaitable<CmdResult<std::string>> {
        HostRunner runner(io.get_executor());
        co_return co_await command_output(runner, program, args);
    });
}

// `ready`, when given, is a file the program creates once it has done what it does
// before hanging. The loop is held until then (for at most 10 s), so the deadline is
// not seen to pass first however slowly the program starts on a busy machine.
RunResult raw_run(Invocation invocation, std::chrono::milliseconds deadline = kCommandDeadline,
                  const std::string& ready = {}) {
    // Unlike output_of, this hands back the raw RunResult, so tests can read timed_out_after and
    // stdout_bytes before any conversion to an error.
    return run_sync([&](asio::io_context& io) -> asio::awaitable<RunResult> {
        HostRunner runner(io.get_executor(), deadline);
        // Queued now, so it runs once the run has started the program and waits.
        if (!ready.empty())
            asio::post(io, [&] {
                // The loop polls every 10 ms at most 1000 times, which is 10 s. If the file never
                // appears it gives up and the run goes on as if no ready file were given.
                for (int i = 0; i < 1000 && ::access(ready.c_str(), F_OK) != 0; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            });
        co_return co_await runner.run(invocation);
    });
}

// True when no child of ours is left, reaped or not.
bool no_children_left() {
    // With WNOWAIT nothing is reaped, and with WNOHANG the call never blocks. When children exist
    // but none has exited, it returns 0 and this reports false.
    siginfo_t info{};
    // errno is cleared first, so only an ECHILD set by this very call counts. Any other failure
    // reads as children still left.
    errno = 0;
    return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
}

// Gone, or a zombie waiting for whoever adopted it.
bool process_ended(pid_t pid) {
    // A process without a readable stat file is taken as gone.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The stat line looks like "pid (name) S ...". The name may itself hold ')', so the last one
    // is used and the state letter sits two characters after it. In "42 (sleep) Z 1", the ')' is
    // at index 9 and line[11] is 'Z'.
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

}  // namespace

// Each case runs a real program and checks the whole text. A spawn failure reads "io error running
// `prog`: reason (os error N)". A failed run reads "command `line` failed (status ...): stderr",
// where line is the program and its arguments joined by spaces with no quoting.
TEST(CommandRunner, ErrorTextsOfRealRuns) {
    struct Case {
        std::string program;
        Args args;
        std::string text;
    };
    // The stderr is trimmed, so the second case ends at "exists" without its newline. A killed
    // shell wrote nothing, which leaves the text ending at ": ".
    const Case cases[] = {
        {"sivex-no-such-program", {"x"},
         "io error running `sivex-no-such-program`: No such file or directory (os error 2)"},
        {"sh", {"-c", "echo 'RTNETLINK answers: File exists' >&2; exit 2"},
         "command `sh -c echo 'RTNETLINK answers: File exists' >&2; exit 2` failed (status exit "
         "status: 2): RTNETLINK answers: File exists"},
        {"sh", {"-c", "kill -9 $$"}, "command `sh -c kill -9 $$` failed (status signal: 9 (SIGKILL)): "},
        // Each maximal invalid subsequence becomes one U+FFFD; surrounding blanks go.
        {"sh", {"-c", "printf '  bad\\377\\300\\257 \\342\\202x\\n\\n' >&2; exit 3"},
         "command `sh -c printf '  bad\\377\\300\\257 \\342\\202x\\n\\n' >&2; exit 3` failed (status exit "
         "status: 3): bad\uFFFD\uFFFD\uFFFD \uFFFDx"},
    };
    // An ASSERT stops the test at the first case that unexpectedly succeeds, since error() would
    // then have nothing to read.
    for (const Case& c : cases) {
        auto r = output_of(c.program, c.args);
        ASSERT_FALSE(r.has_value()) << c.program;
        EXPECT_EQ(r.error().text(), c.text);
    }
}

// With no arguments the recorded command is the bare program name. to_error keeps the OS error as
// the cause instead of flattening it into the message.
TEST(CommandRunner, MissingProgramIsSpawnWithItsOsErrorAsCause) {
    auto r = output_of("sivex-no-such-program", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CommandError::Kind::Spawn);
    EXPECT_EQ(r.error().cmd, "sivex-no-such-program");
    sivex::Error e = r.error().to_error();
    ASSERT_NE(e.cause(), nullptr);
    EXPECT_EQ(e.cause()->message(), "No such file or directory (os error 2)");
}

TEST(CommandRunner, OutputKeepsTrailingNewlineAndPassesStdin) {
    // The C++ literal passes a backslash and an n, which printf itself turns into newlines. The
    // output is not trimmed the way stderr is.
    auto r = output_of("printf", {"a\\nb\\n"});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, "a\nb\n");

    // The third Invocation argument is fed to the child's stdin, and cat echoes it back.
    auto echoed = raw_run(Invocation("cat", {}, std::string("key\n")));
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->stdout_bytes, "key\n");
}

TEST(CommandRunner, ChildInheritsNoDescriptorAndDefaultSigpipe) {
    // An exec keeps descriptors not marked close-on-exec and signals set to be ignored. The runner
    // has to undo both for the child.
    int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(leaked, 3);
    ::signal(SIGPIPE, SIG_IGN);
    // If the descriptor leaked, "leaked" comes first and the starts_with check below fails.
    // Otherwise only the SigIgn line is printed.
    auto r = output_of("sh", {"-c", "test -e /proc/self/fd/" + std::to_string(leaked) +
                                        " && echo leaked; grep SigIgn /proc/self/status"});
    ::close(leaked);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(r->starts_with("SigIgn:\t")) << *r;
    // substr(8) skips "SigIgn:" and its tab. The rest is a hex mask in which signal n is bit n-1.
    unsigned long long ignored = std::stoull(r->substr(8), nullptr, 16);
    EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << *r;
}

TEST(CommandRunner, AbandonedRunIsReapedNotKilled) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io(1);
    HostRunner runner(io.get_executor());
    std::optional<bool> run_won;
    // The lambda outlives the io_context run below, so its captures stay valid.
    auto race = [&]() -> asio::awaitable<void> {
        asio::steady_timer t(io, std::chrono::milliseconds(100));
        // The 100 ms timer beats the half-second sleep, and the || operator cancels the losing
        // run.
        auto winner = co_await (runner.run(Invocation("sleep", words("0.5"))) || t.async_wait(asio::use_awaitable));
        run_won = winner.index() == 0;
    };
    asio::co_spawn(io, race(), asio::detached);
    // Until the race ends, not for a fixed time: a stalled process may run nothing for a while.
    for (int i = 0; i < 500 && !run_won; ++i) io.run_for(std::chrono::milliseconds(10));
    ASSERT_EQ(run_won, false);
    // WNOWAIT: look at our children without reaping any of them ourselves.
    siginfo_t info{};
    // info was zeroed, so si_pid stays 0 only when children exist but none has exited yet. That
    // shows cancelling the run did not kill the child.
    ASSERT_EQ(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT), 0);
    EXPECT_EQ(info.si_pid, 0) << "the child should still be running";
    // The io_context keeps running (as the client's does): the reaper needs it.
    bool reaped = false;
    // This allows up to 10 s for the 0.5 s sleep to end and for the runner to reap it while the
    // loop runs.
    for (int i = 0; i < 100 && !reaped; ++i) {
        io.run_for(std::chrono::milliseconds(100));
        errno = 0;
        reaped = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
    }
    EXPECT_TRUE(reaped) << "the child should have been reaped in the background";
}

// A program that hangs, however it hangs, is killed at the deadline with its
// process group and reaped, and the run says that it timed out.
TEST(CommandRunner, HungProgramsAreKilledAtTheDeadline) {
    using namespace std::chrono_literals;
    char dir_template[] = "/tmp/sivex-cmd-XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so dir_template becomes the directory's path.
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template, said = dir + "/said", started = dir + "/started";
    struct Removed {
        std::string dir;
        // Removed deletes the directory even when an ASSERT returns early. The error_code overload
        // keeps the destructor from throwing.
        ~Removed() {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } removed{dir};
    struct Case {
        const char* name;
        Invocation invocation;
        std::string stderr_part;
        std::string ready;
    };
    // In the sh cases, "$0" is the first word after the script, which is the ready file path. ":
    // >" creates that file, and exec keeps the shell's pid for sleep. The 1 << 20 input is one MiB
    // of 'k'.
    const Case cases[] = {
        {"sleeps", Invocation("sleep", {"10"}), "timed out after 0.2 s", {}},
        // What it said before hanging (iptables on the xtables lock) is kept.
        {"says why",
         Invocation("sh", {"-c", "echo 'waiting for the xtables lock' >&2; : >\"$0\"; exec sleep 10", said}),
         "timed out after 0.2 s: waiting for the xtables lock", said},
        // Closed its output but runs on: the deadline covers the wait too.
        {"closes its output", Invocation("sh", {"-c", "exec >&- 2>&-; sleep 10"}), "timed out after 0.2 s", {}},
        // Never reads its input: the deadline covers the write too.
        {"ignores its input", Invocation("sleep", {"10"}, std::string(1 << 20, 'k')), "timed out after 0.2 s", {}},
        {"inherited streams", Invocation("sleep", {"10"}, std::nullopt, false), "timed out after 0.2 s", {}},
    };
    for (const Case& c : cases) {
        auto start = std::chrono::steady_clock::now();
        // The 200 ms deadline is also the figure the stderr text renders as "0.2 s".
        RunResult r = raw_run(c.invocation, 200ms, c.ready);
        auto took = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->timed_out_after, 200ms) << c.name;
        EXPECT_LT(took, 5s) << c.name;
        EXPECT_TRUE(no_children_left()) << c.name << ": the killed child must be reaped";
        // The expected stderr is the timeout text, followed by ": " and what the program wrote,
        // only when it wrote anything.
        CommandError e = command_error_from(command_line(c.invocation.program, c.invocation.args), *r);
        EXPECT_EQ(e.status, "signal: 9 (SIGKILL)") << c.name;
        EXPECT_EQ(e.stderr_text, c.stderr_part) << c.name;
    }

    // What the program started dies with it: `sleep` here is a grandchild.
    RunResult r = raw_run(Invocation("sh", {"-c", "sleep 10 & echo $!; : >\"$0\"; wait", started}), 200ms, started);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->timed_out_after);
    // stoi stops at the trailing newline of the echoed pid.
    pid_t grandchild = std::stoi(r->stdout_bytes);
    bool ended = false;
    // This waits at most 50 × 20 ms, which is 1 s. The orphaned grandchild may linger as a zombie
    // of its new parent, and process_ended accepts that.
    for (int i = 0; i < 50 && !(ended = process_ended(grandchild)); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(ended) << "the grandchild " << grandchild << " should have been killed";

    // A program that ends in time is untouched by the deadline.
    r = raw_run(Invocation("sh", {"-c", "sleep 0.05; echo done"}), 2s);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->timed_out_after);
    EXPECT_TRUE(r->success());
    EXPECT_EQ(r->stdout_bytes, "done\n");
}

// Each run kind reports the timeout in its own shape, always with the words.
TEST(CommandRunner, EveryRunKindSaysItTimedOut) {
    FakeRunner fake;
    // These rules match the longer wg show and iptables calls below, so a rule applies to runs
    // whose argv begins with its words. The expected texts show kCommandDeadline printing as "30
    // s".
    fake.on({"wg"}, FakeRunner::timed_out(kCommandDeadline, "partial"));
    fake.on({"iptables"}, FakeRunner::timed_out(kCommandDeadline));
    auto r = run_sync([&](asio::io_context&) -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> texts;
        auto out = co_await command_output(fake, "wg", words("show", "wt0", "peers"));
        texts.push_back(out ? "ok" : out.error().text());
        auto cmd = co_await run_command(fake, "wg", words("show", "wt0", "dump"));
        texts.push_back(cmd ? "ok" : cmd.error().text());
        auto captured = co_await run_captured(fake, "wg", words("show"));
        texts.push_back(captured ? "ok" : captured.error().message());
        auto status = co_await run_status(fake, "iptables", words("-C", "INPUT"));
        texts.push_back(status ? "ok" : status.error().message());
        co_return texts;
    });
    // command_output and run_command build the full command text with the captured stderr
    // appended. run_captured and run_status give only the timeout message.
    EXPECT_EQ(r, (std::vector<std::string>{
                     "command `wg show wt0 peers` failed (status signal: 9 (SIGKILL)): timed out after 30 s: partial",
                     "command `wg show wt0 dump` failed (status signal: 9 (SIGKILL)): timed out after 30 s: partial",
                     "timed out after 30 s",
                     "timed out after 30 s",
                 }));
    EXPECT_EQ(CommandError::spawn("iptables", timeout_error(kCommandDeadline)).text(),
              "io error running `iptables`: timed out after 30 s");
    // 1500 ms renders as "1.5 s", with seconds shown to their fraction.
    EXPECT_EQ(timeout_text(std::chrono::milliseconds(1500)), "timed out after 1.5 s");
}

TEST(CommandRunner, AbandonedRunIsStillKilledAtItsDeadline) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io(1);
    // The run gets a 300 ms deadline, the timer 50 ms, and sleep asks for 10 s. Only the deadline
    // can end the child in time.
    HostRunner runner(io.get_executor(), std::chrono::milliseconds(300));
    std::optional<bool> run_won;
    auto race = [&]() -> asio::awaitable<void> {
        asio::steady_timer t(io, std::chrono::milliseconds(50));
        auto winner = co_await (runner.run(Invocation("sleep", words("10"))) || t.async_wait(asio::use_awaitable));
        run_won = winner.index() == 0;
    };
    asio::co_spawn(io, race(), asio::detached);
    for (int i = 0; i < 500 && !run_won; ++i) io.run_for(std::chrono::milliseconds(10));
    ASSERT_EQ(run_won, false);
    EXPECT_FALSE(no_children_left()) << "the child should still be running";
    bool reaped = false;
    // The loop allows up to 3 s. The kill and reap happen on the loop even though no one awaits
    // the run any more.
    for (int i = 0; i < 30 && !reaped; ++i) {
        io.run_for(std::chrono::milliseconds(100));
        reaped = no_children_left();
    }
    EXPECT_TRUE(reaped) << "the abandoned child should have been killed at its deadline and reaped";
}

TEST(CommandError, WaitStatusTexts) {
    // In a wait status the exit code sits above the low 8 bits, so 2 << 8 means exit 2. The low 7
    // bits name a signal, and 0x80 flags a core dump.
    EXPECT_EQ(wait_status_text(2 << 8), "exit status: 2");
    EXPECT_EQ(wait_status_text(SIGSEGV | 0x80), "signal: 11 (SIGSEGV) (core dumped)");
    // A real-time signal has no name to show, so only its number appears.
    EXPECT_EQ(wait_status_text(SIGRTMIN + 2), fmt::format("signal: {}", SIGRTMIN + 2));
}

TEST(CommandError, DisplayAndDebugForms) {
    EXPECT_EQ(CommandError::unsupported("userspace WireGuard").text(), "not supported: userspace WireGuard");
    // The debug form quotes each field and escapes the quote inside stderr.
    EXPECT_EQ(CommandError::command("wg set private-key", "exit status: 1", "x\"y").debug(),
              "Command { cmd: \"wg set private-key\", status: \"exit status: 1\", stderr: \"x\\\"y\" }");
    // Formatting with fmt gives the same display text as text().
    EXPECT_EQ(fmt::format("{}", CommandError::spawn("wg set (stdin)", std::make_error_code(std::errc::broken_pipe))),
              "io error running `wg set (stdin)`: Broken pipe (os error 32)");
}

TEST(CommandError, IsAddrInUse) {
    struct Case {
        CommandError e;
        bool expected;
    };
    // A match is the phrase in any case, an "os error N" equal to this platform's EADDRINUSE, the
    // bare name, or a spawn error carrying that code. An unsupported error never matches, even
    // when it holds the phrase.
    const Case cases[] = {
        {CommandError::command("wg set private-key", "exit status: 1",
                               "Unable to modify interface: Address already in use"), true},
        {CommandError::command("c", "exit status: 1", "UNABLE TO MODIFY INTERFACE: ADDRESS ALREADY IN USE"), true},
        // The number is the platform's: 98 is EPROTOTYPE on MIPS, EADDRINUSE is 125 there.
        {CommandError::command("c", "exit status: 1", fmt::format("bind failed (os error {})", EADDRINUSE)), true},
        {CommandError::command("c", "exit status: 1", fmt::format("bind failed (os error {})", EPROTOTYPE)), false},
        {CommandError::command("c", "exit status: 1", "EADDRINUSE"), true},
        {CommandError::command("c", "exit status: 1", ""), false},
        {CommandError::command("c", "exit status: 1", "Unable to modify interface: Protocol not supported"), false},
        {CommandError::spawn("c", std::error_code(EADDRINUSE, std::system_category())), true},
        {CommandError::spawn("c", std::error_code(ENOENT, std::system_category())), false},
        {CommandError::unsupported("address already in use"), false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_addr_in_use(c.e), c.expected) << c.e.debug();
}

TEST(CommandRunner, FakeRecordsVectorsAndScriptedFailures) {
    FakeRunner fake;
    // The trailing 1 limits the rule to one matching run. After that the same command succeeds.
    fake.on({"ip", "link", "add"}, FakeRunner::exit(2, "RTNETLINK answers: File exists\n"), 1);
    auto r = run_sync([&](asio::io_context&) -> asio::awaitable<std::pair<CmdResult<void>, CmdResult<void>>> {
        auto a = co_await run_command(fake, "ip", words("link", "add", "dev", "wt0", "type", "wireguard"));
        auto b = co_await run_command(fake, "ip", words("link", "add", "dev", "wt0", "type", "wireguard"));
        co_return std::pair{a, b};
    });
    ASSERT_FALSE(r.first);
    EXPECT_EQ(r.first.error().text(),
              "command `ip link add dev wt0 type wireguard` failed (status exit status: 2): RTNETLINK "
              "answers: File exists");
    EXPECT_TRUE(r.second) << "the rule was for one run only";
    // argvs records every run, including the one the scripted failure answered.
    EXPECT_EQ(fake.argvs().size(), 2u);
}

TEST(Text, TrimAndSplitUseUnicodeWhiteSpace) {
    // trim_ws strips no-break and ideographic spaces as well as ASCII blanks.
    EXPECT_EQ(trim_ws("\u00A0 key \u3000\n"), "key");
    // The em space splits like ASCII blanks, and runs of blanks yield no empty fields.
    EXPECT_EQ(split_ws("2: br-lan\u2003inet  192.168.1.1/24\n"),
              (std::vector<std::string_view>{"2:", "br-lan", "inet", "192.168.1.1/24"}));
}
