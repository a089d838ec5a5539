// The management calls: plain GetServerKey, the sealed unary pattern, Login, the device flow, Sync.
#include "sivex/mgmt/client.hpp"

#include <fmt/format.h>

#include "sivex/core/utf8.hpp"
#include "sivex/mgmt/crypto.hpp"
#include "sivex/mgmt/messages.hpp"

namespace asio = boost::asio;

namespace sivex::mgmt {
namespace {

// Login failures get their own error kind "mgmt.login_status" and read as "Login RPC: <code
// description> — <message>", with the server's message passed through safe_text, instead of the
// wrapped status that rpc_error builds.
Error login_status_error(const grpc::Status& status) {
    return Error(fmt::format("Login RPC: {} — {}", grpc::code_description(status.code), safe_text(status.message)),
                 "mgmt.login_status");
}

// Passed to sealed_unary as its StatusToError hook, so a failed call and an undecodable reply
// envelope both read as "GetDeviceAuthorizationFlow RPC" over the status.
Error device_flow_status_error(const grpc::Status& status) {
    return rpc_error("GetDeviceAuthorizationFlow", status);
}

}  // namespace

// The call name becomes the outer text and the converted gRPC status its cause, e.g. "Sync RPC"
// over the stream's failing status.
Error rpc_error(std::string_view call, const grpc::Status& status) {
    return Error(fmt::format("{} RPC", call), grpc::to_error(status));
}

// A failed channel is passed up unchanged, with no context added here.
asio::awaitable<Result<ManagementClient>> connect_management(std::string url, grpc::ChannelOptions options) {
    auto channel = co_await grpc::connect_channel(std::move(url), std::move(options));
    if (!channel) co_return fail(channel.error());
    co_return ManagementClient(std::move(*channel));
}

asio::awaitable<Result<ManagementClient>> connect_management(std::string url) {
    grpc::ChannelOptions options;
    co_return co_await connect_management(std::move(url), std::move(options));
}

// The one unsealed call: the request is an encoded Empty and the reply is parsed directly, because
// the server key it returns is what every sealed call below needs.
asio::awaitable<Result<WgKey>> get_server_key(ManagementClient& client) {
    std::string request = encode(management::Empty());
    grpc::Metadata metadata;
    auto reply = co_await client.channel().unary(kGetServerKeyPath, std::move(request), std::move(metadata));
    if (!reply) co_return fail(rpc_error("GetServerKey", reply.error()));
    management::ServerKeyResponse response;
    // A reply that does not parse is reported as an Internal status under the same "GetServerKey
    // RPC" text as a failed call.
    if (!response.ParseFromString(*reply))
        co_return fail(rpc_error("GetServerKey",
                                 grpc::Status{grpc::Code::Internal, "failed to decode ServerKeyResponse", {}, {}}));
    auto key = key_from_base64(response.key());
    if (!key) co_return fail(key.error().context("parsing server key"));
    co_return *key;
}

// Seals the request to server_key with the own key pair, sends the EncryptedMessage as one unary
// call and opens the reply envelope's body with the same pair. on_status shapes failures of the
// call and of envelope decoding; sealing and opening errors pass through as crypto errors.
asio::awaitable<Result<std::string>> sealed_unary(ManagementClient& client, std::string_view path, WgKey server_key,
                                                  KeyPair own, std::string request, StatusToError on_status) {
    // The path is copied because the call below suspends and the caller's view need not last that
    // long.
    std::string path_copy(path);
    auto envelope = encrypt_message(server_key, own, request);
    if (!envelope) co_return fail(envelope.error());
    std::string bytes = encode(*envelope);
    grpc::Metadata metadata;
    auto reply = co_await client.channel().unary(path_copy, std::move(bytes), std::move(metadata));
    if (!reply) co_return fail(on_status(reply.error()));
    management::EncryptedMessage answer;
    if (!answer.ParseFromString(*reply))
        co_return fail(on_status(grpc::Status{grpc::Code::Internal, "failed to decode the reply envelope", {}, {}}));
    // A reply that fails to open comes back as a "mgmt.crypto" error, not through on_status.
    co_return decrypt_message(server_key, own, answer.body());
}

asio::awaitable<Result<management::LoginResponse>> login_peer(ManagementClient& client, WgKey server_key, KeyPair own,
                                                              std::string setup_key, std::string jwt_token,
                                                              management::PeerSystemMeta meta) {
    management::LoginRequest request;
    request.set_setup_key(std::move(setup_key));
    *request.mutable_meta() = std::move(meta);
    request.set_jwt_token(std::move(jwt_token));
    request.mutable_peer_keys()->set_wg_pub_key(key_to_base64(own.public_key));
    std::string bytes = encode(request);
    // Once the request is encoded, the setup key still held by the request message is wiped.
    wipe(request.mutable_setup_key()->data(), request.setup_key().size());
    auto plain = co_await sealed_unary(client, kLoginPath, server_key, own, std::move(bytes), login_status_error);
    if (!plain) co_return fail(plain.error());
    management::LoginResponse response;
    // The decrypted bytes not parsing as a LoginResponse fails with "decoding LoginResponse"
    // context.
    if (!response.ParseFromString(*plain))
        co_return fail(Error("failed to decode LoginResponse").context("decoding LoginResponse"));
    co_return response;
}

asio::awaitable<Result<management::ProviderConfig>> get_device_authorization_flow(ManagementClient& client,
                                                                                  WgKey server_key, KeyPair own) {
    std::string request = encode(management::Empty());
    auto plain =
        co_await sealed_unary(client, kDeviceFlowPath, server_key, own, std::move(request), device_flow_status_error);
    if (!plain) co_return fail(plain.error());
    // The plaintext is handed to provider_config_of with the message name for errors and the hint
    // "SSO not configured?".
    co_return provider_config_of<management::DeviceAuthorizationFlow>(*plain, "DeviceAuthorizationFlow",
                                                                      "DeviceAuthorizationFlow", "SSO not configured?");
}

// Seals the SyncRequest like sealed_unary, but opens a server stream; the frames that
// next_sync_frame returns are still sealed and left for the caller to open.
asio::awaitable<Result<grpc::Call>> open_sync(ManagementClient& client, WgKey server_key, KeyPair own,
                                              management::PeerSystemMeta meta) {
    management::SyncRequest request;
    *request.mutable_meta() = std::move(meta);
    auto envelope = encrypt_message(server_key, own, encode(request));
    if (!envelope) co_return fail(envelope.error());
    std::string bytes = encode(*envelope);
    grpc::Metadata metadata;
    // server_streaming waits for the response headers, so a call refused with an error and no
    // message fails here rather than at the first frame.
    auto call = co_await client.channel().server_streaming(kSyncPath, std::move(bytes), std::move(metadata));
    if (!call) co_return fail(rpc_error("Sync", call.error()));
    co_return std::move(*call);
}

// Three outcomes: one envelope, an empty optional once the stream has ended cleanly, or the
// failing status.
asio::awaitable<std::expected<std::optional<management::EncryptedMessage>, grpc::Status>> next_sync_frame(
    grpc::Call& stream) {
    auto message = co_await stream.receive();
    if (!message) co_return std::unexpected(message.error());
    if (!*message) co_return std::optional<management::EncryptedMessage>();
    management::EncryptedMessage envelope;
    // A frame that is not an EncryptedMessage becomes an Internal status, like a transport
    // failure.
    if (!envelope.ParseFromString(**message))
        co_return std::unexpected(grpc::Status{grpc::Code::Internal, "failed to decode a Sync frame", {}, {}});
    co_return std::optional<management::EncryptedMessage>(std::move(envelope));
}

}  // namespace sivex::mgmt
