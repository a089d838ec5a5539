// The relay's TLS session: key logging, when asked for through SSLKEYLOGFILE, writes a file only
// root can read and says so.
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "connection.hpp"
#include "sivex/core/log.hpp"


namespace sivex::relay {
namespace {

void append_key_log(std::string_view line) {
    const char* path = std::getenv("SSLKEYLOGFILE");
    if (!path || !*path) return;
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::string text = fmt::format("{}\n", line);
    [[maybe_unused]] ssize_t n = ::write(fd, text.data(), text.size());
    ::close(fd);
}

}  // namespace

Result<void> prepare_relay_stream(TlsStream& stream, const std::string& host) {
    if (auto r = stream.set_server_name(host); !r) return fail("server name");
    const char* keylog = std::getenv("SSLKEYLOGFILE");
    if (keylog && *keylog) {
        static bool warned = false;
        if (!warned) {
            warned = true;
            log::warn("sivex_relay::transport", "TLS key logging is on: relay session keys are written to a file",
                      {{"path", log::quoted(keylog)}});
        }
        stream.enable_key_log(append_key_log);
    }
    return {};
}

}  // namespace sivex::relay
