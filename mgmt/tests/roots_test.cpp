// The compiled-in roots are found by subject while a chain is verified.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "sivex/mgmt/roots.hpp"

namespace {

// Verifies `cert` against a store prepared by `prepare`; returns OpenSSL's error code (0 = trusted).
template <typename Prepare>
int verify_with(X509* cert, Prepare prepare) {
    X509_STORE* store = X509_STORE_new();
    EXPECT_TRUE(prepare(store));
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, cert, nullptr);
    int ok = X509_verify_cert(ctx);
    int err = ok == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    return err;
}

TEST(Roots, EveryBundledRootVerifiesThroughTheLookup) {
    std::ifstream in("/etc/ssl/certs/ca-certificates.crt");
    std::stringstream ss;
    ss << in.rdbuf();
    std::string pem = ss.str();
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    std::size_t checked = 0;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        int err = verify_with(cert, [](X509_STORE* s) { return bool(sivex::mgmt::add_compiled_roots(s)); });
        // The bundle may hold a root past its end date; it was still found, which is what counts here.
        EXPECT_TRUE(err == X509_V_OK || err == X509_V_ERR_CERT_HAS_EXPIRED) << X509_verify_cert_error_string(err);
        X509_free(cert);
        ++checked;
    }
    BIO_free(bio);
    EXPECT_EQ(checked, sivex::mgmt::compiled_root_count());
}

// Certificates without key identifiers, so only the signature tells roots of one name apart.
struct Cert {
    Cert() : key(EVP_EC_gen("P-256")) {}
    explicit Cert(const Cert& same_key_as) : key(same_key_as.key) { EVP_PKEY_up_ref(key); }
    EVP_PKEY* key;
    X509* x509 = X509_new();
    ~Cert() {
        X509_free(x509);
        EVP_PKEY_free(key);
    }
    std::string pem() const {
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(bio, x509);
        char* data = nullptr;
        long len = BIO_get_mem_data(bio, &data);
        std::string out(data, static_cast<std::size_t>(len));
        BIO_free(bio);
        return out;
    }
};

void make_cert(Cert& cert, const char* subject, const Cert* issuer, long serial, long days = 365) {
    X509_set_version(cert.x509, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.x509), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.x509), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.x509), 3600L * 24 * days);
    X509_NAME* name = X509_get_subject_name(cert.x509);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(subject), -1, -1, 0);
    const Cert& signer = issuer ? *issuer : cert;
    X509_set_issuer_name(cert.x509, X509_get_subject_name(signer.x509));
    X509_set_pubkey(cert.x509, cert.key);
    if (issuer == nullptr) {
        X509_EXTENSION* ca = X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:TRUE");
        X509_add_ext(cert.x509, ca, -1);
        X509_EXTENSION_free(ca);
    }
    ASSERT_GT(X509_sign(cert.x509, signer.key, EVP_sha256()), 0);
}

// A bundle may hold an original root and its re-issue under one name, with another key or the
// same key and other dates; each must verify whatever the order.
TEST(Roots, RootsSharingASubjectAreToldApart) {
    Cert original, reissue, leaf_of_original, leaf_of_reissue;
    Cert same_key(original);
    make_cert(original, "Shared Root Name", nullptr, 1, 400);
    make_cert(reissue, "Shared Root Name", nullptr, 2);
    make_cert(same_key, "Shared Root Name", nullptr, 6, 800);
    make_cert(leaf_of_original, "server.example", &original, 3);
    make_cert(leaf_of_reissue, "server.example", &reissue, 4);
    const std::string orders[] = {original.pem() + reissue.pem() + same_key.pem(),
                                  same_key.pem() + reissue.pem() + original.pem()};
    for (const std::string& bundle : orders) {
        auto prepare = [&bundle](X509_STORE* s) { return bool(sivex::mgmt::add_roots_for_test(s, bundle)); };
        for (const Cert* c : {&original, &reissue, &same_key, &leaf_of_original, &leaf_of_reissue}) {
            int err = verify_with(c->x509, prepare);
            EXPECT_EQ(err, X509_V_OK) << X509_verify_cert_error_string(err);
        }
    }
    // A root of that name that is not in the set is still refused.
    Cert stranger;
    make_cert(stranger, "Shared Root Name", nullptr, 5);
    int err = verify_with(stranger.x509, [&](X509_STORE* s) {
        return bool(sivex::mgmt::add_roots_for_test(s, original.pem() + reissue.pem()));
    });
    EXPECT_NE(err, X509_V_OK);
}

// Extra roots come as PEM text beside the compiled-in ones: a damaged block among them costs only
// itself, and text with no usable certificate is an error rather than a silent no-op.
TEST(Roots, ExtraPemRootsSurviveADamagedNeighbour) {
    Cert first, second, leaf_of_first, leaf_of_second;
    make_cert(first, "Extra Root One", nullptr, 11);
    make_cert(second, "Extra Root Two", nullptr, 12);
    make_cert(leaf_of_first, "one.example", &first, 13);
    make_cert(leaf_of_second, "two.example", &second, 14);
    const std::string damaged = "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
    struct Case {
        std::string pem;
        bool loads;
    };
    const Case cases[] = {
        {first.pem() + damaged + second.pem(), true},
        {damaged + first.pem() + second.pem(), true},
        {damaged, false},
        {"no certificate here", false},
    };
    for (const Case& c : cases) {
        X509_STORE* store = X509_STORE_new();
        EXPECT_EQ(bool(sivex::mgmt::add_compiled_roots(store, c.pem)), c.loads) << c.pem;
        X509_STORE_free(store);
        if (!c.loads) continue;
        for (const Cert* leaf : {&leaf_of_first, &leaf_of_second}) {
            int err = verify_with(leaf->x509, [&c](X509_STORE* s) {
                return bool(sivex::mgmt::add_compiled_roots(s, c.pem));
            });
            EXPECT_EQ(err, X509_V_OK) << X509_verify_cert_error_string(err);
        }
    }
}

}  // namespace
