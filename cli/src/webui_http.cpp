// The web UI's HTTP pieces without sockets: request heads, Basic authorization,
// the Origin rule, replies, and the JSON and form codecs the routes use.
#include <sodium.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "sivex/core/base64.hpp"
#include "sivex/core/utf8.hpp"
#include "webui.hpp"

namespace sivex::webui {

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

std::array<unsigned char, crypto_hash_sha256_BYTES> digest(std::string_view text) {
    std::array<unsigned char, crypto_hash_sha256_BYTES> out{};
    crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
    return out;
}

}  // namespace

namespace {

// A field name is a token: anything else at its edges (a blank, a vertical tab, a no-break space)
// is read by one reader as part of the name and trimmed away by another.
bool token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view name) {
    return !name.empty() && std::ranges::all_of(name, token_char);
}

// The only blanks around a field value.
std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Controls other than a tab have no place in a value: a NUL ends it for a reader in C, and a
// vertical tab or form feed is a blank to some and a character to others.
bool has_control(std::string_view value) {
    return std::ranges::any_of(value, [](char c) { return (c >= 0 && c < 0x20 && c != '\t') || c == 0x7f; });
}

// A Host value is a host and maybe a port: a name, an IPv4 address or a bracketed IP literal, in
// URI characters. A blank, a "@" or a "/" is in no host a URL names.
bool host_value(std::string_view v) {
    return std::ranges::all_of(v, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("-._~%!$&'()*+,;=:[]").find(c) != std::string_view::npos;
    });
}

// A target in absolute form ("http://host/path"), which a proxy is sent and a server accepts too,
// names the host itself: `host` gets it, and the rest is the path. False when the host is empty.
bool absolute_target(std::string_view target, std::string& path, std::optional<std::string>& host) {
    const std::string_view rest = target.substr(7);
    const std::size_t cut = std::min(rest.find('/'), rest.find('?'));
    if (cut == 0 || rest.empty()) return false;
    host = std::string(rest.substr(0, cut));
    path = cut == std::string_view::npos ? "/" : std::string(rest.substr(cut));
    if (path.starts_with('?')) path.insert(0, 1, '/');
    return true;
}

// METHOD SP TARGET SP HTTP/D.D, each part once: a reader that splits at runs of blanks, or that
// ignores a word too many, sees another request in the same line. `target_host` gets the host an
// absolute-form target names.
bool request_line(std::string_view line, WebRequest& req, std::optional<std::string>& target_host) {
    const std::size_t sp1 = line.find(' ');
    const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return false;
    const std::string_view method = line.substr(0, sp1);
    const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = line.substr(sp2 + 1);
    const bool version_ok = version.size() == 8 && version.starts_with("HTTP/") && version[5] >= '0' &&
                            version[5] <= '9' && version[6] == '.' && version[7] >= '0' && version[7] <= '9';
    if (!is_token(method) || target.empty() || target.find(' ') != std::string_view::npos || has_control(target) ||
        target.find('\t') != std::string_view::npos || !version_ok)
        return false;
    if (iequal(target.substr(0, 7), "http://")) {
        if (!absolute_target(target, req.path, target_host)) return false;
    } else {
        req.path = std::string(target);
    }
    req.method = std::string(method);
    req.other_version = version[5] != '1';
    return true;
}

}  // namespace

std::size_t find_bare_break(std::string_view buf, std::size_t from) {
    for (std::size_t i = from; i < buf.size(); ++i) {
        if (buf[i] == '\r' && i + 1 < buf.size() && buf[i + 1] != '\n') return i;
        if (buf[i] == '\n' && (i == 0 || buf[i - 1] != '\r')) return i;
    }
    return std::string_view::npos;
}

