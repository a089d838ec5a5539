// What the command-line parser hands to the commands, and which argument lists it
// refuses as usage errors.
#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "cli.hpp"

namespace sivex::cli {
namespace {

// Puts "sivex" in front as argv[0]. The strings live in `owned` so that the char pointers stay
// valid through the call.
ParseOutcome parse(std::initializer_list<std::string> args) {
    std::vector<std::string> owned{"sivex"};
    owned.insert(owned.end(), args);
    std::vector<char*> argv;
    // The non-const data() gives the writable char* that argv needs. `owned` must not grow after
    // this, or the pointers would dangle.
    for (auto& a : owned) argv.push_back(a.data());
    return parse_command_line(static_cast<int>(argv.size()), argv.data());
}

// Records a failed parse or another command through EXPECT and does not abort the test. A failed
// parse returns a default UpCmd.
UpCmd parse_up(std::initializer_list<std::string> args) {
    ParseOutcome out = parse(args);
    EXPECT_TRUE(out.cli.has_value());
    if (!out.cli) return {};
    EXPECT_TRUE(std::holds_alternative<UpCmd>(out.cli->command));
    return std::get<UpCmd>(out.cli->command);
}

// The defaults are hostname "sivex-rs" and web port 8088. Every optional field stays empty when
// its option is absent.
TEST(Parse, UpDefaults) {
    UpCmd up = parse_up({"up"});
    EXPECT_EQ(up.hostname, "sivex-rs");
    EXPECT_EQ(up.web_port, 8088);
    EXPECT_FALSE(up.web_settings);
    EXPECT_FALSE(up.ice_override);
    EXPECT_FALSE(up.wg_port);
    EXPECT_FALSE(up.management_url);
}

// web_settings exists only when --web is given; --web-port and --web-password alone leave it
// empty. An empty password, given as a separate argument or after "=", means no password at all. A
// port of 0 is kept as given.
TEST(Parse, WebSettingsOnlyWithWebAndEmptyPasswordIsNone) {
    EXPECT_FALSE(parse_up({"up", "--web-port", "9000", "--web-password", "x"}).web_settings);

    UpCmd up = parse_up({"up", "--web", "--web-password", ""});
    ASSERT_TRUE(up.web_settings);
    EXPECT_EQ(up.web_settings->web_port, 8088);
    EXPECT_FALSE(up.web_settings->web_password);

    up = parse_up({"up", "--web", "--web-password="});
    ASSERT_TRUE(up.web_settings);
    EXPECT_FALSE(up.web_settings->web_password);

    up = parse_up({"up", "--web", "--web-port", "0", "--web-password", "s3cret"});
    ASSERT_TRUE(up.web_settings);
    EXPECT_EQ(up.web_settings->web_port, 0);
    EXPECT_EQ(up.web_settings->web_password, "s3cret");
}

// The environment keeps the password out of the process list; the option wins.
TEST(Parse, WebPasswordFromTheEnvironmentWhenTheOptionIsAbsent) {
    ::setenv("SIVEX_WEB_PASSWORD", "from-env", 1);
    // With no --web-password option, the variable supplies the password.
    EXPECT_EQ(parse_up({"up", "--web"}).web_settings->web_password, "from-env");
    EXPECT_EQ(parse_up({"up", "--web", "--web-password", "opt"}).web_settings->web_password, "opt");
    // An explicit empty option gives no password, even though the environment holds a non-empty
    // value.
    EXPECT_FALSE(parse_up({"up", "--web", "--web-password", ""}).web_settings->web_password);
    ::setenv("SIVEX_WEB_PASSWORD", "", 1);
    // An empty variable counts the same as an unset one.
    EXPECT_FALSE(parse_up({"up", "--web"}).web_settings->web_password);
    ::setenv("SIVEX_WEB_PASSWORD", "\xff", 1);
    EXPECT_FALSE(parse_up({"up", "--web"}).web_settings->web_password);  // not UTF-8
    ::unsetenv("SIVEX_WEB_PASSWORD");
    EXPECT_FALSE(parse_up({"up", "--web"}).web_settings->web_password);
}

// ice_override is tri-state: --no-ice stores false, while --ice leaves it empty, the same as
// giving neither.
TEST(Parse, DirectPathOverrideOnlyWithNoIce) {
    EXPECT_EQ(parse_up({"up", "--no-ice"}).ice_override, false);
    EXPECT_FALSE(parse_up({"up", "--ice"}).ice_override);
}

// Values are stored verbatim and not checked. An empty --setup-key is a present empty string, not
// an absent one, and 65535 is accepted as the top port.
TEST(Parse, ValuesPassUnchanged) {
    UpCmd up = parse_up({"up", "--wg-port", "65535", "--management-url", "not a url", "--hostname", "h;rm -rf /",
                         "--network-map", "m.json", "--setup-key", "", "--once", "--acl", "--lazy", "--userspace"});
    EXPECT_EQ(up.wg_port, 65535);
    EXPECT_EQ(up.management_url, "not a url");
    EXPECT_EQ(up.hostname, "h;rm -rf /");
    EXPECT_EQ(up.network_map, "m.json");
    EXPECT_EQ(up.setup_key, "");
    EXPECT_TRUE(up.once && up.acl && up.lazy && up.userspace);
}

// --config is accepted before the subcommand, after it, and after a nested service action. Without
// it, the config path is /etc/sivex/config.json.
TEST(Parse, ConfigBeforeOrAfterTheCommand) {
    for (auto out : {parse({"--config", "/tmp/a.json", "status"}), parse({"status", "--config", "/tmp/a.json"})}) {
        ASSERT_TRUE(out.cli);
        EXPECT_EQ(out.cli->config, "/tmp/a.json");
        EXPECT_TRUE(std::holds_alternative<StatusCmd>(out.cli->command));
    }
    auto out = parse({"service", "install", "--config", "/tmp/b.json"});
    ASSERT_TRUE(out.cli);
    EXPECT_EQ(out.cli->config, "/tmp/b.json");
    EXPECT_EQ(std::get<ServiceCmd>(out.cli->command).action, ServiceAction::Install);

    out = parse({"gen-key"});
    ASSERT_TRUE(out.cli);
    EXPECT_EQ(out.cli->config, "/etc/sivex/config.json");
}

// init needs --management-url (init without it is a usage error below), while its setup key is
// optional. login needs nothing and shares up's default hostname.
TEST(Parse, InitAndLogin) {
    auto out = parse({"init", "--management-url", "http://m:33073"});
    ASSERT_TRUE(out.cli);
    const auto& init = std::get<InitCmd>(out.cli->command);
    EXPECT_EQ(init.management_url, "http://m:33073");
    EXPECT_FALSE(init.setup_key);

    out = parse({"login"});
    ASSERT_TRUE(out.cli);
    const auto& login = std::get<LoginCmd>(out.cli->command);
    EXPECT_FALSE(login.management_url);
    EXPECT_EQ(login.hostname, "sivex-rs");
}

// Each of the five action words maps to its own ServiceAction.
TEST(Parse, ServiceActions) {
    const std::pair<const char*, ServiceAction> cases[] = {{"install", ServiceAction::Install},
                                                           {"uninstall", ServiceAction::Uninstall},
                                                           {"start", ServiceAction::Start},
                                                           {"stop", ServiceAction::Stop},
                                                           {"status", ServiceAction::Status}};
    for (const auto& [name, action] : cases) {
        auto out = parse({"service", name});
        ASSERT_TRUE(out.cli) << name;
        EXPECT_EQ(std::get<ServiceCmd>(out.cli->command).action, action) << name;
    }
}

// Every help and version form, top-level or nested, yields no command and exit status 0. argv is
// built here because these cases are vectors, not initializer lists.
TEST(Parse, HelpAndVersionExitZero) {
    for (auto args : std::vector<std::vector<std::string>>{
             {"--help"}, {"-h"}, {"--version"}, {"-V"}, {"help"}, {"help", "up"}, {"up", "--help"},
             {"service", "help"}, {"service", "help", "stop"}, {"help", "service", "install"}}) {
        std::vector<std::string> owned{"sivex"};
        owned.insert(owned.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : owned) argv.push_back(a.data());
        ParseOutcome out = parse_command_line(static_cast<int>(argv.size()), argv.data());
        EXPECT_FALSE(out.cli) << args[0];
        EXPECT_EQ(out.exit_status, 0) << args[0];
    }
}

// exit_status is -1 when the parse produced a command rather than an exit.
struct Printed {
    int exit_status;
    std::string out, err;
};

// gtest's stdout and stderr capture must begin before the parse and be collected after it, so that
// only this parse's output is kept.
Printed printed(const std::vector<std::string>& args) {
    std::vector<std::string> owned{"sivex"};
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : owned) argv.push_back(a.data());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ParseOutcome outcome = parse_command_line(static_cast<int>(argv.size()), argv.data());
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    return {outcome.cli ? -1 : outcome.exit_status, out, err};
}

// The help subcommand prints exactly what --help prints for the command it names,
// or for the command it stands under when it names none.
TEST(Parse, HelpSubcommandPrintsWhatHelpOptionPrints) {
    struct Case {
        std::vector<std::string> help_command, help_option;
        const char* shows;  // a line only the right help holds
    };
    const Case cases[] = {
        {{"help"}, {"--help"}, "  gen-key "},
        {{"help"}, {"-h"}, "  gen-key "},
        {{"help", "up"}, {"up", "--help"}, "--web-port <WEB_PORT>"},
        {{"help", "service"}, {"service", "--help"}, "  uninstall "},
        {{"help", "service", "install"}, {"service", "install", "--help"}, "Usage: sivex service install"},
        {{"service", "help"}, {"service", "--help"}, "  uninstall "},
        {{"service", "help", "install"}, {"service", "install", "--help"}, "Usage: sivex service install"},
        {{"service", "help", "stop"}, {"service", "stop", "--help"}, "Usage: sivex service stop"},
        {{"help", "help"}, {"help", "--help"}, "Usage: sivex help"},
    };
    for (const Case& c : cases) {
        Printed by_command = printed(c.help_command);
        Printed by_option = printed(c.help_option);
        // The label uses at most the first two words, only to identify a failing case.
        std::string name = c.help_command[0] + " " + (c.help_command.size() > 1 ? c.help_command[1] : "");
        EXPECT_EQ(by_command.exit_status, 0) << name;
        EXPECT_EQ(by_command.err, "") << name;
        // Equal output alone would pass if both forms printed nothing or printed the same wrong
        // help. The `shows` check below confirms the text belongs to the intended command.
        EXPECT_EQ(by_command.out, by_option.out) << name;
        EXPECT_NE(by_command.out.find(c.shows), std::string::npos) << name << ":\n" << by_command.out;
    }
}

// Usage errors exit 2 with no command. The cases cover: no arguments, a missing or unknown
// subcommand, and init without its URL. They also cover any option repeated, even with the same
// value, and ports out of range or written other than as plain decimal. The rest are a value on a
// flag, an option taken as a missing value, unknown options, extra words, options that belong to
// another command, and a value that is not UTF-8.
TEST(Parse, UsageErrorsExitTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"service"},
        {"frob"},
        {"init"},
        {"init", "--setup-key", "k"},
        {"up", "--once", "--once"},
        {"up", "--hostname", "a", "--hostname", "b"},
        {"--config", "a", "status", "--config", "b"},
        {"up", "--web-port", "65536"},
        {"up", "--web-port", "-1"},
        {"up", "--web-port", "0x10"},
        {"up", "--web-port", "+80"},
        {"up", "--web-port", " 80"},
        {"up", "--web-port", ""},
        {"up", "--wg-port", "99999"},
        {"up", "--wg-port", "1e3"},
        {"up", "--once=true"},
        {"up", "--hostname", "--once"},
        {"up", "-x"},
        {"up", "--bogus"},
        {"up", "extra"},
        {"up", "status"},
        {"up", "-V"},
        {"status", "--version"},
        {"gen-key", "--once"},
        {"service", "restart"},
        {"help", "frob"},
        {"up", "--hostname", "\xff"},
    };
    for (const auto& args : cases) {
        std::vector<std::string> owned{"sivex"};
        owned.insert(owned.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : owned) argv.push_back(a.data());
        ParseOutcome out = parse_command_line(static_cast<int>(argv.size()), argv.data());
        std::string joined;
        for (const auto& a : args) joined += a + " ";
        EXPECT_FALSE(out.cli) << joined;
        EXPECT_EQ(out.exit_status, 2) << joined;
    }
}

// Values are overwritten in place with 'x', keeping their length. The separate form masks the next
// argument ("SK-123" becomes six x's), and the inline form keeps its "--web-password=" prefix.
// Empty values, non-secret values and a trailing option with no value are left untouched.
TEST(MaskSecretArguments, OnlySecretValuesAreOverwritten) {
    std::vector<std::string> owned{"sivex", "up", "--setup-key", "SK-123", "--web-password=pw", "--hostname",
                                   "host", "--web-password", "", "--setup-key"};
    std::vector<char*> argv;
    for (auto& a : owned) argv.push_back(a.data());
    mask_secret_arguments(static_cast<int>(argv.size()), argv.data());
    EXPECT_STREQ(argv[3], "xxxxxx");
    EXPECT_STREQ(argv[4], "--web-password=xx");
    EXPECT_STREQ(argv[6], "host");
    EXPECT_STREQ(argv[8], "");
    EXPECT_STREQ(argv[9], "--setup-key");
}

}  // namespace
}  // namespace sivex::cli
