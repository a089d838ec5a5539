// Program entry: log sink first, then the command line, then one command on a
// single-threaded io_context.
#include <csignal>
#include <cstdlib>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "cli.hpp"
#include "commands.hpp"
#include "sivex/core/log.hpp"
#include "sivex/core/output.hpp"
#include "sivex/mgmt/messages.hpp"

namespace asio = boost::asio;
using namespace sivex;

namespace {

asio::awaitable<Result<int>> run_command(cli::Cli c) {
    const std::string& path = c.config;
    if (std::holds_alternative<cli::GenKeyCmd>(c.command)) {
        auto r = cli::cmd_gen_key();
        if (!r) co_return fail(r.error());
        co_return 0;
    }
    if (auto* init = std::get_if<cli::InitCmd>(&c.command)) {
        auto r = cli::cmd_init(path, *init);
        if (!r) co_return fail(r.error());
        co_return 0;
    }
    if (auto* login = std::get_if<cli::LoginCmd>(&c.command)) {
        auto r = co_await cli::cmd_login(path, *login);
        if (!r) co_return fail(r.error());
        co_return 0;
    }
    if (auto* up = std::get_if<cli::UpCmd>(&c.command)) {
        auto r = co_await cli::cmd_up(path, *up);
        if (!r) co_return fail(r.error());
        co_return 0;
    }
    if (std::holds_alternative<cli::DownCmd>(c.command)) {
        auto r = co_await cli::cmd_down(path);
        if (!r) co_return fail(r.error());
        co_return 0;
    }
    if (std::holds_alternative<cli::StatusCmd>(c.command)) {
        auto r = cli::cmd_status(path);
        if (!r) co_return fail(r.error());
        co_return 0;
    }
    const cli::ServiceAction action = std::get<cli::ServiceCmd>(c.command).action;
    auto r = co_await cli::cmd_service(path, action);
    co_return r;
}

}  // namespace

int main(int argc, char** argv) {
    // A peer closing a socket or pipe must surface as an error value, not kill us.
    // Children inherit an ignored SIGPIPE across exec: the host command runner puts
    // it back to the default for them, and opens its descriptors close-on-exec.
    std::signal(SIGPIPE, SIG_IGN);

    log::install_from_env();
    // Our log is the only one on standard output: the protobuf runtime's own
    // messages would break the one-line-per-event format.
    mgmt::silence_protobuf_logging();

    cli::ParseOutcome parsed = cli::parse_command_line(argc, argv);
    if (!parsed.cli) return parsed.exit_status;
    cli::mask_secret_arguments(argc, argv);

    asio::io_context io(1);
    std::optional<Result<int>> outcome;
    std::exception_ptr crashed;
    asio::co_spawn(io, run_command(std::move(*parsed.cli)),
                   [&](std::exception_ptr ep, Result<int> r) {
                       if (ep) crashed = ep;
                       else outcome = std::move(r);
                       io.stop();
                   });
    io.run();
    if (crashed) std::rethrow_exception(crashed);
    if (!outcome) return 1;
    if (!*outcome) {
        out::write_stderr(outcome->error().report());
        return 1;
    }
    return **outcome;
}
