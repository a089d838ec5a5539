// add_routes / remove_routes with `ip route`.
#include "sivex/wg/routes.hpp"

#include "sivex/core/log.hpp"
#include "shared.hpp"

namespace sivex::wg {

namespace {
using detail::kCommandTarget;
}

asio::awaitable<std::vector<IpNet>> add_routes(Runner& runner, std::string iface, std::vector<IpNet> networks) {
    std::vector<IpNet> failed;
    for (const IpNet& net : networks) {
        std::string route = fmt_ipnet(net);
        auto r = co_await run_command(runner, "ip", words("route", "replace", route, "dev", iface));
        if (r) {
            log::debug(kCommandTarget, "installed route", {{"iface", log::quoted(iface)}, {"route", route}});
            continue;
        }
        log::warn(kCommandTarget, "route atlandi",
                  {{"iface", log::quoted(iface)}, {"route", route}, {"error", r.error().text()}});
        failed.push_back(net);
    }
    co_return failed;
}

asio::awaitable<std::vector<IpNet>> remove_routes(Runner& runner, std::string iface, std::vector<IpNet> networks) {
    std::vector<IpNet> kept;
    for (const IpNet& net : networks) {
        std::string route = fmt_ipnet(net);
        auto r = co_await run_command(runner, "ip", words("route", "del", route, "dev", iface));
        if (r) {
            log::debug(kCommandTarget, "removed route", {{"iface", log::quoted(iface)}, {"route", route}});
            continue;
        }
        // The kernel's own answer that the route is not there, or ip's that its interface is gone
        // (the kernel drops a device's routes with it): nothing left to remove.
        if (stderr_mentions(r.error(), {"no such process", "cannot find device"})) continue;
        log::warn(kCommandTarget, "route removal failed",
                  {{"iface", log::quoted(iface)}, {"route", route}, {"error", r.error().text()}});
        kept.push_back(net);
    }
    co_return kept;
}

}  // namespace sivex::wg
