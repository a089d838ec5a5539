// The system description the client sends about itself, and message encoding.
#include "sivex/mgmt/messages.hpp"

#include <google/protobuf/stubs/logging.h>

namespace sivex::mgmt {

// The platform fields are fixed; only the host name comes from the caller, and both version fields
// carry the build's SIVEX_VERSION.
management::PeerSystemMeta system_meta(std::string_view hostname) {
    management::PeerSystemMeta meta;
    meta.set_hostname(std::string(hostname));
    meta.set_os_family("linux");
    meta.set_os("Linux");
    meta.set_client_version(SIVEX_VERSION);
    meta.set_ui_version("sivex-vpn/" SIVEX_VERSION);
    return meta;
}

// ByteSizeLong must run first: it sizes the buffer and caches the sizes that
// SerializeWithCachedSizesToArray then relies on.
std::string encode(const google::protobuf::MessageLite& message) {
    std::string out(message.ByteSizeLong(), '\0');
    message.SerializeWithCachedSizesToArray(reinterpret_cast<std::uint8_t*>(out.data()));
    return out;
}

namespace {
void drop_log(google::protobuf::LogLevel, const char*, int, const std::string&) {}
}  // namespace

// Installs a handler that discards every protobuf log message for the whole process.
void silence_protobuf_logging() { google::protobuf::SetLogHandler(&drop_log); }

}  // namespace sivex::mgmt
