// DNS host records: the hosts file dnsmasq reads and its reload.
#include "sivex/wg/dns.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "sivex/core/file.hpp"
#include "sivex/core/log.hpp"

namespace sivex::wg {

namespace {

constexpr std::string_view kDnsTarget = "sivex_wg::dns";
constexpr const char* kFile = "sivex";
constexpr const char* kStockFile = "netbird";
constexpr const char* kTempFile = ".sivex.tmp";

void remove_in(const std::string& dir, const char* name) {
    std::string path = dir + "/" + name;
    ::unlink(path.c_str());  // unlink never follows a link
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

bool hosts_dir_exists(const std::string& hosts_dir) {
    struct stat st{};
    return ::stat(hosts_dir.c_str(), &st) == 0;
}

asio::awaitable<void> reload_dnsmasq(Runner& runner) {
    (void)co_await run_status(runner, "killall", words("-HUP", "dnsmasq"));
}

asio::awaitable<CmdResult<void>> clear_dns_records(Runner& runner, std::string hosts_dir) {
    if (!hosts_dir_exists(hosts_dir)) co_return CmdResult<void>{};
    remove_in(hosts_dir, kFile);
    remove_in(hosts_dir, kStockFile);
    co_await reload_dnsmasq(runner);
    co_return CmdResult<void>{};
}

asio::awaitable<CmdResult<void>> publish_dns_records(Runner& runner, std::vector<DnsRecord> records,
                                                     std::string hosts_dir) {
    if (!hosts_dir_exists(hosts_dir)) co_return CmdResult<void>{};
    remove_in(hosts_dir, kStockFile);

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
    co_await reload_dnsmasq(runner);
    co_return CmdResult<void>{};
}

}  // namespace sivex::wg
