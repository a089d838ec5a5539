// down: remove the WireGuard interface and the published DNS records.
#include <boost/asio/this_coro.hpp>

#include "commands.hpp"
#include "sivex/core/config.hpp"
#include "sivex/core/output.hpp"
#include "sivex/wg/dns.hpp"
#include "sivex/wg/interface.hpp"

namespace sivex::cli {

boost::asio::awaitable<Result<void>> cmd_down(std::string config_path) {
    auto config = load_config(config_path);
    if (!config) co_return fail(std::move(config.error()).context(fmt::format("loading config from {}", config_path)));

    wg::HostRunner runner(co_await boost::asio::this_coro::executor);
    co_await wg::interface_down(runner, config->wg_iface);
    (void)co_await wg::clear_dns_records(runner);
    out::print("interface {} down\n", config->wg_iface);
    co_return Result<void>{};
}

}  // namespace sivex::cli
