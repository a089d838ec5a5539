// Whole-file reads and replacements through plain descriptors (close-on-exec,
// EINTR retried); the files may hold keys, so the read buffer is wiped.
#include "sivex/core/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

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

namespace {

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now, reporting the close's error (0 when fine).
    int close() {
        int rc = ::close(std::exchange(fd_, -1));
        return rc == 0 ? 0 : errno;
    }

private:
    int fd_;
};

int write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

int open_temp(int dir, const char* name, TempLinks links) {
    constexpr int kFlags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
    if (links == TempLinks::Refuse) return ::openat(dir, name, kFlags | O_TRUNC, 0600);
    int fd = ::openat(dir, name, kFlags | O_EXCL, 0600);
    if (fd < 0 && errno == EEXIST) {
        // Left by a crash, or planted: remove the name itself, whatever it is.
        ::unlinkat(dir, name, 0);
        fd = ::openat(dir, name, kFlags | O_EXCL, 0600);
    }
    return fd;
}

// Writes the temporary file and renames it over the name; 0 or the OS error.
int write_and_rename(int dir, const std::string& temp, const std::string& name, std::string_view data,
                     const ReplaceFileOptions& options) {
    // Created owner-only and widened, if asked, only once it is ours.
    Fd fd(open_temp(dir, temp.c_str(), options.links));
    if (fd.get() < 0) return errno;
    int err = 0;
    if (::fchmod(fd.get(), options.mode) != 0) err = errno;
    if (!err) err = write_all(fd.get(), data);
    // Flushed before the rename, so the name never points at an empty file.
    if (!err && ::fsync(fd.get()) != 0) err = errno;
    if (int e = fd.close(); !err) err = e;
    if (!err && ::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) err = errno;
    if (err) ::unlinkat(dir, temp.c_str(), 0);
    return err;
}

}  // namespace

Result<void> replace_file(const std::filesystem::path& path, std::string_view data,
                          const ReplaceFileOptions& options) {
    std::filesystem::path dir = path.parent_path();
    int dir_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    if (options.links == TempLinks::Replace) dir_flags |= O_NOFOLLOW;
    Fd d(::open(dir.empty() ? "." : dir.c_str(), dir_flags));
    if (d.get() < 0) return fail(Error::from_errno(errno));
    const std::string name = path.filename().native();
    const std::string temp = options.temp_name.empty() ? name + ".tmp" : options.temp_name;
    if (int err = write_and_rename(d.get(), temp, name, data, options)) return fail(Error::from_errno(err));
    // The rename itself must reach the disk too. File systems that cannot flush a
    // directory say EINVAL; there is nothing more to do on those.
    if (::fsync(d.get()) != 0 && errno != EINVAL) return fail(Error::from_errno(errno));
    return {};
}

}  // namespace sivex
