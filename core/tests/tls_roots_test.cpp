// The compiled-in roots load whole, and the roots a chain needs are found among look-alikes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <wolfssl/options.h>
#include <wolfssl/ssl.h>
#include <wolfssl/wolfcrypt/error-crypt.h>

#include "sivex/core/file.hpp"
#include "sivex/core/tls_roots.hpp"

namespace {

using sivex::tls::Context;

// Verifies a PEM certificate against a context; the TLS library's result (WOLFSSL_SUCCESS = trusted).
int verify_with(const Context& context, const std::string& pem) {
    WOLFSSL_CERT_MANAGER* cm = wolfSSL_CTX_GetCertManager(context.native());
    return wolfSSL_CertManagerVerifyBuffer(cm, reinterpret_cast<const unsigned char*>(pem.data()),
                                           static_cast<long>(pem.size()), WOLFSSL_FILETYPE_PEM);
}

std::shared_ptr<Context> fresh_context() {
    auto context = Context::client();
    EXPECT_TRUE(context);
    return *context;
}

// Every PEM block of a text.
std::vector<std::string> pem_blocks(const std::string& text) {
    std::vector<std::string> out;
    const std::string end = "-----END CERTIFICATE-----";
    for (std::size_t pos = 0; (pos = text.find("-----BEGIN CERTIFICATE-----", pos)) != std::string::npos;) {
        std::size_t stop = text.find(end, pos);
        if (stop == std::string::npos) break;
        out.push_back(text.substr(pos, stop + end.size() - pos) + "\n");
        pos = stop;
    }
    return out;
}

TEST(Roots, EveryBundledRootIsLoaded) {
    auto context = fresh_context();
    ASSERT_TRUE(sivex::tls::add_compiled_roots(*context));
    auto bundle = sivex::read_file("/etc/ssl/certs/ca-certificates.crt");
    ASSERT_TRUE(bundle);
    std::size_t checked = 0;
    for (const std::string& root : pem_blocks(*bundle)) {
        int r = verify_with(*context, root);
        // The bundle may hold a root past its end date; it was still found, which is what counts here.
        EXPECT_TRUE(r == WOLFSSL_SUCCESS || r == ASN_AFTER_DATE_E) << r << "\n" << root;
        ++checked;
    }
#ifdef SIVEX_TEST_CA_PEM
    // A test build's extra root is compiled in beside them.
    auto test_ca = sivex::read_file(SIVEX_TEST_CA_PEM);
    ASSERT_TRUE(test_ca);
    for (const std::string& root : pem_blocks(*test_ca)) {
        EXPECT_EQ(verify_with(*context, root), WOLFSSL_SUCCESS) << root;
        ++checked;
    }
#endif
    EXPECT_EQ(checked, sivex::tls::compiled_root_count());
}

// Test certificates made with the openssl tool in a private directory.
class Pki {
public:
    Pki() {
        char dir[] = "/tmp/sivex-roots-XXXXXX";
        dir_ = ::mkdtemp(dir);
    }
    ~Pki() { std::system(("rm -rf " + dir_).c_str()); }
    // A self-signed CA named `subject` over key `key` (made on first use).
    std::string root(const std::string& name, const std::string& subject, const std::string& key, int days) {
        run("[ -f " + key + ".key ] || openssl ecparam -name prime256v1 -genkey -noout -out " + key + ".key && "
            "openssl req -x509 -new -key " + key + ".key -subj '/CN=" + subject + "' -days " + std::to_string(days) +
            " -set_serial " + std::to_string(++serial_) + " -out " + name + ".pem");
        return read(name);
    }
    // A server certificate issued by the CA `issuer` (its key `issuer_key`), naming its issuer's
    // key as every public CA's certificates do.
    std::string leaf(const std::string& name, const std::string& issuer, const std::string& issuer_key) {
        run("openssl ecparam -name prime256v1 -genkey -noout -out " + name + ".key && "
            "openssl req -new -key " + name + ".key -subj '/CN=" + name + ".example' -out " + name + ".csr && "
            "printf 'authorityKeyIdentifier=keyid\\nsubjectAltName=DNS:" + name + ".example\\n' > " + name + ".ext && "
            "openssl x509 -req -in " + name + ".csr -CA " + issuer + ".pem -CAkey " + issuer_key + ".key -days 30 "
            "-extfile " + name + ".ext -set_serial " + std::to_string(++serial_) + " -out " + name + ".pem");
        return read(name);
    }

private:
    void run(const std::string& cmd) {
        ASSERT_EQ(std::system(("cd " + dir_ + " && (" + cmd + ") 2>/dev/null").c_str()), 0) << cmd;
    }
    std::string read(const std::string& name) { return sivex::read_file(dir_ + "/" + name + ".pem").value_or(""); }
    std::string dir_;
    int serial_ = 0;
};

// A bundle may hold an original root and its re-issue under one name, with another key or the
// same key and other dates; each, and what each signed, must verify whatever the order.
TEST(Roots, RootsSharingASubjectAreToldApart) {
    Pki pki;
    std::string original = pki.root("original", "Shared Root Name", "a", 400);
    std::string reissue = pki.root("reissue", "Shared Root Name", "b", 365);
    std::string same_key = pki.root("same_key", "Shared Root Name", "a", 800);
    std::string leaf_of_original = pki.leaf("one", "original", "a");
    std::string leaf_of_reissue = pki.leaf("two", "reissue", "b");
    std::string stranger = pki.root("stranger", "Shared Root Name", "c", 365);
    std::string leaf_of_stranger = pki.leaf("three", "stranger", "c");
    for (const std::string& bundle : {original + reissue + same_key, same_key + reissue + original}) {
        auto context = fresh_context();
        ASSERT_TRUE(sivex::tls::add_compiled_roots(*context, bundle));
        for (const std::string* c : {&original, &reissue, &same_key, &leaf_of_original, &leaf_of_reissue})
            EXPECT_EQ(verify_with(*context, *c), WOLFSSL_SUCCESS) << *c;
        // A root of that name that is not in the set is still refused, and so is what it signed.
        EXPECT_NE(verify_with(*context, stranger), WOLFSSL_SUCCESS);
        EXPECT_NE(verify_with(*context, leaf_of_stranger), WOLFSSL_SUCCESS);
    }
}

// Extra roots come as PEM text beside the compiled-in ones: a damaged block among them costs only
// itself, and text with no usable certificate is an error rather than a silent no-op.
TEST(Roots, ExtraPemRootsSurviveADamagedNeighbour) {
    Pki pki;
    std::string first = pki.root("first", "Extra Root One", "a", 365);
    std::string second = pki.root("second", "Extra Root Two", "b", 365);
    std::string leaf_of_first = pki.leaf("one", "first", "a");
    std::string leaf_of_second = pki.leaf("two", "second", "b");
    const std::string damaged = "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
    struct Case {
        std::string pem;
        bool loads;
    };
    const Case cases[] = {
        {first + damaged + second, true},
        {damaged + first + second, true},
        {damaged, false},
        {"no certificate here", false},
    };
    for (const Case& c : cases) {
        auto context = fresh_context();
        EXPECT_EQ(bool(sivex::tls::add_compiled_roots(*context, c.pem)), c.loads) << c.pem;
        if (!c.loads) continue;
        for (const std::string* leaf : {&leaf_of_first, &leaf_of_second})
            EXPECT_EQ(verify_with(*context, *leaf), WOLFSSL_SUCCESS);
    }
}

// Connections alive together share one parsed root set; other extras get their own.
TEST(Roots, TrustedContextIsSharedWhileAlive) {
    auto a = sivex::tls::trusted_context();
    auto b = sivex::tls::trusted_context();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->get(), b->get());
    Pki pki;
    auto c = sivex::tls::trusted_context(pki.root("extra", "Extra", "a", 30));
    ASSERT_TRUE(c);
    EXPECT_NE(a->get(), c->get());
}

}  // namespace
