// gRPC statuses: codes with their names and descriptions, the text of a failed call, and the
// mappings from HTTP/2 outcomes that carry no grpc-status.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sivex/core/error.hpp"

namespace sivex::mgmt::grpc {

enum class Code : int {
    Ok = 0,
    Cancelled = 1,
    Unknown = 2,
    InvalidArgument = 3,
    DeadlineExceeded = 4,
    NotFound = 5,
    AlreadyExists = 6,
    PermissionDenied = 7,
    ResourceExhausted = 8,
    FailedPrecondition = 9,
    Aborted = 10,
    OutOfRange = 11,
    Unimplemented = 12,
    Internal = 13,
    Unavailable = 14,
    DataLoss = 15,
    Unauthenticated = 16,
};

using Metadata = std::vector<std::pair<std::string, std::string>>;

struct Status {
    Code code = Code::Ok;
    std::string message;
    std::string details;  // grpc-status-details-bin, decoded
    Metadata metadata;    // response headers and trailers (no pseudo-headers)

    bool ok() const { return code == Code::Ok; }
};

// "PERMISSION_DENIED".
std::string_view code_name(Code code);
// "The caller does not have permission to execute the specified operation".
std::string_view code_description(Code code);
// A grpc-status header value; anything but a number 0..16 is UNKNOWN.
Code code_from_text(std::string_view text);

// "status: {}, message: {}, details: {}, metadata: {}".
std::string to_text(const Status& status);
// An error whose message is the status text; kind "grpc.status".
Error to_error(const Status& status);

// grpc-message values are percent-encoded; malformed escapes stay as they are.
std::string percent_decode(std::string_view text);

// Status for a reply whose HTTP status is not 200 and that carries no grpc-status.
Status status_from_http(int http_status);
// Status for a stream the server reset before it ended with trailers.
Status status_from_reset(std::uint32_t h2_error_code);

}  // namespace sivex::mgmt::grpc
