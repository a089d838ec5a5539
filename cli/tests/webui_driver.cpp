// The web UI served on its own, for socket and browser tests: a fixed engine
// status, the real command runner (tests put stand-ins on PATH).
//
//   webui_driver PORT IFACE     password from WEBUI_PASSWORD when set
#include <cstdlib>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "sivex/core/log.hpp"
#include "webui.hpp"

int main(int argc, char** argv) {
    using namespace sivex;
    if (argc != 3) return 2;
    log::install_from_env();
    boost::asio::io_context io(1);
    auto status = std::make_shared<engine::StatusCell>();
    status->update([](engine::EngineStatus& s) {
        s.state = "connected";
        s.updated_at = engine::unix_now() - 5;
        s.address = "100.64.0.1/16";
        s.peer_count = 2;
    });
    webui::WebUiState state{std::nullopt, argv[2], status, std::make_shared<wg::HostRunner>(io.get_executor())};
    if (const char* pw = std::getenv("WEBUI_PASSWORD")) state.password = pw;
    boost::asio::co_spawn(io, webui::web_ui_task(static_cast<std::uint16_t>(std::atoi(argv[1])), std::move(state)),
                          boost::asio::detached);
    io.run();
    return 1;  // only a bind failure ends the server
}
