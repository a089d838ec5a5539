// down: remove the WireGuard interface and the published DNS records, and say
// what is left when either could not be removed.
#include <boost/asio/this_coro.hpp>
#include <fmt/ranges.h>

#include "commands.hpp"
#include "sivex/core/config.hpp"
#include "sivex/core/output.hpp"
#include "sivex/wg/dns.hpp"
#include "sivex/wg/interface.hpp"

namespace sivex::cli {

boost::asio::awaitable<Result<void>> cmd_down(std::string config_path) {
    auto config = load_config(config_path);
    if (!config) co_return fail(std::move(config.error()).context(fmt::format("loading config from {}", config_path)));
    const std::string& iface = config->wg_iface;

    // Both steps run whatever the other did: each removes what it can. The service
    // manager's stop runs this command, so a teardown that left something must not
    // exit 0.
    wg::HostRunner runner(co_await boost::asio::this_coro::executor);
    auto link = co_await wg::interface_down(runner, iface);
    auto dns = co_await wg::clear_dns_records(runner);
    if (link && dns) {
        out::print("interface {} down\n", iface);
        co_return Result<void>{};
    }
    std::vector<std::string> left, why;
    if (!link) {
        left.push_back(fmt::format("interface {}", iface));
        why.push_back(link.error().text());
    }
    if (!dns) {
        left.push_back(fmt::format("DNS records in {}", wg::kHostsDir));
        why.push_back(dns.error().text());
    }
    Error cause(fmt::format("{}", fmt::join(why, "; ")));
    co_return fail(Error(fmt::format("down left {} in place", fmt::join(left, " and ")), std::move(cause)));
}

}  // namespace sivex::cli
