// The compiled-in root certificates, stored as concatenated DER and handed to the TLS library.
#include "sivex/core/tls_roots.hpp"

#include <cstdint>
#include <span>
#include <string>

#include "roots_data.hpp"

namespace sivex::tls {
namespace {

// The length of the DER certificate at the front (its outer SEQUENCE says it), 0 when malformed.
std::size_t der_length(std::string_view der) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(der.data());
    if (der.size() < 2 || p[0] != 0x30) return 0;
    std::size_t header = 2;
    std::size_t body = p[1];
    if (body & 0x80) {
        std::size_t octets = body & 0x7f;
        if (octets == 0 || octets > 3 || der.size() < 2 + octets) return 0;
        body = 0;
        for (std::size_t i = 0; i < octets; ++i) body = body << 8 | p[2 + i];
        header += octets;
    }
    return header + body <= der.size() ? header + body : 0;
}

// Loads each certificate of concatenated DER; the number loaded.
std::size_t add_der_list(Context& context, std::string_view der) {
    std::size_t added = 0;
    while (std::size_t len = der_length(der)) {
        auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(der.data()), len);
        if (context.add_root_der(bytes)) ++added;
        der.remove_prefix(len);
    }
    return added;
}

}  // namespace

std::size_t compiled_root_count() { return detail::kPublicRootCount + detail::kTestRootCount; }

Result<void> add_compiled_roots(Context& context, std::string_view extra_pem) {
    std::size_t added = add_der_list(context, detail::public_roots_der());
    added += add_der_list(context, detail::test_roots_der());
    if (added != compiled_root_count()) return fail("loading the compiled-in root certificates");
    if (!extra_pem.empty() && context.add_roots_pem(extra_pem) == 0) return fail("loading extra root certificates");
    return {};
}

Result<std::shared_ptr<Context>> trusted_context(std::string_view extra_pem) {
    // One program thread: the cache needs no lock.
    static std::weak_ptr<Context> cached;
    static std::string cached_extra;
    if (auto alive = cached.lock(); alive && cached_extra == extra_pem) return alive;
    auto context = Context::client();
    if (!context) return fail(context.error());
    if (auto r = add_compiled_roots(**context, extra_pem); !r) return fail(r.error());
    cached = *context;
    cached_extra = std::string(extra_pem);
    return *context;
}

}  // namespace sivex::tls
