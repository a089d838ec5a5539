// Shared pieces of the firewall tests: a runner that records every real run,
// a uci stand-in store with OpenWrt's default firewall, and file helpers.
#pragma once

#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sivex/wg/command.hpp"
#include "sivex/wg/firewall.hpp"
#include "sivex/wg/fake_runner.hpp"
#include "sivex/wg/run_sync.hpp"

namespace sivex::wg::test {

namespace fs = std::filesystem;
using Argv = std::vector<std::string>;

// A failure on cue: a run whose argv starts with `prefix` gets `result` instead of
// running, `times` times (none: while the cue is set).
struct Cue {
    Argv prefix;
    RunResult result;
    std::optional<int> times;
};

// Runs everything for real and remembers each argument vector (and what a run was
// given on stdin), except the runs a cue answers.
class RecordingRunner final : public Runner {
public:
    explicit RecordingRunner(asio::any_io_executor ex, std::vector<Cue>* cues = nullptr)
        : host_(std::move(ex)), cues_(cues) {}
    asio::awaitable<RunResult> run(Invocation invocation) override {
        argvs.push_back(invocation.argv());
        inputs.push_back(invocation.stdin_data.value_or(""));
        if (Cue* cue = next_cue(argvs.back())) {
            if (cue->times) --*cue->times;
            co_return cue->result;
        }
        co_return co_await host_.run(std::move(invocation));
    }
    std::vector<Argv> argvs;
    std::vector<std::string> inputs;

private:
    Cue* next_cue(const Argv& argv) {
        if (!cues_) return nullptr;
        for (Cue& c : *cues_)
            if ((!c.times || *c.times > 0) && c.prefix.size() <= argv.size() &&
                std::equal(c.prefix.begin(), c.prefix.end(), argv.begin()))
                return &c;
        return nullptr;
    }
    HostRunner host_;
    std::vector<Cue>* cues_;
};

template <class Fn>
auto call(asio::io_context& io, std::vector<Argv>& log, std::vector<Cue>* cues, std::vector<std::string>* inputs, Fn fn)
    -> decltype(fn(std::declval<Runner&>())) {
    RecordingRunner runner(io.get_executor(), cues);
    auto r = co_await fn(runner);
    log.insert(log.end(), runner.argvs.begin(), runner.argvs.end());
    if (inputs) inputs->insert(inputs->end(), runner.inputs.begin(), runner.inputs.end());
    co_return r;
}

// Runs `fn(runner)` on a fresh io_context with a recording runner; the
// recorded vectors are appended to `log` (and the stdin of each run to `inputs`).
template <class Fn>
auto with_runner(std::vector<Argv>& log, Fn fn, std::vector<Cue>* cues = nullptr,
                 std::vector<std::string>* inputs = nullptr) {
    // Each call runs dozens of programs; generous for loaded or sanitised runs.
    return run_sync([&](asio::io_context& io) { return call(io, log, cues, inputs, fn); }, std::chrono::seconds(60));
}

inline std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Standard output of a shell command.
inline std::string capture(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// OpenWrt's default firewall and network: zones lan (network lan, 192.168.1.1)
// and wan, one forwarding lan → wan.
inline const char* kDefaultFirewall = R"(config defaults
	option input 'REJECT'
	option output 'ACCEPT'
	option forward 'REJECT'

config zone
	option name 'lan'
	list network 'lan'
	option input 'ACCEPT'
	option output 'ACCEPT'
	option forward 'ACCEPT'

config zone
	option name 'wan'
	list network 'wan'
	list network 'wan6'
	option input 'REJECT'
	option output 'ACCEPT'
	option forward 'REJECT'
	option masq '1'

config forwarding
	option src 'lan'
	option dest 'wan'
)";

inline const char* kDefaultNetwork = R"(config interface 'loopback'
	option device 'lo'
	option proto 'static'
	option ipaddr '127.0.0.1'
	option netmask '255.0.0.0'

config interface 'lan'
	option device 'br-lan'
	option proto 'static'
	option ipaddr '192.168.1.1'
	option netmask '255.255.255.0'

config interface 'wan'
	option device 'eth1'
	option proto 'dhcp'
)";

inline const char* kOverlayZone = R"(
config zone 'sivex'
	option name 'sivex'
	option input 'ACCEPT'
	option output 'ACCEPT'
	option forward 'ACCEPT'
	list device 'wt0'
)";

// A private uci store, the stand-ins first on PATH, the state file and the
// firewall init log in a fresh directory. Everything is removed afterwards.
class UciStore {
public:
    UciStore(std::string firewall = kDefaultFirewall, std::string network = kDefaultNetwork) {
        char tmpl[] = "/tmp/sivex-fw-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        write_text(conf() / "firewall", firewall);
        write_text(conf() / "network", network);
        ::setenv("UCI_STANDIN_DIR", conf().c_str(), 1);
        ::setenv("FIREWALL_INIT_LOG", (dir_ / "init.log").c_str(), 1);
        ::unsetenv("UCI_STANDIN_FAIL");
        ::unsetenv("UCI_STANDIN_KILL");
        ::unsetenv("UCI_STANDIN_ADD_EMPTY");
        ::unsetenv("UCI_STANDIN_FAIL_STATUS");
        ::unsetenv("UCI_STANDIN_FAIL_TEXT");
        ::setenv("PATH", (std::string(SIVEX_STANDINS_DIR) + ":/usr/sbin:/usr/bin:/sbin:/bin").c_str(), 1);
        paths.state_file = (dir_ / "etc-sivex" / "routes-fw.json").string();
        paths.firewall_init = std::string(SIVEX_STANDINS_DIR) + "/firewall-init";
    }
    ~UciStore() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path dir() const { return dir_; }
    fs::path conf() const { return dir_ / "uci"; }
    std::string committed(const std::string& pkg = "firewall") const { return read_text(conf() / pkg); }
    // "uci show PKG" through the stand-in (committed plus staged).
    std::string show(const std::string& pkg = "firewall") const {
        return capture(std::string(SIVEX_STANDINS_DIR) + "/uci -c " + conf().string() + " show " + pkg);
    }
    std::string init_log() const { return read_text(dir_ / "init.log"); }
    void reboot() const {
        std::error_code ec;
        fs::remove_all(conf() / ".staged", ec);
    }

    FirewallPaths paths;

private:
    fs::path dir_;
};

// A private network namespace for iptables tests (root only).
inline bool enter_private_netns() {
    if (::geteuid() != 0) return false;
    return ::unshare(CLONE_NEWNET) == 0;
}

}  // namespace sivex::wg::test
