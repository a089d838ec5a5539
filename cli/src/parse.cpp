// The command-line definition on CLI11, bent to our rules: long options only, each
// option at most once, ports 0..65535 in decimal, the global --config before or after
// the command, nothing read from the environment but the web password's fallback, help
// and version on standard output with status 0, usage errors and a missing command on
// standard error with status 2.
#include <charconv>
#include <cstdlib>

#include <CLI/CLI.hpp>

#include "cli.hpp"
#include "sivex/core/utf8.hpp"
#include "sivex/core/output.hpp"

namespace sivex::cli {
namespace {

constexpr const char* kAbout = "Mesh VPN client for small MIPS devices";
constexpr const char* kHelpHelp = "Print help";

// "sivex up", "sivex service install": the words that lead to a command.
std::string command_path(const CLI::App* app) {
    std::string path = app->get_name();
    for (const CLI::App* p = app->get_parent(); p; p = p->get_parent()) path = p->get_name() + " " + path;
    return path;
}

std::vector<const CLI::App*> named_subcommands(const CLI::App* app) {
    std::vector<const CLI::App*> subs;
    for (const CLI::App* s : app->get_subcommands([](const CLI::App*) { return true; }))
        if (!s->get_name().empty()) subs.push_back(s);
    return subs;
}

std::string usage_line(const CLI::App* app) {
    std::string line = "Usage: " + command_path(app) + " [OPTIONS]";
    for (const CLI::Option* opt : app->get_options()) {
        if (opt->get_positional()) line += " " + opt->get_option_text();
        else if (opt->get_required()) line += " " + opt->get_name() + " " + opt->get_option_text();
    }
    if (!named_subcommands(app).empty()) line += " <COMMAND>";
    return line;
}

// One entry of a help listing: the name column, then the text wrapped at 100
// columns and lined up at column 34 (on a line of its own below a long name).
void help_entry(std::string& out, const std::string& name, std::string_view text) {
    constexpr std::size_t kColumn = 34, kWidth = 100;
    std::string line = "  " + name;
    if (text.empty()) {
        out += line + "\n";
        return;
    }
    if (line.size() + 2 > kColumn) {
        out += line + "\n";
        line.clear();
    }
    line.resize(kColumn, ' ');
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t room = kWidth - kColumn;
        std::size_t end = text.size();
        if (end - pos > room) {
            end = text.rfind(' ', pos + room);
            if (end == std::string_view::npos || end <= pos) end = text.find(' ', pos + room);
            if (end == std::string_view::npos) end = text.size();
        }
        line += text.substr(pos, end - pos);
        out += line + "\n";
        line.assign(kColumn, ' ');
        pos = end;
        while (pos < text.size() && text[pos] == ' ') ++pos;
    }
}

// Help in our shape: about text, usage line, each option with its value name in
// angle brackets and its default, then the commands.
class HelpFormatter : public CLI::Formatter {
public:
    std::string make_usage(const CLI::App* app, std::string) const override {
        return "\n" + usage_line(app) + "\n";
    }
    std::string make_option(const CLI::Option* opt, bool) const override {
        std::string name;
        for (const auto& s : opt->get_snames()) name += "-" + s + ", ";
        for (const auto& l : opt->get_lnames()) name += "--" + l;
        if (!opt->get_option_text().empty()) name += " " + opt->get_option_text();
        std::string text = opt->get_description();
        if (!opt->get_default_str().empty()) text += " [default: " + opt->get_default_str() + "]";
        std::string out;
        help_entry(out, name, text);
        return out;
    }
    std::string make_positionals(const CLI::App* app) const override {
        std::string out;
        for (const CLI::Option* opt : app->get_options())
            if (opt->get_positional()) help_entry(out, opt->get_option_text(), opt->get_description());
        return out.empty() ? out : "\nArguments:\n" + out;
    }
    std::string make_subcommands(const CLI::App* app, CLI::AppFormatMode) const override {
        auto subs = named_subcommands(app);
        if (subs.empty()) return {};
        std::string out = "\nCommands:\n";
        for (const CLI::App* s : subs) help_entry(out, s->get_name(), s->get_description());
        return out;
    }
};

// The help of this very command. CLI11's App::help() hands over to a command
// named below it on the command line, which after "sivex help" is `help`
// itself.
std::string help_text(const CLI::App* app) {
    return app->get_formatter()->make_help(app, app->get_name(), CLI::AppFormatMode::Normal);
}

// Thrown for the usage errors that we find ourselves (CLI11's own are ParseErrors).
struct UsageError {
    std::string message;
    const CLI::App* where;
};


// Decimal digits only, no sign, no blanks, no "0x": CLI11's own integer reading
// would take all of those.
std::optional<std::uint16_t> parse_port(const std::string& text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    unsigned value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

class Definition {
public:
    Definition() : app_(kAbout, "sivex") {
        // Subcommands copy these settings when they are created, so they come first.
        app_.formatter(std::make_shared<HelpFormatter>());
        app_.set_help_flag("-h,--help", kHelpHelp);
        app_.set_version_flag("-V,--version", std::string("sivex ") + kVersion, "Print version");
        app_.require_subcommand(0, 1);
        add_config(&app_);

        auto* gen = app_.add_subcommand("gen-key", "Generate a fresh WireGuard keypair and print it");
        add_config(gen);
        commands_.push_back({gen, [] { return CliCommand{GenKeyCmd{}}; }});

        auto* init = app_.add_subcommand("init", "Create a config file with a new keypair");
        add_config(init);
        value(init, "--management-url", init_.management_url, "<MANAGEMENT_URL>", "Management server URL")
            ->required();
        value(init, "--setup-key", init_.setup_key, "<SETUP_KEY>", "Optional setup key for later registration");
        commands_.push_back({init, [this] { return CliCommand{init_}; }});

        auto* login = app_.add_subcommand(
            "login",
            "Register this peer via interactive SSO (OAuth 2.0 device flow). Prints a URL + code to open in a "
            "browser; once you authenticate, the peer is registered under your account and `up` works with no "
            "setup key");
        add_config(login);
        value(login, "--management-url", login_.management_url, "<MANAGEMENT_URL>",
              "Management server URL. Falls back to the config; created if absent");
        value(login, "--hostname", login_.hostname, "<HOSTNAME>",
              "Hostname to register with Management", "sivex-rs");
        commands_.push_back({login, [this] { return CliCommand{login_}; }});

        add_up();

        auto* down = app_.add_subcommand("down", "Tear the tunnel down");
        add_config(down);
        commands_.push_back({down, [] { return CliCommand{DownCmd{}}; }});
        auto* status = app_.add_subcommand("status", "Show current status");
        add_config(status);
        commands_.push_back({status, [] { return CliCommand{StatusCmd{}}; }});

        auto* service = app_.add_subcommand("service", "Manage the systemd service (Linux)");
        service->require_subcommand(0, 1);
        add_config(service);
        struct Action {
            const char* name;
            const char* help;
            ServiceAction kind;
        };
        const Action actions[] = {
            {"install", "Birim + sarmalayici dosyalarini yerlestir ve acilista baslat", ServiceAction::Install},
            {"uninstall", "Birim dosyalarini kaldir (kimlik ve ayarlar korunur)", ServiceAction::Uninstall},
            {"start", "", ServiceAction::Start},
            {"stop", "", ServiceAction::Stop},
            {"status", "", ServiceAction::Status},
        };
        for (const Action& a : actions) {
            auto* action = service->add_subcommand(a.name, a.help);
            add_config(action);
            commands_.push_back({action, [kind = a.kind] { return CliCommand{ServiceCmd{kind}}; }});
        }
        add_help_command(service);
        add_help_command(&app_);
    }

    ParseOutcome parse(int argc, char** argv) {
        try {
            // CLI11 takes the arguments last first.
            std::vector<std::string> args;
            for (int i = argc - 1; i >= 1; --i) {
                std::string_view arg = argv[i];
                if (!valid_utf8(arg)) throw UsageError{"invalid UTF-8 was detected in one or more arguments", &app_};
                const CLI::App* where = command_at(argc, argv, i);
                reject_flag_value(arg, where);
                // CLI11 would take "--hostname --once" as a host name; a value that
                // starts with "-" has to be attached with "=".
                const CLI::Option* opt = where->get_option_no_throw(std::string(arg));
                if (i + 1 < argc && arg.starts_with("--") && opt && opt->get_expected_max() > 0 &&
                    argv[i + 1][0] == '-' && argv[i + 1][1] != '\0')
                    throw UsageError{fmt::format("a value is required for '{}' but none was supplied", arg), where};
                // "--web-password=" is an empty value, which CLI11 would read as no value.
                if (arg.starts_with("--") && arg.find('=') == arg.size() - 1) {
                    args.emplace_back();
                    args.emplace_back(arg.substr(0, arg.size() - 1));
                    continue;
                }
                args.emplace_back(arg);
            }
            app_.parse(args);
            return finish();
        } catch (const CLI::CallForHelp&) {
            out::print("{}", help_text(deepest()));
            return {std::nullopt, 0};
        } catch (const CLI::CallForVersion& e) {
            out::print("{}\n", e.what());
            return {std::nullopt, 0};
        } catch (const CLI::ParseError& e) {
            // "--config: 1 required TEXT missing" in our words.
            std::string_view msg = e.what();
            constexpr std::string_view kMissing = ": 1 required TEXT missing";
            if (msg.ends_with(kMissing))
                return usage_error(fmt::format("a value is required for '{}' but none was supplied",
                                               msg.substr(0, msg.size() - kMissing.size())),
                                   deepest());
            return usage_error(e.what(), deepest());
        } catch (const UsageError& e) {
            return usage_error(e.message, e.where);
        }
    }

private:
    struct Command {
        CLI::App* app;
        std::function<CliCommand()> make;
    };

    CLI::Option* value(CLI::App* app, const std::string& name, auto& target, const std::string& text,
                       const std::string& help, const std::string& default_text = {}) {
        auto* opt = app->add_option(name, target, help);
        opt->option_text(text);
        if (!default_text.empty()) opt->default_str(default_text);  // shown in help only
        return opt;
    }

    // The global option: every command has its own copy so that it may come after the
    // command name, and finish() refuses more than one of them.
    void add_config(CLI::App* app) {
        configs_.push_back(std::make_unique<std::string>());
        value(app, "--config", *configs_.back(), "<CONFIG>", "Path to the config file",
              kDefaultConfigPath);
    }

    void add_up() {
        auto* up = app_.add_subcommand("up", "Bring the tunnel up, reconciling against a NetworkMap source");
        add_config(up);
        value(up, "--management-url", up_.management_url, "<MANAGEMENT_URL>",
              "Management server URL. Overrides the config; if no config exists yet, one is created with a fresh "
              "key (so UCI/procd can drive startup with no separate `init` step). Falls back to the config's value "
              "if omitted");
        value(up, "--network-map", up_.network_map, "<NETWORK_MAP>",
              "Path to a NetworkMap JSON file (offline/static source). If omitted, the live Management server from "
              "config is used (Login + Sync)");
        value(up, "--setup-key", up_.setup_key, "<SETUP_KEY>",
              "Setup key for Management registration. Falls back to the SIVEX_SETUP_KEY env var (then the legacy "
              "NB_SETUP_KEY), then the config's setup_key. Ignored with --network-map");
        value(up, "--hostname", up_.hostname, "<HOSTNAME>",
              "Hostname to register with Management", "sivex-rs");
        up->add_flag("--once", up_.once, "Run one reconcile pass and exit (useful for testing)");
        up->add_flag("--web", up_.web, "Serve the standalone web UI (config + status) on a LAN port");
        web_port_opt_ = value(up, "--web-port", web_port_text_, "<WEB_PORT>", "Web UI port", "8088");
        value(up, "--web-password", up_.web_password, "<WEB_PASSWORD>",
              "Web UI password (HTTP Basic auth). Empty = LAN-only, no password");
        up->add_flag("--acl", up_.acl,
             "Enforce the inbound ACL from the firewall policy (default off \u2014 the iptables path is fragile on "
             "OpenWrt's nft stack)");
        up->add_flag("--lazy", up_.lazy,
             "Lazy relay connections (default off): defer each peer's initiating relay offer until its endpoint "
             "sees outbound traffic. Signalling then scales with active peers \u2014 useful on very large networks");
        up->add_flag("--ice", up_.ice,
             "Accepted and ignored: direct P2P is now on by default. Kept so that init scripts and service "
             "definitions written against the opt-in flag keep working after an upgrade");
        up->add_flag("--no-ice", up_.no_ice,
             "Turn off ICE-lite direct P2P and stay on the relay for every peer. Direct paths are attempted by "
             "default: a host/srflx candidate pair per peer, upgrading from the relay once it connects (the relay "
             "remains the fallback, so turning this off only costs latency)");
        up->add_flag("--userspace", up_.userspace,
             "Use a userspace WireGuard data plane over a TUN device instead of the kernel module (needs a build "
             "with userspace support)");
        wg_port_opt_ = value(up, "--wg-port", wg_port_text_, "<WG_PORT>",
                             "UDP port for the WireGuard interface (default 51820). Change it when something else "
                             "already holds the default \u2014 an appliance that runs the Sivex server on the same "
                             "host is the usual case: the server's relay binds 51820 and the client then fails with "
                             "\"Address already in use\"");
        up_app_ = up;
        commands_.push_back({up, [this] { return CliCommand{up_}; }});
    }

    // "help [COMMAND]...": the help of the named command, or of the one above
    // `help` when none is named, exactly as --help prints it.
    void add_help_command(CLI::App* parent) {
        auto* help = parent->add_subcommand("help", "Print this message or the help of the given subcommand(s)");
        auto names = std::make_shared<std::vector<std::string>>();
        help->add_option("command", *names, "The subcommand whose help to print")->option_text("[COMMAND]...");
        help_commands_.push_back({help, names});
    }

    // The command that the argument at position i belongs to, for the usage line of
    // the errors found before CLI11 runs.
    const CLI::App* command_at(int argc, char** argv, int i) const {
        const CLI::App* app = &app_;
        for (int k = 1; k < i && k < argc; ++k)
            for (const CLI::App* s : named_subcommands(app))
                if (s->get_name() == argv[k]) {
                    app = s;
                    break;
                }
        return app;
    }

    // "--once=yes" and the like: a flag takes no value.
    void reject_flag_value(std::string_view arg, const CLI::App* where) {
        auto eq = arg.find('=');
        if (!arg.starts_with("--") || eq == std::string_view::npos) return;
        std::string name(arg.substr(0, eq));
        const CLI::Option* opt = where->get_option_no_throw(name);
        if (opt && opt->get_expected_max() == 0)
            throw UsageError{fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                         arg.substr(eq + 1), name),
                             where};
    }

    // The innermost command named on the command line (the program itself when none).
    CLI::App* deepest() {
        CLI::App* app = &app_;
        while (true) {
            auto subs = app->get_subcommands();
            if (subs.empty()) return app;
            app = subs.front();
        }
    }

    ParseOutcome finish() {
        CLI::App* last = deepest();
        for (const CLI::App* a = last; a; a = a->get_parent())
            for (const CLI::Option* opt : a->get_options())
                if (!opt->get_positional() && opt->count() > 1)
                    throw UsageError{fmt::format("the argument '{}' cannot be used multiple times", opt->get_name()),
                                     last};
        Cli cli;
        int configs = 0;
        for (const CLI::App* a = last; a; a = a->get_parent()) {
            const CLI::Option* opt = a->get_option_no_throw("--config");
            if (!opt || opt->count() == 0) continue;
            ++configs;
            cli.config = opt->as<std::string>();
        }
        if (configs > 1) throw UsageError{"the argument '--config' cannot be used multiple times", last};

        for (auto& [help, names] : help_commands_)
            if (help->parsed()) return print_help_for(help->get_parent(), *names);

        for (const auto& c : commands_) {
            if (!c.app->parsed()) continue;
            if (c.app == up_app_) read_up_ports();
            cli.command = c.make();
            return {std::move(cli), 0};
        }
        // No command, or "service" without an action: the help, as a usage error.
        out::write_stderr(help_text(last));
        return {std::nullopt, 2};
    }

    void read_up_ports() {
        if (web_port_opt_->count() > 0) {
            auto port = parse_port(web_port_text_);
            if (!port) throw UsageError{port_message(web_port_text_, "--web-port <WEB_PORT>"), up_app_};
            up_.web_port = *port;
        }
        if (wg_port_opt_->count() > 0) {
            auto port = parse_port(wg_port_text_);
            if (!port) throw UsageError{port_message(wg_port_text_, "--wg-port <WG_PORT>"), up_app_};
            up_.wg_port = *port;
        }
        // What up is handed: the web settings only with --web (an empty password is
        // none), and the direct-path override only with --no-ice.
        if (up_.web) {
            WebSettings web{up_.web_port, up_.web_password};
            // The environment keeps the password out of the process list; the
            // option, when given, wins.
            const char* env = std::getenv("SIVEX_WEB_PASSWORD");
            if (!web.web_password && env && valid_utf8(env)) web.web_password = env;
            if (web.web_password && web.web_password->empty()) web.web_password.reset();
            up_.web_settings = std::move(web);
        }
        if (up_.no_ice) up_.ice_override = false;
    }

    static std::string port_message(const std::string& text, std::string_view option) {
        return fmt::format("invalid value '{}' for '{}': not a port number in 0..65535", text, option);
    }

    ParseOutcome print_help_for(CLI::App* app, const std::vector<std::string>& names) {
        for (const auto& name : names) {
            CLI::App* next = nullptr;
            for (const CLI::App* s : named_subcommands(app))
                if (s->get_name() == name) next = const_cast<CLI::App*>(s);
            if (!next) return usage_error(fmt::format("unrecognized subcommand '{}'", name), app);
            app = next;
        }
        out::print("{}", help_text(app));
        return {std::nullopt, 0};
    }

    static ParseOutcome usage_error(const std::string& message, const CLI::App* where) {
        out::write_stderr(
            fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message, usage_line(where)));
        return {std::nullopt, 2};
    }

    CLI::App app_;
    CLI::App* up_app_ = nullptr;
    CLI::Option* web_port_opt_ = nullptr;
    CLI::Option* wg_port_opt_ = nullptr;
    std::vector<Command> commands_;
    std::vector<std::pair<CLI::App*, std::shared_ptr<std::vector<std::string>>>> help_commands_;
    std::vector<std::unique_ptr<std::string>> configs_;
    InitCmd init_;
    LoginCmd login_;
    UpCmd up_;
    std::string web_port_text_;
    std::string wg_port_text_;
};

}  // namespace

ParseOutcome parse_command_line(int argc, char** argv) {
    Definition definition;
    return definition.parse(argc, argv);
}

void mask_secret_arguments(int argc, char** argv) {
    constexpr std::string_view kSecret[] = {"--setup-key", "--web-password"};
    auto blank = [](char* s) {
        for (; *s; ++s) *s = 'x';
    };
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        for (std::string_view name : kSecret) {
            if (arg == name && i + 1 < argc) blank(argv[i + 1]);
            else if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=')
                blank(argv[i] + name.size() + 1);
        }
    }
}

}  // namespace sivex::cli
