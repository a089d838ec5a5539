// The compiled-in root certificates (stored as DER), parsed only when a chain asks for one: a
// router keeps an index of subject names in memory instead of every parsed certificate.
#include "sivex/mgmt/roots.hpp"

#include <memory>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "roots_data.hpp"

namespace sivex::mgmt {
namespace {

struct RootEntry {
    std::string subject_der;
    std::string_view der;
};

X509* parse_one(std::string_view der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

std::string name_der(const X509_NAME* name) {
    unsigned char* der = nullptr;
    int len = i2d_X509_NAME(name, &der);
    if (len <= 0) return {};
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
    return out;
}

// Splits concatenated DER certificates (each says its own length), indexed by their subject.
void index_der(std::string_view der, std::vector<RootEntry>& out) {
    while (!der.empty()) {
        const auto* start = reinterpret_cast<const unsigned char*>(der.data());
        const unsigned char* end = start;
        X509* cert = d2i_X509(nullptr, &end, static_cast<long>(der.size()));
        if (cert == nullptr) break;
        auto len = static_cast<std::size_t>(end - start);
        out.push_back({name_der(X509_get_subject_name(cert)), der.substr(0, len)});
        X509_free(cert);
        der.remove_prefix(len);
    }
}

// The certificates of a PEM text as concatenated DER; one that does not parse is skipped.
std::string pem_to_der(std::string_view pem) {
    static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
    std::string out;
    std::size_t pos = 0;
    while (true) {
        std::size_t begin = pem.find("-----BEGIN CERTIFICATE-----", pos);
        if (begin == std::string_view::npos) break;
        std::size_t end = pem.find(kEnd, begin);
        if (end == std::string_view::npos) break;
        end += kEnd.size();
        BIO* bio = BIO_new_mem_buf(pem.data() + begin, static_cast<int>(end - begin));
        X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        unsigned char* der = nullptr;
        int len = cert ? i2d_X509(cert, &der) : 0;
        if (len > 0) out.append(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
        OPENSSL_free(der);
        X509_free(cert);
        pos = end;
    }
    ERR_clear_error();
    return out;
}

// Entries point into `text` when the index owns its certificates, else into the compiled-in data.
struct RootIndex {
    std::string text;
    std::vector<RootEntry> entries;
};

const RootIndex& root_index() {
    static const RootIndex index = [] {
        RootIndex v;
        index_der(detail::public_roots_der(), v.entries);
        index_der(detail::test_roots_der(), v.entries);
        ERR_clear_error();
        return v;
    }();
    return index;
}

const RootIndex* index_of(X509_LOOKUP* lookup) {
    return static_cast<const RootIndex*>(X509_LOOKUP_get_method_data(lookup));
}

// Lookup by subject, called while a chain is built: every root of that name goes into the store
// (a bundle may hold an original and its re-issue under one name), and the result borrows the
// store's reference, as OpenSSL's own lookups do (the caller takes its own).
int lookup_by_subject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
    const RootIndex* index = index_of(lookup);
    if (type != X509_LU_X509 || index == nullptr) return 0;
    std::string wanted = name_der(name);
    X509_STORE* store = X509_LOOKUP_get_store(lookup);
    bool added = false;
    for (const RootEntry& e : index->entries) {
        if (e.subject_der != wanted) continue;
        if (X509* cert = parse_one(e.der)) {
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

void free_lookup(X509_LOOKUP* lookup) {
    const RootIndex* index = index_of(lookup);
    if (index != &root_index()) delete index;
}

X509_LOOKUP_METHOD* lookup_method() {
    static X509_LOOKUP_METHOD* method = [] {
        X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("sivex compiled-in roots");
        X509_LOOKUP_meth_set_get_by_subject(m, lookup_by_subject);
        X509_LOOKUP_meth_set_free(m, free_lookup);
        return m;
    }();
    return method;
}

bool valid_now(X509_STORE_CTX* ctx, X509* cert) {
    const X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    time_t at = X509_VERIFY_PARAM_get_time(param);
    time_t* when = (X509_VERIFY_PARAM_get_flags(param) & X509_V_FLAG_USE_CHECK_TIME) ? &at : nullptr;
    return X509_cmp_time(X509_get0_notBefore(cert), when) < 0 && X509_cmp_time(X509_get0_notAfter(cert), when) > 0;
}

// OpenSSL's default choice among trusted certificates of one name takes the first whose names
// match, which is the wrong one when two roots share a subject (an original and its re-issue,
// with the same key or another). A root is its own issuer; otherwise the issuer is one whose key
// verifies the signature: prefer one valid now, else the one that expires last, so an expired
// root still reports as expired.
int get_issuer(X509** issuer, X509_STORE_CTX* ctx, X509* cert) {
    *issuer = nullptr;
    STACK_OF(X509)* candidates = X509_STORE_CTX_get1_certs(ctx, X509_get_issuer_name(cert));
    X509* best = nullptr;
    bool best_valid = false;
    for (int i = 0; candidates && i < sk_X509_num(candidates); ++i) {
        X509* c = sk_X509_value(candidates, i);
        if (X509_cmp(c, cert) == 0) {
            best = c;
            break;
        }
        if (X509_check_issued(c, cert) != X509_V_OK) continue;
        EVP_PKEY* key = X509_get0_pubkey(c);
        if (key == nullptr || X509_verify(cert, key) != 1) continue;
        bool valid = valid_now(ctx, c);
        if (best == nullptr || (valid && !best_valid) ||
            (valid == best_valid && ASN1_TIME_compare(X509_get0_notAfter(c), X509_get0_notAfter(best)) > 0)) {
            best = c;
            best_valid = valid;
        }
    }
    if (best) X509_up_ref(best);
    sk_X509_pop_free(candidates, X509_free);
    ERR_clear_error();
    if (best == nullptr) return X509_STORE_CTX_get1_issuer(issuer, ctx, cert);
    *issuer = best;
    return 1;
}

Result<void> install_lookup(X509_STORE* store, const RootIndex* index) {
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store, lookup_method());
    if (lookup == nullptr) return fail("installing the root certificate lookup");
    if (X509_LOOKUP_get_method_data(lookup) == nullptr) {
        X509_LOOKUP_set_method_data(lookup, const_cast<RootIndex*>(index));
    } else if (index != &root_index()) {
        delete index;
    }
    X509_STORE_set_get_issuer(store, get_issuer);
    return {};
}

}  // namespace

std::size_t compiled_root_count() { return root_index().entries.size(); }

Result<void> add_compiled_roots(X509_STORE* store, std::string_view extra_pem) {
    if (root_index().entries.size() != detail::kPublicRootCount + detail::kTestRootCount)
        return fail("loading the compiled-in root certificates");
    if (auto r = install_lookup(store, &root_index()); !r) return r;
    if (!extra_pem.empty()) {
        std::string der = pem_to_der(extra_pem);
        std::vector<RootEntry> extra;
        index_der(der, extra);
        if (extra.empty()) return fail("loading extra root certificates");
        for (const RootEntry& e : extra) {
            X509* cert = parse_one(e.der);
            X509_STORE_add_cert(store, cert);
            X509_free(cert);
        }
        ERR_clear_error();
    }
    return {};
}

Result<void> add_roots_for_test(X509_STORE* store, std::string_view pem) {
    auto index = std::make_unique<RootIndex>();
    index->text = pem_to_der(pem);
    index_der(index->text, index->entries);
    ERR_clear_error();
    if (index->entries.empty()) return fail("loading test root certificates");
    return install_lookup(store, index.release());
}

}  // namespace sivex::mgmt
