// The compiled-in set of trusted root certification authorities, shared by every TLS client
// (management, signal, relay, OAuth). It is generated when building from Debian's CA bundle
// (core/cmake/gen_roots.cmake, stored as DER: the build machine's openssl tool converts it);
// SIVEX_TEST_CA adds one test root, refused at configure time for Release, MinSizeRel or
// test-less builds.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "sivex/core/error.hpp"
#include "sivex/core/tls.hpp"

namespace sivex::tls {

// Number of certificates compiled in (a test build may add its test root).
std::size_t compiled_root_count();
// Adds the compiled-in roots, then any extra PEM roots, to a context.
Result<void> add_compiled_roots(Context& context, std::string_view extra_pem = {});
// A client context trusting the compiled-in roots and the extra ones. Connections alive at the
// same time with the same extras share one, so the parsed roots are held once.
Result<std::shared_ptr<Context>> trusted_context(std::string_view extra_pem = {});

}  // namespace sivex::tls
