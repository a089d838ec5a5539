// DNS host records: the hosts file dnsmasq reads and its reload.
#include "sivex/wg/dns.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "sivex/core/log.hpp"

namespace sivex::wg {

namespace {

constexpr std::string_view kTarget = "sivex_wg::dns";
constexpr const char* kFile = "sivex";
constexpr const char* kStockFile = "netbird";
constexpr const char* kTempFile = ".sivex.tmp";

std::error_code last_error() { return {errno, std::system_category()}; }

class DirFd {
public:
    explicit DirFd(const std::string& path)
        : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {}
    ~DirFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    DirFd(const DirFd&) = delete;
    DirFd& operator=(const DirFd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Writes the text as dir/sivex through a fresh temporary file and a rename:
// a link planted at either name is replaced, never followed, and dnsmasq never
// reads a half-written file.
std::error_code write_hosts_file(const std::string& dir, std::string_view text) {
    DirFd d(dir);
    if (d.get() < 0) return last_error();
    int fd = ::openat(d.get(), kTempFile, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EEXIST) {
        // Left by a crash, or planted: remove the name itself, whatever it is.
        ::unlinkat(d.get(), kTempFile, 0);
        fd = ::openat(d.get(), kTempFile, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    }
    if (fd < 0) return last_error();
    std::error_code ec;
    // dnsmasq drops root on routers: the file must stay world-readable whatever our umask.
    if (::fchmod(fd, 0644) != 0) ec = last_error();
    std::size_t done = 0;
    while (!ec && done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ec = n < 0 ? last_error() : std::make_error_code(std::errc::io_error);
        else done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 && !ec) ec = last_error();
    if (!ec && ::renameat(d.get(), kTempFile, d.get(), kFile) != 0) ec = last_error();
    if (ec) ::unlinkat(d.get(), kTempFile, 0);
    return ec;
}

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
        log::warn(kTarget, "dns: skipping record with an invalid name",
                  {{"name", log::quoted(r.name)}, {"ip", fmt_ip(r.ip)}});
        return true;
    });
    if (records.empty()) co_return co_await clear_dns_records(runner, std::move(hosts_dir));

    std::string path = hosts_dir + "/" + kFile;
    if (auto ec = write_hosts_file(hosts_dir, hosts_file_text(records)))
        co_return std::unexpected(CommandError::spawn("write " + path, ec));
    co_await reload_dnsmasq(runner);
    co_return CmdResult<void>{};
}

}  // namespace sivex::wg
