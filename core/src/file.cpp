// Whole-file reads through plain descriptors (close-on-exec, EINTR retried); the
// files read may hold keys, so the read buffer is wiped.
#include "sivex/core/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "sivex/core/keys.hpp"

namespace sivex {

Result<std::string> read_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(Error::from_errno(errno));
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            wipe(data.data(), data.size());
            return fail(Error::from_errno(err));
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    wipe(buf, sizeof buf);
    return data;
}

}  // namespace sivex
