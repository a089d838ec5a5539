// The browser sign-in's redirect: the query of the request's single read and what it decides.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sivex/mgmt/redirect.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sivex::mgmt;
    const auto params = redirect_params(std::string_view(reinterpret_cast<const char*>(data), size));
    (void)decide_redirect(params, "state");
    return 0;
}
