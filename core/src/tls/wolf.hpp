// wolfSSL's headers in the order they must come: its build options first.
#pragma once

#include <wolfssl/options.h>
#include <wolfssl/ssl.h>
#include <wolfssl/error-ssl.h>
#include <wolfssl/wolfcrypt/error-crypt.h>

namespace sivex::tls {
// Initialises the library once per process.
void init_library();
}  // namespace sivex::tls
