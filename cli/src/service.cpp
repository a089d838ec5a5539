// The `service` actions: install, uninstall, start, stop and status of the
// systemd unit, each run to completion before main returns.
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "commands.hpp"
#include "service.hpp"
#include "sivex/core/output.hpp"

namespace sivex::cli {

namespace {

using namespace service;
using wg::words;

Result<void> require_root(std::string_view what) {
    if (::geteuid() == 0) return {};
    return fail(fmt::format("`sivex {}` root gerektirir (sudo ile calistirin)", what));
}

Result<std::string> own_path() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    if (n < 0) return fail(Error("kendi yolunu bulamadi", Error::from_errno(errno)));
    if (static_cast<std::size_t>(n) == sizeof buf)
        return fail(Error("kendi yolunu bulamadi", Error::from_errno(ENAMETOOLONG)));
    return std::string(buf, static_cast<std::size_t>(n));
}

// Removes a file or a link, not what it points to; an absent one is fine.
Result<void> remove_if_present(const char* path) {
    if (::unlink(path) == 0 || errno == ENOENT) return {};
    return fail(Error(fmt::format("silinemedi: {}", path), Error::from_errno(errno)));
}

boost::asio::awaitable<Result<void>> install(wg::Runner& runner) {
    if (auto r = require_root("service install"); !r) co_return r;
    if (auto r = write_file_with_mode(kWrapperPath, kWrapperText, 0755); !r) co_return r;
    auto program = own_path();
    if (!program) co_return fail(std::move(program.error()));
    auto unit = unit_text_for(*program);
    if (!unit) co_return fail(std::move(unit.error()));
    if (auto r = write_file_with_mode(kUnitPath, *unit, 0644); !r) co_return r;

    // The environment file holds the operator's settings and setup key: it is written only when
    // stat says it is not there, never after a stat that merely failed. The name itself is asked
    // (lstat): a link whose target is missing (its storage not mounted yet) is the operator's too.
    struct stat st;
    if (::lstat(kEnvPath, &st) == 0) {
        out::print("{} zaten var — korundu\n", kEnvPath);
    } else if (errno == ENOENT) {
        if (auto r = write_file_with_mode(kEnvPath, kEnvTemplate, 0600); !r) co_return r;
        out::print("{} olusturuldu — SIVEX_MANAGEMENT_URL doldurun\n", kEnvPath);
    } else {
        co_return fail(Error(fmt::format("denetlenemedi: {}", kEnvPath), Error::from_errno(errno)));
    }

    // Argument lists are built before each co_await (see the GCC note in wg).
    auto reload_args = words("daemon-reload");
    auto reload = co_await run_systemctl(runner, std::move(reload_args));
    if (!reload) co_return reload;
    auto enable_args = words("enable", kUnitName);
    auto enable = co_await run_systemctl(runner, std::move(enable_args));
    if (!enable) co_return enable;
    out::print("servis kuruldu ve etkinlestirildi\n");
    out::print("simdi: {} duzenleyin, sonra `sivex service start`\n", kEnvPath);
    co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> uninstall(wg::Runner& runner) {
    if (auto r = require_root("service uninstall"); !r) co_return r;
    // A unit systemd does not know is as good as disabled. Any other failure leaves the daemon
    // running, and removing its unit then would leave it running beyond the operator's reach.
    auto disable_args = words("disable", "--now", kUnitName);
    auto disabled = co_await run_systemctl(runner, std::move(disable_args), UnknownUnit::Done);
    if (!disabled) co_return disabled;
    if (auto r = remove_if_present(kUnitPath); !r) co_return r;
    if (auto r = remove_if_present(kWrapperPath); !r) co_return r;
    ::rmdir(kWrapperDir);  // absent, or holding something of the operator's
    auto reload_args = words("daemon-reload");
    auto reload = co_await run_systemctl(runner, std::move(reload_args));
    if (!reload) co_return reload;
    out::print("servis kaldirildi\n");
    out::print("NOT: /etc/sivex korundu (cihaz kimligi + ayarlar).\n");
    out::print("     Tamamen silmek icin: rm -rf /etc/sivex\n");
    co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> start_or_stop(wg::Runner& runner, bool start) {
    if (auto r = require_root(start ? "service start" : "service stop"); !r) co_return r;
    auto args = words(start ? "start" : "stop", kUnitName);
    auto run = co_await run_systemctl(runner, std::move(args));
    if (!run) co_return run;
    out::print("{}\n", start ? "servis baslatildi" : "servis durduruldu");
    co_return Result<void>{};
}

// Every action but status ends with exit status 0 on success.
Result<int> as_status(Result<void> r) {
    if (!r) return fail(std::move(r.error()));
    return 0;
}

}  // namespace

boost::asio::awaitable<Result<int>> cmd_service(std::string, ServiceAction action) {
    wg::HostRunner runner(co_await boost::asio::this_coro::executor);
    switch (action) {
    case ServiceAction::Install: {
        auto r = co_await install(runner);
        co_return as_status(std::move(r));
    }
    case ServiceAction::Uninstall: {
        auto r = co_await uninstall(runner);
        co_return as_status(std::move(r));
    }
    case ServiceAction::Start:
    case ServiceAction::Stop: {
        auto r = co_await start_or_stop(runner, action == ServiceAction::Start);
        co_return as_status(std::move(r));
    }
    case ServiceAction::Status: {
        auto args = words("status", kUnitName, "--no-pager");
        auto r = co_await systemctl_status(runner, std::move(args));
        co_return r;
    }
    }
    co_return 1;
}

}  // namespace sivex::cli
