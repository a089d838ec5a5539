// Rendering of error chains and operating-system errors.
#include "sivex/core/error.hpp"

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "sivex/core/utf8.hpp"

namespace sivex {

std::string os_error_text(int err) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    const char* text = ::strerror_r(err, buf, sizeof buf);
    return fmt::format("{} (os error {})", text, err);
}

Error Error::from_errno(int err) {
    Error e(os_error_text(err), "io");
    e.os_error_ = err;
    return e;
}

Error Error::from_error_code(const std::error_code& ec) {
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return from_errno(ec.value());
    return Error(ec.message(), "io");
}

bool Error::has_kind(std::string_view kind) const {
    for (const Error* e = this; e; e = e->cause())
        if (e->kind_ == kind) return true;
    return false;
}

std::string Error::chain_text() const {
    std::string out = message_;
    for (const Error* e = cause(); e; e = e->cause()) {
        out += ": ";
        out += e->message_;
    }
    return out;
}

namespace {
// Continuation lines of a multi-line cause line up with its first line's text.
void append_indented(std::string& out, std::string_view text, std::size_t indent) {
    std::size_t start = 0;
    bool first = true;
    while (true) {
        std::size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
        if (!first) out.append(indent, ' ');
        out += safe_text(line);
        out += '\n';
        first = false;
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
}
}  // namespace

std::string Error::report() const {
    // The outermost message is written as it is; only causes are indented. Text from outside
    // is escaped where it enters an error; this is the last guard before the terminal.
    std::string out = "Error: " + safe_lines(message_) + "\n";
    std::vector<const Error*> causes;
    for (const Error* e = cause(); e; e = e->cause()) causes.push_back(e);
    if (causes.empty()) return out;
    out += "\nCaused by:\n";
    if (causes.size() == 1) {
        out += "    ";
        append_indented(out, causes[0]->message_, 4);
        return out;
    }
    for (std::size_t i = 0; i < causes.size(); ++i) {
        out += fmt::format("{:>5}: ", i);
        append_indented(out, causes[i]->message_, 7);
    }
    return out;
}

}  // namespace sivex
