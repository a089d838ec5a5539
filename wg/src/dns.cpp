// DNS host records: the hosts file dnsmasq reads and its reload.
#include "sivex/wg/dns.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "sivex/core/file.hpp"
#include "sivex/core/log.hpp"

namespace sivex::wg {

namespace {

constexpr std::string_view kDnsTarget = "sivex_wg::dns";
constexpr const char* kFile = "sivex";
constexpr const char* kStockFile = "netbird";
constexpr const char* kTempFile = ".sivex.tmp";

// A file already gone is what removal wants; any other failure leaves it in place.
CmdResult<void> remove_in(const std::string& dir, const char* name) {
    std::string path = dir + "/" + name;
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};  // unlink never follows a link
    return std::unexpected(CommandError::spawn("remove " + path, std::error_code(errno, std::system_category())));
}

// Every line of killall's answer says it found no such process. psmisc also ends with
// "no process found" after one it found but could not signal ("dnsmasq(1234): Operation
// not permitted"): that dnsmasq is running and was not told.
bool only_none_found(std::string_view err) {
    bool any = false;
    for (std::string_view rest = err; !rest.empty();) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (line.empty()) continue;
        if (!line.ends_with(": no process found") && !line.ends_with(": no process killed")) return false;
        any = true;
    }
    return any;
}

}  // namespace

bool valid_dns_name(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    std::size_t label = 0;
    for (char c : name) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            continue;
        }
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok || ++label > 63) return false;
    }
    return label > 0;
}

std::string hosts_file_text(const std::vector<DnsRecord>& records) {
    std::string text;
    text.reserve(records.size() * 40);
    for (const DnsRecord& r : records) {
        text += fmt_ip(r.ip);
        text += ' ';
        text += r.name;
        text += '\n';
    }
    return text;
}

CmdResult<bool> hosts_dir_exists(const std::string& hosts_dir) {
    // Only "no such file" means no dnsmasq hosts directory here; a directory we could
    // not look at (EACCES, EIO, no memory) may well be there.
    struct stat st{};
    if (::stat(hosts_dir.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    return std::unexpected(CommandError::spawn("stat " + hosts_dir, std::error_code(errno, std::system_category())));
}

asio::awaitable<CmdResult<DnsPublish>> reload_dnsmasq(Runner& runner) {
    auto r = co_await run_command(runner, "killall", words("-HUP", "dnsmasq"));
    if (r) co_return DnsPublish::Reloaded;
    // psmisc says "no process found", busybox "no process killed": no dnsmasq to tell,
    // which reads the file when it starts. A killall that failed otherwise told no one.
    if (r.error().kind == CommandError::Kind::Command && only_none_found(r.error().stderr_text)) {
        log::info(kDnsTarget, "dns: no dnsmasq running to reload");
        co_return DnsPublish::NoDnsmasq;
    }
    co_return std::unexpected(std::move(r.error()));
}

asio::awaitable<CmdResult<DnsPublish>> clear_dns_records(Runner& runner, std::string hosts_dir) {
    auto present = hosts_dir_exists(hosts_dir);
    if (!present) co_return std::unexpected(std::move(present.error()));
    if (!*present) co_return DnsPublish::NoHostsDir;
    static constexpr const char* kOurs[] = {kFile, kStockFile};
    for (const char* name : kOurs)
        if (auto r = remove_in(hosts_dir, name); !r) co_return std::unexpected(std::move(r.error()));
    co_return co_await reload_dnsmasq(runner);
}

asio::awaitable<CmdResult<DnsPublish>> publish_dns_records(Runner& runner, std::vector<DnsRecord> records,
                                                           std::string hosts_dir) {
    auto present = hosts_dir_exists(hosts_dir);
    if (!present) co_return std::unexpected(std::move(present.error()));
    if (!*present) co_return DnsPublish::NoHostsDir;
    // The stock client's stale names would shadow ours.
    if (auto r = remove_in(hosts_dir, kStockFile); !r) co_return std::unexpected(std::move(r.error()));

    // Names come from the network: one holding a newline or a blank could
    // plant any name in the resolver of every router and its LAN.
    std::erase_if(records, [](const DnsRecord& r) {
        if (valid_dns_name(r.name)) return false;
        log::warn(kDnsTarget, "dns: skipping record with an invalid name",
                  {{"name", log::quoted(r.name)}, {"ip", fmt_ip(r.ip)}});
        return true;
    });
    if (records.empty()) co_return co_await clear_dns_records(runner, std::move(hosts_dir));

    // A fresh temporary file and a rename: a link planted at either name (the
    // directory is often world-writable /tmp) is replaced, never followed, and
    // dnsmasq, which skips hidden files, never reads a half-written one. It
    // drops root on routers: the file must stay world-readable whatever our umask.
    std::string path = hosts_dir + "/" + kFile;
    auto written = replace_file(path, hosts_file_text(records),
                                {.mode = 0644, .temp_name = kTempFile, .links = TempLinks::Replace});
    if (!written) {
        std::error_code ec(written.error().os_error(), std::system_category());
        co_return std::unexpected(CommandError::spawn("write " + path, ec));
    }
    co_return co_await reload_dnsmasq(runner);
}

}  // namespace sivex::wg
