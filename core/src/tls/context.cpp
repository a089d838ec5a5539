// The client context: protocol versions, verification, and the roots it trusts.
#include <dirent.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#elif defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

#include <cctype>
#include <mutex>
#include <string_view>

#include "sivex/core/file.hpp"
#include "sivex/core/tls.hpp"
#include "wolf.hpp"

namespace sivex::tls {

namespace {

// Offered in this order. AEADs before CBC; among the AEADs the one this machine runs fastest.
// Without AES instructions ChaCha20-Poly1305 is several times faster than AES-GCM.
constexpr const char* kAesFirst =
    "TLS13-AES128-GCM-SHA256:TLS13-AES256-GCM-SHA384:TLS13-CHACHA20-POLY1305-SHA256:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-SHA256:ECDHE-RSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA384:ECDHE-RSA-AES256-SHA384:"
    "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES256-SHA";
constexpr const char* kChaChaFirst =
    "TLS13-CHACHA20-POLY1305-SHA256:TLS13-AES128-GCM-SHA256:TLS13-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-AES128-SHA256:ECDHE-RSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA384:ECDHE-RSA-AES256-SHA384:"
    "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES256-SHA";

}  // namespace

bool aes_in_hardware() {
    // Both the library (built with the instructions, dispatching on the CPU where it can) and
    // this CPU must have them. On aarch64 the library's assembly is a build option the builder
    // opts into (tools/build-wolfssl): without it AES-GCM is portable C, whatever the CPU has.
#if defined(WOLFSSL_AESNI) && (defined(__x86_64__) || defined(__i386__))
    unsigned a = 0, b = 0, c = 0, d = 0;
    return __get_cpuid(1, &a, &b, &c, &d) && (c & bit_AES) && (c & bit_PCLMUL);
#elif defined(WOLFSSL_ARMASM) && defined(__aarch64__)
    unsigned long caps = ::getauxval(AT_HWCAP);
    return (caps & HWCAP_AES) && (caps & HWCAP_PMULL);
#else
    return false;
#endif
}

void init_library() {
    static std::once_flag once;
    std::call_once(once, [] { wolfSSL_Init(); });
}

Result<std::shared_ptr<Context>> Context::client() {
    init_library();
    WOLFSSL_CTX* ctx = wolfSSL_CTX_new(wolfSSLv23_client_method());
    if (!ctx) return fail("tls context");
    std::shared_ptr<Context> context(new Context(ctx));
    if (wolfSSL_CTX_SetMinVersion(ctx, WOLFSSL_TLSV1_2) != WOLFSSL_SUCCESS) return fail("tls versions");
    if (wolfSSL_CTX_set_cipher_list(ctx, aes_in_hardware() ? kAesFirst : kChaChaFirst) != WOLFSSL_SUCCESS)
        return fail("tls cipher suites");
    wolfSSL_CTX_set_verify(ctx, WOLFSSL_VERIFY_PEER, nullptr);
    return context;
}

Context::~Context() { wolfSSL_CTX_free(ctx_); }

Result<void> Context::add_root_der(std::span<const std::uint8_t> der) {
    // Dates are the chain check's business: an expired root must not stop the others loading.
    int r = wolfSSL_CTX_load_verify_buffer_ex(ctx_, der.data(), static_cast<long>(der.size()), WOLFSSL_FILETYPE_ASN1,
                                              0, WOLFSSL_LOAD_FLAG_DATE_ERR_OKAY);
    if (r != WOLFSSL_SUCCESS) return fail("certificate does not parse");
    return {};
}

std::size_t Context::add_roots_pem(std::string_view pem) {
    constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
    constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
    std::size_t added = 0;
    std::size_t pos = 0;
    // One block at a time, so a damaged block costs only itself.
    while ((pos = pem.find(kBegin, pos)) != std::string_view::npos) {
        std::size_t end = pem.find(kEnd, pos);
        if (end == std::string_view::npos) break;
        end += kEnd.size();
        std::string_view block = pem.substr(pos, end - pos);
        int r = wolfSSL_CTX_load_verify_buffer_ex(ctx_, reinterpret_cast<const unsigned char*>(block.data()),
                                                  static_cast<long>(block.size()), WOLFSSL_FILETYPE_PEM, 0,
                                                  WOLFSSL_LOAD_FLAG_DATE_ERR_OKAY);
        if (r == WOLFSSL_SUCCESS) ++added;
        pos = end;
    }
    return added;
}

std::size_t Context::add_roots_file(const std::string& path) {
    auto text = read_file(path);
    return text ? add_roots_pem(*text) : 0;
}

namespace {

// "<8 hex digits>.<digits>": the entries c_rehash and update-ca-certificates make, one per
// certificate (the directory's other files are the same certificates again, or not certificates).
bool hashed_name(std::string_view name) {
    if (name.size() < 10 || name[8] != '.') return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        bool ok = i < 8 ? std::isxdigit(static_cast<unsigned char>(c)) : i == 8 || std::isdigit(static_cast<unsigned char>(c));
        if (!ok) return false;
    }
    return true;
}

}  // namespace

std::size_t Context::add_roots_dir(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return 0;
    std::size_t added = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (hashed_name(entry->d_name)) added += add_roots_file(path + "/" + entry->d_name);
    }
    ::closedir(dir);
    return added;
}

}  // namespace sivex::tls
