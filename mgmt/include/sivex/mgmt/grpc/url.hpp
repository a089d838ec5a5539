// Service URLs: the scheme, host and port a channel connects to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sivex/core/error.hpp"

namespace sivex::mgmt::grpc {

struct ServiceUrl {
    std::string scheme;     // lower-case; empty when the text has none
    std::string host;       // without brackets for IPv6 literals
    std::optional<std::uint16_t> port;
    std::string authority;  // host[:port] as written, for the :authority header
};

// Accepts "scheme://authority[/path...]" and a bare "host[:port]" (scheme left empty, which the
// connector refuses with "missing scheme"). Anything else fails with the reason as the error.
Result<ServiceUrl> parse_service_url(std::string_view text);

}  // namespace sivex::mgmt::grpc
