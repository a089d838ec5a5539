// The compiled-in roots are found by subject while a chain is verified.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include "sivex/mgmt/roots.hpp"

namespace {

TEST(Roots, EveryBundledRootVerifiesThroughTheLookup) {
    std::ifstream in("/etc/ssl/certs/ca-certificates.crt");
    std::stringstream ss;
    ss << in.rdbuf();
    std::string pem = ss.str();
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    std::size_t checked = 0;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        X509_STORE* store = X509_STORE_new();
        ASSERT_TRUE(sivex::mgmt::add_compiled_roots(store));
        X509_STORE_CTX* ctx = X509_STORE_CTX_new();
        X509_STORE_CTX_init(ctx, store, cert, nullptr);
        // The bundle may hold a root past its end date; it was still found, which is what counts here.
        int ok = X509_verify_cert(ctx);
        int err = X509_STORE_CTX_get_error(ctx);
        EXPECT_TRUE(ok == 1 || err == X509_V_ERR_CERT_HAS_EXPIRED) << X509_verify_cert_error_string(err);
        X509_STORE_CTX_free(ctx);
        X509_STORE_free(store);
        X509_free(cert);
        ++checked;
    }
    BIO_free(bio);
    EXPECT_EQ(checked, sivex::mgmt::compiled_root_count());
}

}  // namespace
