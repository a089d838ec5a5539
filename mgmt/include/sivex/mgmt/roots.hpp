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
// Makes a store find roots in the given PEM text the way it finds the compiled-in ones.
Result<void> add_roots_for_test(X509_STORE* store, std::string_view pem);

}  // namespace sivex::mgmt
