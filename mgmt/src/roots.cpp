// Loads the compiled-in root certificates into an OpenSSL store.
#include "sivex/mgmt/roots.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "roots_data.hpp"

namespace sivex::mgmt {
namespace {

std::size_t add_pem(X509_STORE* store, std::string_view pem) {
    if (pem.empty()) return 0;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    std::size_t added = 0;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        if (X509_STORE_add_cert(store, cert) == 1) ++added;
        X509_free(cert);
    }
    ERR_clear_error();  // the end of the data reads as an error
    BIO_free(bio);
    return added;
}

}  // namespace

std::size_t compiled_root_count() { return detail::kPublicRootCount + detail::kTestRootCount; }

Result<void> add_compiled_roots(X509_STORE* store, std::string_view extra_pem) {
    if (add_pem(store, detail::public_roots_pem()) != detail::kPublicRootCount)
        return fail("loading the compiled-in root certificates");
    add_pem(store, detail::test_roots_pem());
    if (!extra_pem.empty() && add_pem(store, extra_pem) == 0) return fail("loading extra root certificates");
    return {};
}

}  // namespace sivex::mgmt
