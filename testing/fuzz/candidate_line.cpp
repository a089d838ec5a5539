// Candidate lines as a peer signals them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sivex/ice/candidate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sivex::ice;
    // Parses the input as one candidate line; only a parse that succeeds is formatted back, so the
    // formatter only sees values the parser accepted.
    const auto candidate = parse_candidate(std::string_view(reinterpret_cast<const char*>(data), size));
    if (candidate) (void)format_candidate(*candidate);
    return 0;
}
