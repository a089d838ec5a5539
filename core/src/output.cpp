// Whole-buffer writes to the standard streams under one lock.
#include "sivex/core/output.hpp"

#include <cerrno>
#include <mutex>
#include <unistd.h>

namespace sivex::out {
namespace {
std::mutex g_write_mutex;

void write_all(int fd, std::string_view text) {
    std::lock_guard lock(g_write_mutex);
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // a closed pipe or full disk must not take the client down
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}
}  // namespace

void write_stdout(std::string_view text) { write_all(STDOUT_FILENO, text); }
void write_stderr(std::string_view text) { write_all(STDERR_FILENO, text); }

}  // namespace sivex::out
