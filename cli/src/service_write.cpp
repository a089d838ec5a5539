// The installer's file write: temporary file, mode, sync, rename. A masked unit
// is a symbolic link to /dev/null, so writing through whatever sits at the
// target would rewrite (and chmod) the link's target instead.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "service.hpp"

namespace sivex::cli::service {

namespace {

// The temporary file, removed unless it was renamed into place.
class TempFile {
public:
    explicit TempFile(std::string name) : name_(std::move(name)) {}
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!kept_) ::unlink(name_.c_str());
    }
    // mkostemp: a fresh name (O_EXCL, so never an existing file or link), mode 0600.
    int create() {
        fd_ = ::mkostemp(name_.data(), O_CLOEXEC);
        if (fd_ < 0) kept_ = true;  // nothing to remove
        return fd_ < 0 ? errno : 0;
    }
    int fd() const { return fd_; }
    const std::string& name() const { return name_; }
    int close() {
        int rc = ::close(fd_);
        fd_ = -1;
        return rc == 0 ? 0 : errno;
    }
    void keep() { kept_ = true; }

private:
    std::string name_;
    int fd_ = -1;
    bool kept_ = false;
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

// Makes the rename survive a power loss; file systems that cannot flush a
// directory say EINVAL.
int sync_dir(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int err = ::fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
    ::close(fd);
    return err;
}

}  // namespace

Result<void> write_file_with_mode(const std::string& path, std::string_view contents, mode_t mode) {
    const std::filesystem::path target(path);
    const std::string dir = target.has_parent_path() ? target.parent_path().string() : std::string(".");
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(Error(fmt::format("dizin olusturulamadi: {}", dir), Error::from_error_code(ec)));

    auto write_error = [&](int err) { return fail(Error(fmt::format("yazilamadi: {}", path), Error::from_errno(err))); };
    TempFile tmp(fmt::format("{}/.{}.XXXXXX", dir, target.filename().string()));
    if (int err = tmp.create()) return write_error(err);
    if (int err = write_all(tmp.fd(), contents)) return write_error(err);
    if (::fchmod(tmp.fd(), mode) != 0)
        return fail(Error(fmt::format("izin ayarlanamadi: {}", path), Error::from_errno(errno)));
    if (::fsync(tmp.fd()) != 0) return write_error(errno);
    if (int err = tmp.close()) return write_error(err);
    // rename replaces a link at the target itself, never what it points to.
    if (::rename(tmp.name().c_str(), path.c_str()) != 0) return write_error(errno);
    tmp.keep();
    if (int err = sync_dir(dir)) return write_error(err);
    return {};
}

}  // namespace sivex::cli::service
