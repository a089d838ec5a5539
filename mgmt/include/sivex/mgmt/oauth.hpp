// The identity provider side of single sign-on: one HTTPS form POST per exchange, read by a
// lenient reply reader, and the OAuth helpers the login and the session keeper share.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "sivex/core/error.hpp"
#include "sivex/core/json.hpp"

namespace sivex::mgmt::oauth {

struct Reply {
    std::uint16_t status = 0;
    std::string body;
};

// Kind tag of a refresh token the provider refused for good.
inline constexpr std::string_view kRefreshRejectedKind = "oauth.refresh_rejected";
Error refresh_rejected(std::string code);

// Reads one HTTP/1.1 reply as it arrives; it never sees the socket, so tests feed it bytes.
class ReplyReader {
public:
    static constexpr std::size_t kMaxHead = 262144;
    // Longer bodies are cut: a token reply is a few hundred bytes, and a cut one fails as JSON.
    static constexpr std::size_t kMaxBody = 1024 * 1024;
    static constexpr std::size_t kReadPiece = 4096;

    // Takes the next piece; true when the reply is complete and no more should be read.
    Result<bool> feed(std::string_view piece);
    // The stream ended (or the reader said it is complete): the reply or the head error.
    Result<Reply> finish();

private:
    Result<void> parse_head(std::string_view head);
    bool body_complete() const;

    std::string buf_;  // head bytes, then the raw body data
    bool in_body_ = false;
    std::size_t body_start_ = 0;
    std::uint16_t status_ = 0;
    std::optional<std::uint64_t> content_length_;
    bool chunked_ = false;
};

// Decodes a chunked body leniently: what decoded before a bad or cut chunk is the body.
std::string decode_chunked(std::string_view data);

struct Target {
    std::string host;
    std::uint16_t port = 443;
    std::string path;
};
// "only https:// URLs are supported: {}"
Result<Target> split_url(std::string_view url);

// One POST of a form body; nothing retried, nothing reused.
boost::asio::awaitable<Result<Reply>> https_post_form(std::string url, std::string body);
// The same, bounded: "request to {} timed out after {}s".
boost::asio::awaitable<Result<Reply>> post_form(std::string url, std::string body);
// The bound is a parameter only so tests need not wait the full 30 s.
boost::asio::awaitable<Result<Reply>> post_form_within(std::string url, std::string body,
                                                       std::chrono::seconds bound);

std::string form_urlencode(std::string_view text);
std::string with_offline_access(std::string_view scope);

struct TokenResp {
    std::optional<std::string> access_token;
    std::optional<std::string> id_token;
    std::optional<std::string> refresh_token;
    std::optional<std::string> error;
};
struct DeviceCodeResp {
    std::string device_code;
    std::string user_code;
    std::optional<std::string> verification_uri;
    std::optional<std::string> verification_uri_complete;
    std::uint64_t interval = 5;
    std::uint64_t expires_in = 300;
};
Result<void> read(const json::Value& v, TokenResp& r);
Result<void> read(const json::Value& v, DeviceCodeResp& r);

// Never fails: a body that is not a token reply has only `error` set.
TokenResp parse_token_response(std::string_view body, std::uint16_t status);

struct PickedToken {
    std::string token;
    std::optional<std::string> refresh_token;  // none also when the reply's was empty
};
Result<PickedToken> pick_token(const TokenResp& reply, bool use_id_token);

// Provider text bound for a terminal: safe_text (core/utf8.hpp), kept under this name.
std::string printable(std::string_view text);

}  // namespace sivex::mgmt::oauth
