// The error chain every layer returns: a display text, an optional cause, and a
// kind tag that lets callers classify an error without parsing its text.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace sivex {

class Error {
public:
    Error() = default;
    explicit Error(std::string message, std::string_view kind = {})
        : message_(std::move(message)), kind_(kind) {}
    Error(std::string message, Error cause, std::string_view kind = {})
        : message_(std::move(message)),
          cause_(std::make_shared<const Error>(std::move(cause))),
          kind_(kind) {}

    // An operating-system error rendered as "<OS text> (os error N)".
    static Error from_errno(int err);
    static Error from_error_code(const std::error_code& ec);

    // Wraps this error under a new outermost message naming the failed step.
    [[nodiscard]] Error context(std::string message) const& { return Error(std::move(message), *this); }
    [[nodiscard]] Error context(std::string message) && { return Error(std::move(message), std::move(*this)); }

    const std::string& message() const { return message_; }
    const Error* cause() const { return cause_.get(); }
    // Kind tags are static strings such as "source.needs_login"; empty when untyped.
    std::string_view kind() const { return kind_; }
    // True when this error or any of its causes carries the tag.
    bool has_kind(std::string_view kind) const;
    // The OS error number for errors made by from_errno, else 0.
    int os_error() const { return os_error_; }

    // The outermost message followed by each cause, joined with ": ".
    std::string chain_text() const;
    // The report main prints: "Error: ...", then "Caused by:" and the causes.
    std::string report() const;

private:
    std::string message_;
    std::shared_ptr<const Error> cause_;
    std::string_view kind_;
    int os_error_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error(std::move(message)));
}

// "<strerror> (os error N)", the text of an operating-system error.
std::string os_error_text(int err);

}  // namespace sivex
