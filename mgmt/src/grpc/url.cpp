// A strict reader of the URL forms a service address may take.
#include "sivex/mgmt/grpc/url.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <charconv>

namespace sivex::mgmt::grpc {
namespace {

// A scheme must start with a letter and continue with letters, digits, '+', '-' or '.', so
// "grpc+tls" passes while "1grpc" and an empty scheme fail.
bool is_scheme(std::string_view s) {
    if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
}

bool is_reg_name_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Stores the whole authority text first, then splits it into host and optional port; url.port and
// url.host are written only after every check above them has passed.
Result<void> parse_authority(std::string_view auth, ServiceUrl& url) {
    if (auth.empty()) return fail("empty host");
    url.authority = std::string(auth);
    std::string_view host = auth, port;
    // Bracketed form: the text between '[' and ']' must be an IPv6 address for inet_pton, and
    // anything after ']' must be ':' plus a port, so "[::1]:443" gives host "::1" and port 443.
    if (auth.front() == '[') {
        auto close = auth.find(']');
        if (close == std::string_view::npos) return fail("invalid IPv6 literal");
        host = auth.substr(1, close - 1);
        std::string_view rest = auth.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return fail("invalid authority");
            port = rest.substr(1);
        }
        in6_addr a6;
        if (inet_pton(AF_INET6, std::string(host).c_str(), &a6) != 1) return fail("invalid IPv6 literal");
    } else {
        // Without brackets the last colon splits, so "a:b:80" leaves host "a:b", which the
        // reg-name character check then rejects.
        auto colon = auth.rfind(':');
        if (colon != std::string_view::npos) {
            host = auth.substr(0, colon);
            port = auth.substr(colon + 1);
        }
        if (host.empty() || !std::all_of(host.begin(), host.end(), is_reg_name_char)) return fail("invalid host");
    }
    // "host:" with nothing after the colon is refused rather than read as having no port.
    if (auth.find(':') != std::string_view::npos && auth.front() != '[' && port.empty()) return fail("invalid port");
    if (!port.empty()) {
        unsigned value = 0;
        // from_chars takes digits only, so "+80" or "80x" fails, and a value above 65535 is
        // refused before the narrowing cast.
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (ec != std::errc{} || end != port.data() + port.size() || value > 65535) return fail("invalid port");
        url.port = static_cast<std::uint16_t>(value);
    }
    url.host = std::string(host);
    return {};
}

}  // namespace

Result<ServiceUrl> parse_service_url(std::string_view text) {
    if (text.empty()) return fail("empty string");
    // Any byte at or below space, or DEL, rejects the whole text, so no whitespace or control byte
    // can reach host or port.
    for (char c : text)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return fail("invalid uri character");
    ServiceUrl url;
    std::string_view rest = text;
    // Only text containing "://" has a scheme; it is lowercased, and the authority ends at the
    // first '/', '?' or '#', with everything after ignored.
    auto sep = text.find("://");
    if (sep != std::string_view::npos) {
        std::string_view scheme = text.substr(0, sep);
        if (!is_scheme(scheme)) return fail("invalid scheme");
        url.scheme = std::string(scheme);
        std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        rest = text.substr(sep + 3);
        auto end = rest.find_first_of("/?#");
        std::string_view auth = rest.substr(0, end);
        // Userinfo such as "user@host" is refused outright.
        if (auth.find('@') != std::string_view::npos) return fail("invalid authority");
        auto r = parse_authority(auth, url);
        if (!r) return fail(r.error());
        return url;
    }
    // No scheme: only a bare authority is a URL at all.
    auto r = parse_authority(rest, url);
    if (!r) return fail(r.error());
    return url;
}

}  // namespace sivex::mgmt::grpc
