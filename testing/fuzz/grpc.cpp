// gRPC framing and status: the DATA bytes of a reply fed to the message reader in pieces (the
// first byte sets their size), and the same bytes read as grpc-status and grpc-message values.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "sivex/mgmt/grpc/framing.hpp"
#include "sivex/mgmt/grpc/status.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace grpc = sivex::mgmt::grpc;
    if (size == 0) return 0;
    const std::size_t piece = data[0] % 16 + 1;
    ++data;
    --size;
    grpc::MessageReader reader(4096);
    std::deque<std::string> messages;
    for (std::size_t at = 0; at < size; at += piece) {
        if (!reader.feed(data + at, std::min(piece, size - at), messages)) break;
        messages.clear();
    }
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)grpc::to_text(grpc::Status{grpc::code_from_text(text), grpc::percent_decode(text), {}, {}});
    return 0;
}
