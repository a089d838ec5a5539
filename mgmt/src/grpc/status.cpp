// Names, descriptions and mappings of gRPC status codes.
#include "sivex/mgmt/grpc/status.hpp"

#include <array>
#include <charconv>
#include <fmt/format.h>

#include "sivex/core/form.hpp"
#include "sivex/core/log.hpp"

namespace sivex::mgmt::grpc {
namespace {

// Holds the canonical upper-case name and the human description for one status code.
struct CodeInfo {
    std::string_view name;
    std::string_view description;
};

// Each entry's position must equal the numeric value of its Code, from OK at 0 to UNAUTHENTICATED
// at 16. Both info and code_from_text's 0 to 16 range depend on this order.
constexpr std::array<CodeInfo, 17> kCodes{{
    {"OK", "The operation completed successfully"},
    {"CANCELLED", "The operation was cancelled"},
    {"UNKNOWN", "Unknown error"},
    {"INVALID_ARGUMENT", "Client specified an invalid argument"},
    {"DEADLINE_EXCEEDED", "Deadline expired before operation could complete"},
    {"NOT_FOUND", "Some requested entity was not found"},
    {"ALREADY_EXISTS", "Some entity that we attempted to create already exists"},
    {"PERMISSION_DENIED", "The caller does not have permission to execute the specified operation"},
    {"RESOURCE_EXHAUSTED", "Some resource has been exhausted"},
    {"FAILED_PRECONDITION", "The system is not in a state required for the operation's execution"},
    {"ABORTED", "The operation was aborted"},
    {"OUT_OF_RANGE", "Operation was attempted past the valid range"},
    {"UNIMPLEMENTED", "Operation is not implemented or not supported"},
    {"INTERNAL", "Internal error"},
    {"UNAVAILABLE", "The service is currently unavailable"},
    {"DATA_LOSS", "Unrecoverable data loss or corruption"},
    {"UNAUTHENTICATED", "The request does not have valid authentication credentials"},
}};

// A value outside the table falls back to the UNKNOWN entry, so a Code cast from 40 prints as
// "UNKNOWN" instead of reading past the array.
const CodeInfo& info(Code code) {
    auto i = static_cast<std::size_t>(code);
    return i < kCodes.size() ? kCodes[i] : kCodes[static_cast<std::size_t>(Code::Unknown)];
}

}  // namespace

std::string_view code_name(Code code) { return info(code).name; }
std::string_view code_description(Code code) { return info(code).description; }

// Parses a grpc-status header value as a plain decimal number. "5" gives NotFound. "", "-1", "17",
// "5x", " 5" and "+5" all give Unknown, because from_chars accepts no sign or space and the whole
// text must be consumed.
Code code_from_text(std::string_view text) {
    int value = -1;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value < 0 || value > 16) return Code::Unknown;
    return static_cast<Code>(value);
}

// Builds a log line. Detail bytes are printed as unsigned decimals, so the bytes 0x01 0xFF become
// "[1, 255]". Metadata pairs are quoted in order, giving "{"k": "v"}".
std::string to_text(const Status& status) {
    std::string details = "[";
    for (std::size_t i = 0; i < status.details.size(); ++i)
        details += fmt::format("{}{}", i ? ", " : "", static_cast<unsigned char>(status.details[i]));
    details += "]";
    std::string metadata = "{";
    for (std::size_t i = 0; i < status.metadata.size(); ++i)
        metadata += fmt::format("{}{}: {}", i ? ", " : "", log::quoted(status.metadata[i].first),
                                log::quoted(status.metadata[i].second));
    metadata += "}";
    return fmt::format("status: {}, message: {}, details: {}, metadata: {}", code_name(status.code),
                       log::quoted(status.message), details, metadata);
}

// Wraps the rendered status in an Error with the category "grpc.status".
Error to_error(const Status& status) { return Error(to_text(status), "grpc.status"); }

// Decodes %XX escapes with hex digits in either case. A malformed or truncated escape is copied
// literally, so "a%20b" gives "a b", while "%zz" and a trailing "%4" stay as they are.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_digit_value(text[i + 1]), lo = hex_digit_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// Maps a non-gRPC HTTP response status to a gRPC code. Unlisted statuses such as 500 stay UNKNOWN,
// and the numeric status is always kept in the message.
Status status_from_http(int http_status) {
    Code code = Code::Unknown;
    switch (http_status) {
    case 400: code = Code::Internal; break;
    case 401: code = Code::Unauthenticated; break;
    case 403: code = Code::PermissionDenied; break;
    case 404: code = Code::Unimplemented; break;
    case 429:
    case 502:
    case 503:
    case 504: code = Code::Unavailable; break;
    default: break;
    }
    return Status{code, fmt::format("unexpected HTTP status code received from server: {}", http_status), {}, {}};
}

// Maps an RST_STREAM error code to a gRPC code. Any unlisted code, for example 1, becomes
// INTERNAL, and the raw code goes into the message.
Status status_from_reset(std::uint32_t h2_error_code) {
    Code code = Code::Internal;
    switch (h2_error_code) {
    case 0x7: code = Code::Unavailable; break;         // REFUSED_STREAM
    case 0x8: code = Code::Cancelled; break;           // CANCEL
    case 0xb: code = Code::ResourceExhausted; break;   // ENHANCE_YOUR_CALM
    case 0xc: code = Code::PermissionDenied; break;    // INADEQUATE_SECURITY
    default: break;
    }
    return Status{code, fmt::format("stream reset by the server with HTTP/2 error code {}", h2_error_code), {}, {}};
}

}  // namespace sivex::mgmt::grpc
