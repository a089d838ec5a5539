// enable_ip_forward: one byte to the kernel's forwarding switch.
#include "sivex/wg/ip_forward.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "sivex/core/log.hpp"

namespace sivex::wg {

// The file must already exist, because there is no O_CREAT. A write interrupted by a signal is
// retried, a zero-byte write counts as EIO, and a close error is reported only if the write itself
// succeeded.
CmdResult<void> enable_ip_forward(const std::string& path) {
    auto failed = [&](int err) {
        return std::unexpected(CommandError::spawn("write " + path, std::error_code(err, std::system_category())));
    };
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return failed(errno);
    ssize_t n;
    do n = ::write(fd, "1", 1);
    while (n < 0 && errno == EINTR);
    int err = n == 1 ? 0 : n < 0 ? errno : EIO;
    if (::close(fd) != 0 && !err) err = errno;
    if (err) return failed(err);
    log::debug("sivex_wg::firewall", "ip_forward enabled");
    return {};
}

}  // namespace sivex::wg
