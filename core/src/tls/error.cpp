// TLS errors as error codes, worded the way the program reports a refused certificate.
#include <string>

#include <boost/asio/error.hpp>
#include <fmt/format.h>

#include "sivex/core/tls.hpp"
#include "wolf.hpp"

namespace sivex::tls {
namespace {

// The one code this category defines itself; message() tests it before the verify reasons and the
// library's text, so value 1 in this category always reads as "stream truncated".
constexpr int kStreamTruncated = 1;

// Why a certificate was refused, for the codes a chain or name check ends with.
const char* verify_reason(int code) {
    // Only the listed codes are verify failures; null for any other code tells message() to fall
    // back to the library's text and makes is_verify_failure false.
    switch (code) {
        case ASN_NO_SIGNER_E: return "unable to get local issuer certificate";
        case ASN_SELF_SIGNED_E: return "self-signed certificate";
        case ASN_AFTER_DATE_E: return "certificate has expired";
        case ASN_BEFORE_DATE_E: return "certificate is not yet valid";
        case DOMAIN_NAME_MISMATCH: return "hostname mismatch";
        case IPADDR_MISMATCH: return "IP address mismatch";
        case ASN_SIG_CONFIRM_E: return "certificate signature failure";
        case ASN_SIG_OID_E:
        case ASN_SIG_HASH_E:
        case ASN_SIG_KEY_E: return "unsupported certificate signature";
        case ASN_PATHLEN_SIZE_E:
        case ASN_PATHLEN_INV_E: return "path length constraint exceeded";
        case ASN_NAME_INVALID_E: return "name constraints violation";
        case ASN_CRIT_EXT_E: return "unsupported critical extension";
        case NO_PEER_CERT: return "no peer certificate";
        case VERIFY_CERT_ERROR: return "certificate rejected";
        default: return nullptr;
    }
}

class Category final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "tls"; }
    std::string message(int ev) const override {
        if (ev == kStreamTruncated) return "stream truncated";
        if (const char* reason = verify_reason(ev)) return fmt::format("certificate verify failed ({})", reason);
        // Zero-filled so the array is an empty string if the library writes nothing into it.
        char text[WOLFSSL_MAX_ERROR_SZ] = {};
        wolfSSL_ERR_error_string_n(static_cast<unsigned long>(ev), text, sizeof text);
        return text;
    }
};

}  // namespace

// A function-local static: every call returns the same object, which the category comparisons
// below depend on.
const boost::system::error_category& category() {
    static const Category instance;
    return instance;
}

boost::system::error_code stream_truncated() { return {kStreamTruncated, category()}; }

// eof is what error_of makes of a close_notify and stream_truncated what it makes of a close
// without one, so both count as the peer closing.
bool closed_by_peer(const boost::system::error_code& ec) {
    return ec == boost::asio::error::eof || ec == stream_truncated();
}

bool is_verify_failure(const boost::system::error_code& ec) {
    return ec.category() == category() && verify_reason(ec.value()) != nullptr;
}

// Codes of this category already word themselves; any other code goes through
// Error::from_error_code for its message.
std::string error_text(const boost::system::error_code& ec) {
    if (ec.category() == category()) return ec.message();
    return Error::from_error_code(ec).message();
}

}  // namespace sivex::tls
