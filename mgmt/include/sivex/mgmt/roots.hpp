// The compiled-in set of trusted root certification authorities, shared by every TLS client.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "sivex/core/error.hpp"

typedef struct x509_store_st X509_STORE;

namespace sivex::mgmt {

// Number of certificates compiled in (a test build may add its test root).
std::size_t compiled_root_count();
// Adds the compiled-in roots, then any extra PEM roots, to a certificate store.
Result<void> add_compiled_roots(X509_STORE* store, std::string_view extra_pem = {});

}  // namespace sivex::mgmt
