// The parsed command line: the configuration path and one command.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace sivex::cli {

inline constexpr const char* kDefaultConfigPath = "/etc/sivex/config.json";
inline constexpr const char* kVersion = "0.2.40";

struct GenKeyCmd {};
struct InitCmd {
    std::string management_url;
    std::optional<std::string> setup_key;
};
struct LoginCmd {
    std::optional<std::string> management_url;
    std::string hostname = "sivex-rs";
};
// The web UI settings that up is handed, present only with --web.
struct WebSettings {
    std::uint16_t web_port = 8088;
    std::optional<std::string> web_password;  // an empty --web-password is none
};

struct UpCmd {
    std::optional<std::string> management_url;
    std::optional<std::string> network_map;
    std::optional<std::string> setup_key;
    std::string hostname = "sivex-rs";
    bool once = false;
    bool web = false;
    std::uint16_t web_port = 8088;
    std::optional<std::string> web_password;
    bool acl = false;
    bool lazy = false;
    bool ice = false;
    bool no_ice = false;
    bool userspace = false;
    std::optional<std::uint16_t> wg_port;

    // Derived by the parser for the hand-off to up (the raw fields above stay too).
    std::optional<WebSettings> web_settings;  // only with --web
    std::optional<bool> ice_override;         // false with --no-ice, else absent; --ice is ignored
};
struct DownCmd {};
struct StatusCmd {};
enum class ServiceAction { Install, Uninstall, Start, Stop, Status };
struct ServiceCmd {
    ServiceAction action;
};

using CliCommand = std::variant<GenKeyCmd, InitCmd, LoginCmd, UpCmd, DownCmd, StatusCmd, ServiceCmd>;

struct Cli {
    std::string config = kDefaultConfigPath;
    CliCommand command;
};

// Either a parsed command line, or the exit status after help, version or a usage
// error (the parser has already printed what it had to say).
struct ParseOutcome {
    std::optional<Cli> cli;
    int exit_status = 0;
};

ParseOutcome parse_command_line(int argc, char** argv);

// Overwrites the values of --setup-key and --web-password in the process's own
// argument strings, which every local user can read in /proc/PID/cmdline for as
// long as up runs. Call after parsing: the parsed values are copies.
void mask_secret_arguments(int argc, char** argv);

}  // namespace sivex::cli
