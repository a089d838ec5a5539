// The management protocol's generated messages, the system description and the method paths.
#pragma once

#include <string>
#include <string_view>

#include "management.pb.h"

namespace sivex::mgmt {

inline constexpr std::string_view kGetServerKeyPath = "/management.ManagementService/GetServerKey";
inline constexpr std::string_view kLoginPath = "/management.ManagementService/Login";
inline constexpr std::string_view kSyncPath = "/management.ManagementService/Sync";
inline constexpr std::string_view kDeviceFlowPath = "/management.ManagementService/GetDeviceAuthorizationFlow";
inline constexpr std::string_view kPkceFlowPath = "/management.ManagementService/GetPKCEAuthorizationFlow";
inline constexpr std::string_view kExtendAuthSessionPath = "/management.ManagementService/ExtendAuthSession";

// Fresh description of this machine for Login, Sync and ExtendAuthSession requests.
management::PeerSystemMeta system_meta(std::string_view hostname);

// One buffer of the message's exact size.
std::string encode(const google::protobuf::MessageLite& message);

// Keeps protobuf's own stderr diagnostics (e.g. invalid UTF-8 reports) out of our log stream.
void silence_protobuf_logging();

}  // namespace sivex::mgmt
