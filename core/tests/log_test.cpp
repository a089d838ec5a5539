// The log filter table, and the line format on what the logger really writes to
// standard output.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <unistd.h>

#include "sivex/core/log.hpp"
#include "sivex/core/output.hpp"

namespace sivex::log {
namespace {

// Runs fn with standard output going into a pipe and returns what it wrote.
template <class Fn>
std::string capture_stdout(Fn fn) {
    // Standard output is pointed at the pipe's write end. That end's own descriptor is closed
    // before fn runs, so after the restore no write end stays open and the read loop ends at EOF.
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    int saved = ::dup(STDOUT_FILENO);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    fn();
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    std::string out;
    char buf[4096];
    // read returns 0 only once the pipe is drained and no write end remains.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    return out;
}

struct FilterCase {
    std::optional<std::string> value;  // nullopt: the variable is unset
    const char* target;
    Level level;
    bool admitted;
};

// With the variable unset, or with an unparsable value, info and above pass for every target. A
// value is a list of comma-separated pieces: a bare level for all targets, target=level, or a bare
// target that admits every level. A target covers names that begin with it, so "sivex" covers
// "sivex_engine" but not "sive". Once a value parses, targets matched by no piece are refused, and
// an empty value refuses everything.
TEST(Filter, Table) {
    using L = Level;
    const std::optional<std::string> unset;
    // Level names ignore case, a space after a comma is allowed, "off" refuses all, and of two
    // equal targets the later one wins.
    const FilterCase cases[] = {
        {unset, "sivex", L::Error, true},
        {unset, "sivex_engine::grpc_source", L::Warn, true},
        {unset, "anything", L::Info, true},
        {unset, "sivex", L::Debug, false},
        {unset, "sivex_relay::proxy", L::Trace, false},
        {"sivex=debug", "sivex", L::Debug, true},
        {"sivex=debug", "sivex_engine", L::Debug, true},
        {"sivex=debug", "sivex_relay::proxy", L::Debug, true},
        {"sivex=debug", "sivex_relay::proxy", L::Trace, false},
        {"sivex=debug", "other", L::Error, false},
        {"sivex=debug", "sive", L::Error, false},
        {"sivex=loud", "sivex", L::Info, true},  // unparsable: exactly like unset
        {"sivex=loud", "sivex", L::Debug, false},
        {"sivex=loud", "other", L::Warn, true},
        {"", "sivex", L::Error, false},
        {"", "other", L::Error, false},
        {"warn,sivex_engine=trace", "sivex", L::Info, false},
        {"warn,sivex_engine=trace", "sivex", L::Warn, true},
        {"warn,sivex_engine=trace", "sivex_engine::relay_mgr", L::Trace, true},
        {"sivex=info,sivex_wg=off", "sivex_wg::command", L::Error, false},
        {"sivex=info,sivex_wg=off", "sivex_engine", L::Info, true},
        {"sivex_ice", "sivex_ice::agent", L::Trace, true},  // a bare target admits every level
        {"sivex_ice", "sivex", L::Error, false},
        {",,debug,,", "x", L::Debug, true},
        {"sivex=debug,sivex=warn", "sivex", L::Info, false},  // the later of two equal targets
        {"sivex=trace, other=warn", "other", L::Info, false},
        {"INFO", "sivex", L::Info, true},
        {"sivex=DEBUG", "sivex", L::Debug, true},
        {"off", "sivex", L::Error, false},
        {"sivex=", "sivex", L::Debug, false},        // unparsable: info
        {"=debug", "sivex", L::Debug, false},        // unparsable: info
        {"a=debug=x", "a", L::Debug, false},         // unparsable: info
        {"debug,sivex=lots", "x", L::Debug, false},  // one bad piece drops the whole value
        {std::string("\xff=debug"), "x", L::Info, true},  // not UTF-8: info
        {std::string("\xff=debug"), "x", L::Debug, false},
    };
    for (const auto& c : cases) {
        // The optional string is passed on as an optional view, keeping unset distinct from empty.
        Filter f = Filter::from_env_value(c.value ? std::optional<std::string_view>(*c.value) : std::nullopt);
        EXPECT_EQ(f.admits(c.level, c.target), c.admitted)
            << (c.value ? "'" + *c.value + "'" : "unset") << " " << c.target << " " << static_cast<int>(c.level);
    }
}

// The timestamp is UTC with microseconds. The level is padded to five characters, hence two spaces
// before INFO. Target, colon and message follow, then key=value fields.
const std::regex kLine(
    R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO sivex: starting engine mgmt=http://127\.0\.0\.1:9 iface=wt0 ice=true\n)");

TEST(LogLine, ExactFormatOnStandardOutput) {
    // install sets the filter used by every later log call in the process.
    install(Filter::from_env_value(std::nullopt));
    std::string out = capture_stdout([] {
        info("sivex", "starting engine", {{"mgmt", "http://127.0.0.1:9"}, {"iface", "wt0"}, {"ice", true}});
    });
    EXPECT_TRUE(std::regex_match(out, kLine)) << out;
}

TEST(LogLine, LevelsFieldsAndDebugForm) {
    install(Filter::from_env_value(std::string_view("trace")));
    std::string out = capture_stdout([] {
        error("sivex::webui", "web UI failed", {{"error", "bind: Address already in use (os error 98)"}});
        warn("sivex_wg::command", "m", {{"n", 3}});
        // quoted() writes the value in double quotes with quote, newline, tab and backslash
        // escaped.
        debug("sivex_engine", "d", {{"iface", quoted("wt\"0\n\t\\")}});
        trace("sivex_relay::proxy", "t");
        // out::print shares standard output with the logger, so its line follows the log lines in
        // call order.
        out::print("status: {}\n", "connected");
    });
    const std::regex lines(
        R"(\S{27} ERROR sivex::webui: web UI failed error=bind: Address already in use \(os error 98\)\n)"
        R"(\S{27}  WARN sivex_wg::command: m n=3\n)"
        R"(\S{27} DEBUG sivex_engine: d iface="wt\\"0\\n\\t\\\\"\n)"
        R"(\S{27} TRACE sivex_relay::proxy: t\n)"
        R"(status: connected\n)");
    EXPECT_TRUE(std::regex_match(out, lines)) << out;
    // Puts back the default filter so the trace level does not leak into later tests.
    install(Filter::from_env_value(std::nullopt));
}

// The table's four headline rows, through the environment variable and the real sink.
TEST(LogFilter, FromTheEnvironmentVariable) {
    struct Row {
        const char* value;  // nullptr: unset
        int lines;          // of the four events below: info sivex, debug sivex_engine, info other, warn other
    };
    // Unset and "sivex=loud" both admit the two infos and the warn (3). "sivex=debug" admits only
    // the two sivex events (2), and an empty value admits none.
    for (Row row : {Row{nullptr, 3}, Row{"sivex=debug", 2}, Row{"sivex=loud", 3}, Row{"", 0}}) {
        if (row.value) ::setenv(kFilterVariable, row.value, 1);
        else ::unsetenv(kFilterVariable);
        // The variable is read again on every call, so each row's setenv takes effect.
        install_from_env();
        std::string out = capture_stdout([] {
            info("sivex", "one");
            debug("sivex_engine", "two");
            info("other", "three");
            warn("other", "four");
        });
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), row.lines) << (row.value ? row.value : "unset") << out;
    }
    ::unsetenv(kFilterVariable);
    // The variable is cleared and the default filter reinstalled for whatever runs next.
    install_from_env();
}

}  // namespace
}  // namespace sivex::log
