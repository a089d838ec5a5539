// The management service client and the calls other parts share: server key, login, the
// device-code provider configuration, and opening the Sync stream.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "management.pb.h"

#include "sivex/core/error.hpp"
#include "sivex/core/keys.hpp"
#include "sivex/mgmt/grpc/channel.hpp"

namespace sivex::mgmt {

// A client of management.ManagementService over one channel; dropping it closes the channel.
class ManagementClient {
public:
    explicit ManagementClient(std::shared_ptr<grpc::Channel> channel) : channel_(std::move(channel)) {}
    grpc::Channel& channel() { return *channel_; }

private:
    std::shared_ptr<grpc::Channel> channel_;
};

boost::asio::awaitable<Result<ManagementClient>> connect_management(std::string url, grpc::ChannelOptions options);
// With the default channel options.
boost::asio::awaitable<Result<ManagementClient>> connect_management(std::string url);

// "GetServerKey RPC" (cause: the status) or "parsing server key" (cause: the key error).
boost::asio::awaitable<Result<WgKey>> get_server_key(ManagementClient& client);

// A refusal is "Login RPC: {description} — {message}" with no cause.
boost::asio::awaitable<Result<management::LoginResponse>> login_peer(ManagementClient& client, WgKey server_key,
                                                                     KeyPair own, std::string setup_key,
                                                                     std::string jwt_token,
                                                                     management::PeerSystemMeta meta);

boost::asio::awaitable<Result<management::ProviderConfig>> get_device_authorization_flow(ManagementClient& client,
                                                                                         WgKey server_key,
                                                                                         KeyPair own);

// The sealed unary pattern: the request is sealed for the server key, the reply opened. A gRPC
// status becomes `on_status(status)`; sealing and opening faults are the crypto texts.
using StatusToError = Error (*)(const grpc::Status&);
boost::asio::awaitable<Result<std::string>> sealed_unary(ManagementClient& client, std::string_view path,
                                                         WgKey server_key, KeyPair own, std::string request,
                                                         StatusToError on_status);

// "{call} RPC" with the status as its cause.
Error rpc_error(std::string_view call, const grpc::Status& status);

// The provider settings out of an opened authorization-flow reply (`Flow` is the device or the
// PKCE flow message): "failed to decode {message}" under "decoding {call}", or "server returned
// no ProviderConfig ({missing})".
template <class Flow>
Result<management::ProviderConfig> provider_config_of(const std::string& plain, std::string_view message,
                                                      std::string_view call, std::string_view missing) {
    Flow flow;
    if (!flow.ParseFromString(plain))
        return fail(Error(fmt::format("failed to decode {}", message)).context(fmt::format("decoding {}", call)));
    if (!flow.has_provider_config()) return fail(fmt::format("server returned no ProviderConfig ({})", missing));
    return std::move(*flow.mutable_provider_config());
}

// Opens the Sync stream with a sealed SyncRequest: "encrypt failed", or "Sync RPC" (cause: the status).
boost::asio::awaitable<Result<grpc::Call>> open_sync(ManagementClient& client, WgKey server_key, KeyPair own,
                                                     management::PeerSystemMeta meta);

// The next Sync frame's envelope; nullopt when the stream ended cleanly. A frame that is not an
// envelope fails the stream with INTERNAL. Abandoning the wait loses no frame.
boost::asio::awaitable<std::expected<std::optional<management::EncryptedMessage>, grpc::Status>> next_sync_frame(
    grpc::Call& stream);

}  // namespace sivex::mgmt
