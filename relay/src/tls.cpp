// The relay's TLS context: only the compiled-in roots are trusted, and key logging, when asked for
// through SSLKEYLOGFILE, writes a file only root can read and says so.
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/ssl/error.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "connection.hpp"
#include "sivex/core/log.hpp"
#include "sivex/mgmt/roots.hpp"

namespace ssl = boost::asio::ssl;

namespace sivex::relay {
namespace {

void append_key_log(const SSL*, const char* line) {
    const char* path = std::getenv("SSLKEYLOGFILE");
    if (!path || !*path) return;
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::string text = fmt::format("{}\n", line);
    [[maybe_unused]] ssize_t n = ::write(fd, text.data(), text.size());
    ::close(fd);
}

}  // namespace

Result<std::shared_ptr<ssl::context>> relay_tls_context(const std::string& extra_roots_pem) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX* native = ctx->native_handle();
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1)
        return fail("tls versions");
    X509_STORE* store = X509_STORE_new();
    SSL_CTX_set_cert_store(native, store);
    if (auto r = mgmt::add_compiled_roots(store, extra_roots_pem); !r) return fail(r.error());
    ctx->set_verify_mode(ssl::verify_peer);
    const char* keylog = std::getenv("SSLKEYLOGFILE");
    if (keylog && *keylog) {
        static bool warned = false;
        if (!warned) {
            warned = true;
            log::warn("sivex_relay::transport", "TLS key logging is on: relay session keys are written to a file",
                      {{"path", log::quoted(keylog)}});
        }
        SSL_CTX_set_keylog_callback(native, append_key_log);
    }
    return ctx;
}

std::string tls_error_text(const boost::system::error_code& ec, TlsStream& stream) {
    std::string reason = ec.category() == boost::asio::error::get_ssl_category()
                             ? ec.message()
                             : Error::from_error_code(ec).message();
    long vr = SSL_get_verify_result(stream.native_handle());
    if (vr != X509_V_OK) reason += fmt::format(" ({})", X509_verify_cert_error_string(vr));
    return reason;
}

}  // namespace sivex::relay
