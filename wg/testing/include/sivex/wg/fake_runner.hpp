// A Runner for tests: records every Invocation and answers from a script.
//
//   FakeRunner fake;                                   // everything succeeds
//   fake.on({"wg", "set"}, FakeRunner::exit(1, "Unable to modify interface: Address already in use\n"));
//   fake.on({"ip", "route"}, FakeRunner::exit(2, "boom"), 1);   // only the first match fails
//   co_await interface_up(fake, cfg);
//   EXPECT_EQ(fake.argvs()[1], (std::vector<std::string>{"wg", "set", ...}));
//
// Rules are tried in the order added; a rule matches when the run's argv starts
// with its prefix; a rule with a count is used up after that many matches. An
// unmatched run goes to the handler (default: success, empty output).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sivex/wg/command.hpp"

namespace sivex::wg {

class FakeRunner final : public Runner {
public:
    using Handler = std::function<RunResult(const Invocation&)>;

    FakeRunner() = default;
    explicit FakeRunner(Handler handler) : handler_(std::move(handler)) {}

    void on(std::vector<std::string> argv_prefix, RunResult result, std::optional<int> times = {});

    asio::awaitable<RunResult> run(Invocation invocation) override;

    const std::vector<Invocation>& calls() const { return calls_; }
    std::vector<std::vector<std::string>> argvs() const;

    static RunResult ok(std::string stdout_bytes = {});
    static RunResult exit(int code, std::string stderr_bytes = {}, std::string stdout_bytes = {});
    static RunResult spawn_error(int err, SpawnFailure::Stage stage = SpawnFailure::Stage::Start);
    // What the real runner gives back for a program it killed at its deadline.
    static RunResult timed_out(std::chrono::milliseconds deadline, std::string stderr_bytes = {});

private:
    struct Rule {
        std::vector<std::string> prefix;
        RunResult result;
        std::optional<int> remaining;
    };
    std::vector<Rule> rules_;
    Handler handler_;
    std::vector<Invocation> calls_;
};

}  // namespace sivex::wg
