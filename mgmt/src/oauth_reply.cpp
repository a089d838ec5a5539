// The lenient HTTP/1.1 reply reader of the identity-provider client and its URL split: a
// provider's reply is taken as it comes, and only a head that cannot be read is an error.
#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "sivex/core/utf8.hpp"
#include "sivex/mgmt/oauth.hpp"

namespace sivex::mgmt::oauth {
namespace {

// The blank line that ends the head; the body starts right after its four bytes.
constexpr std::string_view kHeadEnd = "\r\n\r\n";

// Unsigned decimal with one optional leading "+", as the port and status texts are read.
template <class T>
std::optional<T> parse_unsigned(std::string_view s, int base = 10) {
    // "+80" reads as 80, while "", "+", "-1", "8 0" and values beyond T's range give nullopt.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    T v{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Lowercases byte by byte so that header names match whatever case the provider sends.
std::string lower(std::string_view s) {
    std::string out(s);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

}  // namespace

// Until the head is complete, every piece is buffered and searched for the blank line, and a head
// still open beyond kMaxHead bytes fails. Afterwards pieces are appended only until the body holds
// kMaxBody + 1 bytes, the extra byte marking overflow. Returns whether reading can stop.
Result<bool> ReplyReader::feed(std::string_view piece) {
    if (!in_body_) {
        buf_.append(piece);
        auto end = buf_.find(kHeadEnd);
        if (end == std::string::npos) {
            if (buf_.size() > kMaxHead) return fail("HTTP headers too large");
            return false;
        }
        if (auto r = parse_head(std::string_view(buf_).substr(0, end)); !r) return fail(r.error());
        in_body_ = true;
        body_start_ = end + kHeadEnd.size();
    } else {
        // The min keeps the subtraction from wrapping once the body already holds kMaxBody + 1
        // bytes or more; further pieces then append nothing.
        buf_.append(piece.substr(0, kMaxBody + 1 - std::min(kMaxBody + 1, buf_.size() - body_start_)));
    }
    return body_complete();
}

bool ReplyReader::body_complete() const {
    std::string_view body = std::string_view(buf_).substr(body_start_);
    // An overfull body ends reading; finish later cuts it back to kMaxBody.
    if (body.size() > kMaxBody) return true;
    // Content-Length takes precedence over chunked when both are sent.
    if (content_length_) return body.size() >= *content_length_;
    // A chunked body ends at the zero-size last chunk, found either after an earlier chunk's CRLF
    // or at the very start of the body.
    if (chunked_) return body.find("\r\n0\r\n\r\n") != std::string_view::npos || body.starts_with("0\r\n\r\n");
    // With neither framing, only the peer's close ends the body.
    return false;
}

Result<void> ReplyReader::parse_head(std::string_view head_bytes) {
    // Invalid UTF-8 is replaced before parsing, so any head bytes can be searched as text.
    std::string head = lossy_utf8(head_bytes);
    std::string_view rest = head;
    auto line_end = rest.find("\r\n");
    std::string_view status_line = rest.substr(0, line_end);
    auto words = split_ws(status_line);
    std::optional<std::uint16_t> status;
    // The status is the second whitespace-separated word, so "HTTP/1.1 200 OK" gives 200; fewer
    // words or a non-numeric code fail.
    if (words.size() >= 2) status = parse_unsigned<std::uint16_t>(words[1]);
    if (!status) return fail(fmt::format("bad status line: {}", safe_text(status_line)));
    status_ = *status;
    while (line_end != std::string_view::npos) {
        // Skips the CRLF ending the previous line; each header line is then lowercased as a whole.
        rest.remove_prefix(line_end + 2);
        line_end = rest.find("\r\n");
        std::string line = lower(rest.substr(0, line_end));
        if (line.starts_with("content-length:")) {
            // An unparsable length leaves content_length_ empty, so the body falls back to chunked
            // or close framing; a later Content-Length line overwrites an earlier one.
            content_length_ = parse_unsigned<std::uint64_t>(trim_ws(std::string_view(line).substr(15)));
        } else if (line.starts_with("transfer-encoding:") && line.find("chunked") != std::string::npos) {
            chunked_ = true;
        }
    }
    return {};
}

// Cuts the body to kMaxBody first, then to Content-Length, or decodes its chunks, or keeps
// everything received up to the close.
Result<Reply> ReplyReader::finish() {
    if (!in_body_) return fail("connection closed before HTTP headers");
    std::string_view body = std::string_view(buf_).substr(body_start_);
    body = body.substr(0, kMaxBody);
    Reply reply{.status = status_, .body = {}};
    if (content_length_) {
        reply.body = lossy_utf8(body.substr(0, *content_length_));
    } else if (chunked_) {
        reply.body = lossy_utf8(decode_chunked(body));
    } else {
        reply.body = lossy_utf8(body);
    }
    return reply;
}

// Reads "size[;ext] CRLF data CRLF" repeatedly and stops on a missing line end, an unreadable or
// zero size, or a chunk that runs past the data, keeping what was decoded so far;
// "3\r\nabc\r\n0\r\n\r\n" gives "abc".
std::string decode_chunked(std::string_view data) {
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        auto eol = data.find("\r\n", pos);
        if (eol == std::string_view::npos) break;
        std::string line = lossy_utf8(data.substr(pos, eol - pos));
        std::string_view size_text = trim_ws(line);
        size_text = trim_ws(size_text.substr(0, size_text.find(';')));
        auto size = parse_unsigned<std::uint64_t>(size_text, 16);
        if (size_text.starts_with('+')) size.reset();  // hexadecimal sizes carry no sign
        if (!size || *size == 0) break;
        std::size_t start = eol + 2;
        if (*size > data.size() - start) break;  // also catches sizes whose end would overflow
        out.append(data.substr(start, *size));
        // Steps over the data and the two bytes after it without checking that they are CRLF.
        pos = start + *size + 2;
        if (pos > data.size()) break;
    }
    return out;
}

Result<Target> split_url(std::string_view url) {
    constexpr std::string_view kScheme = "https://";
    if (!url.starts_with(kScheme)) return fail(fmt::format("only https:// URLs are supported: {}", url));
    std::string_view rest = url.substr(kScheme.size());
    auto slash = rest.find('/');
    std::string_view host_port = rest.substr(0, slash);
    Target t;
    // Without a path the request goes to "/"; a query string stays part of the path.
    t.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    auto colon = host_port.rfind(':');
    if (colon == std::string_view::npos) {
        t.host = host_port;
    } else {
        t.host = host_port.substr(0, colon);
        // A port that does not parse falls back to 443; with no colon at all the port keeps
        // Target's own default.
        t.port = parse_unsigned<std::uint16_t>(host_port.substr(colon + 1)).value_or(443);
    }
    return t;
}

}  // namespace sivex::mgmt::oauth