std::size_t find_head_end(std::string_view buf, std::size_t from) {
    // Resume a few bytes back: the marker may straddle two reads.
    std::size_t start = from > 3 ? from - 3 : 0;
    return buf.find("\r\n\r\n", start);
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

WebRequest parse_head(std::string_view raw) {
    // An empty line or two before the request line are a client's leftovers, not a request.
    while (raw.starts_with("\r\n")) raw.remove_prefix(2);
    const std::string head = lossy_utf8(raw);
    WebRequest req;
    req.malformed = find_bare_break(head) != std::string::npos || head.ends_with('\r');
    req.path.assign(1, '/');  // assign(1, c): GCC 12 warns falsely (-Wrestrict) about = "/"
    bool first = true;
    std::optional<std::uint64_t> declared;  // the first Content-Length, when it is a number
    std::optional<std::string> target_host;  // named by an absolute-form target: it rules over Host
    std::string_view rest = head;
    while (true) {
        const std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (first) {
            req.bad_request_line = !request_line(line, req, target_host);
            first = false;
        } else if (const std::size_t colon = line.find(':'); colon == std::string_view::npos) {
            req.malformed = true;  // no field, and a line folded onto the one before has none either
        } else {
            // A name is a token, with nothing around it; a value has SP or HTAB around it at most.
            const std::string_view raw_name = line.substr(0, colon);
            const std::string_view raw_value = trim_ows(line.substr(colon + 1));
            if (!is_token(raw_name) || has_control(raw_value)) req.malformed = true;
            const std::string name = lower(trim_ws(raw_name));  // still known when refused for its blanks
            const std::string value(raw_value);
            if (name == "authorization") req.authorization = value;
            else if (name == "origin") req.origin = value;
            else if (name == "host") {
                // Two Hosts: a proxy in front may route by the first, and the rules here read the last.
                req.malformed |= req.host.has_value() || !host_value(value);
                req.host = value;
            }
            else if (name == "transfer-encoding") req.transfer_encoded = true;
            else if (name == "content-length") {
                const auto length = parse_unsigned(value);
                req.length_unknown |= !length || (declared && *declared != *length);
                if (!declared) declared = length;
                req.content_length = length.value_or(0);
            }
        }
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    if (target_host) req.host = std::move(target_host);
    return req;
}

std::optional<std::string> decode_base64_lenient(std::string_view text) {
    std::string out;
    std::uint32_t bits = 0;
    int nbits = 0;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '=') continue;
        const int v = base64_symbol_value(static_cast<unsigned char>(c));
        if (v < 0) return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        nbits += 6;
        if (nbits >= 8) {
            nbits -= 8;
            out.push_back(static_cast<char>((bits >> nbits) & 0xff));
        }
    }
    return out;
}

bool authorized(const std::optional<std::string>& authorization, std::string_view password) {
    if (!authorization || !authorization->starts_with("Basic ")) return false;
    auto decoded = decode_base64_lenient(trim_ws(std::string_view(*authorization).substr(6)));
    if (!decoded) return false;
    const std::string text = lossy_utf8(*decoded);
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) return false;
    // Equal-length digests compared in constant time: neither the length nor a
    // matching prefix of the password shows in the reply time.
    const auto given = digest(std::string_view(text).substr(colon + 1));
    const auto wanted = digest(password);
    return sodium_memcmp(given.data(), wanted.data(), given.size()) == 0;
}

bool same_origin(const WebRequest& request) {
    if (!request.origin) return true;
    if (!request.host) return false;
    constexpr std::string_view scheme = "http://";
    std::string_view origin = *request.origin;
    if (!iequal(origin.substr(0, scheme.size()), scheme)) return false;
    return iequal(origin.substr(scheme.size()), *request.host);
}

bool local_host_name(std::string_view host) {
    if (host.starts_with('[')) return host.find(']') != std::string_view::npos;  // an IPv6 literal
    if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
        if (!parse_unsigned(host.substr(colon + 1))) return false;
        host = host.substr(0, colon);
    }
    std::string name = lower(host);
    if (name.ends_with('.')) name.pop_back();
    if (name.empty()) return false;
    boost::system::error_code ec;
    asio::ip::make_address_v4(name, ec);
    if (!ec || name.find('.') == std::string::npos) return true;
    for (std::string_view suffix : {".lan", ".local", ".home.arpa", ".internal", ".localhost"})
        if (name.ends_with(suffix)) return true;
    return false;
}

std::string json_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (char c : text) {
        switch (c) {
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
                else out.push_back(c);
        }
    }
    out.push_back('"');
    return out;
}

std::string reply(std::string_view status, std::string_view content_type, std::string_view body) {
    std::string out = fmt::format("HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                                  status, content_type, body.size());
    out.append(body);
    return out;
}

std::string unauthorized_reply() {
    return "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"sivex\"\r\nContent-Length: 23\r\n"
           "Connection: close\r\n\r\nauthentication required";
}

}  // namespace sivex::webui
