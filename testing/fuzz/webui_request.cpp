// The web UI's request reader: the head and the checks made on it, and the body as a form.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "webui.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sivex::webui;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    (void)find_bare_break(bytes, size / 2);
    const std::size_t end = find_head_end(bytes);
    if (end == std::string_view::npos) return 0;
    const auto request = parse_head(bytes.substr(0, end));
    (void)authorized(request.authorization, "password");
    (void)same_origin(request);
    if (request.host) (void)local_host_name(*request.host);
    for (const auto& [name, value] : sivex::form_pairs(bytes.substr(std::min(end + 4, size)))) {
        (void)form_decode(name);
        (void)form_decode(value);
    }
    return 0;
}
