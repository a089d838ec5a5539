// The compiled-in root certificates, parsed only when a chain asks for one: a router keeps an
// index of subject names in memory instead of every parsed certificate.
#include "sivex/mgmt/roots.hpp"

#include <mutex>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "roots_data.hpp"

namespace sivex::mgmt {
namespace {

struct RootEntry {
    std::string subject_der;
    std::string_view pem;
};

X509* parse_one(std::string_view pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return cert;
}

std::string name_der(const X509_NAME* name) {
    unsigned char* der = nullptr;
    int len = i2d_X509_NAME(name, &der);
    if (len <= 0) return {};
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
    return out;
}

// Splits the compiled-in PEM text into certificates, indexed by their subject's DER form.
void index_pem(std::string_view pem, std::vector<RootEntry>& out) {
    static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
    std::size_t pos = 0;
    while (true) {
        std::size_t begin = pem.find("-----BEGIN CERTIFICATE-----", pos);
        if (begin == std::string_view::npos) break;
        std::size_t end = pem.find(kEnd, begin);
        if (end == std::string_view::npos) break;
        end += kEnd.size();
        std::string_view one = pem.substr(begin, end - begin);
        if (X509* cert = parse_one(one)) {
            out.push_back({name_der(X509_get_subject_name(cert)), one});
            X509_free(cert);
        }
        pos = end;
    }
}

const std::vector<RootEntry>& root_index() {
    static const std::vector<RootEntry> index = [] {
        std::vector<RootEntry> v;
        index_pem(detail::public_roots_pem(), v);
        index_pem(detail::test_roots_pem(), v);
        ERR_clear_error();
        return v;
    }();
    return index;
}

// Lookup by subject, called while a chain is built: the matching roots go into the store, and the
// result borrows the store's reference, as OpenSSL's own lookups do (the caller takes its own).
int lookup_by_subject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
    if (type != X509_LU_X509) return 0;
    std::string wanted = name_der(name);
    X509_STORE* store = X509_LOOKUP_get_store(lookup);
    bool added = false;
    for (const RootEntry& e : root_index()) {
        if (e.subject_der != wanted) continue;
        if (X509* cert = parse_one(e.pem)) {
            added |= X509_STORE_add_cert(store, cert) == 1;
            X509_free(cert);
        }
    }
    ERR_clear_error();  // "already in the store" is not a fault
    if (!added) return 0;
    X509_OBJECT* held = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
    X509* cert = held ? X509_OBJECT_get0_X509(held) : nullptr;
    if (!cert || X509_OBJECT_set1_X509(ret, cert) != 1) return 0;
    X509_free(cert);  // drop set1's reference: the store keeps the certificate alive
    return 1;
}

X509_LOOKUP_METHOD* lookup_method() {
    static X509_LOOKUP_METHOD* method = [] {
        X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("sivex compiled-in roots");
        X509_LOOKUP_meth_set_get_by_subject(m, lookup_by_subject);
        return m;
    }();
    return method;
}

}  // namespace

std::size_t compiled_root_count() { return root_index().size(); }

Result<void> add_compiled_roots(X509_STORE* store, std::string_view extra_pem) {
    if (root_index().size() != detail::kPublicRootCount + detail::kTestRootCount)
        return fail("loading the compiled-in root certificates");
    if (X509_STORE_add_lookup(store, lookup_method()) == nullptr) return fail("installing the root certificate lookup");
    if (!extra_pem.empty()) {
        std::vector<RootEntry> extra;
        index_pem(extra_pem, extra);
        if (extra.empty()) return fail("loading extra root certificates");
        for (const RootEntry& e : extra) {
            X509* cert = parse_one(e.pem);
            X509_STORE_add_cert(store, cert);
            X509_free(cert);
        }
        ERR_clear_error();
    }
    return {};
}

}  // namespace sivex::mgmt
