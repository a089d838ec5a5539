// The commands main dispatches to, one file each.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "cli.hpp"
#include "sivex/core/error.hpp"

namespace sivex::cli {

Result<void> cmd_gen_key();
Result<void> cmd_init(const std::string& config_path, const InitCmd& cmd);
Result<void> cmd_status(const std::string& config_path);
boost::asio::awaitable<Result<void>> cmd_login(std::string config_path, LoginCmd cmd);
boost::asio::awaitable<Result<void>> cmd_down(std::string config_path);
boost::asio::awaitable<Result<void>> cmd_up(std::string config_path, UpCmd cmd);
// Returns the process exit status (service status passes systemctl's through).
boost::asio::awaitable<Result<int>> cmd_service(std::string config_path, ServiceAction action);

}  // namespace sivex::cli
