// Text from outside on its way to a terminal or a log line: what is escaped, what is kept, and
// that the error report and the log line never let a raw control through.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "sivex/core/error.hpp"
#include "sivex/core/log.hpp"
#include "sivex/core/utf8.hpp"

namespace sivex {
namespace {

using namespace std::string_view_literals;

// Whether the bytes hold anything a terminal would act on: C0 (but the line feed that ends a
// line), DEL, the C1 controls and the bidirectional embeddings, overrides and isolates, as
// UTF-8; or an invalid sequence.
bool raw_control(std::string_view s) {
    if (!valid_utf8(s)) return true;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if ((c < 0x20 && c != '\n') || c == 0x7f) return true;
        if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xa0) return true;
        if (c == 0xe2 && i + 2 < s.size()) {
            const auto b = static_cast<unsigned char>(s[i + 1]), d = static_cast<unsigned char>(s[i + 2]);
            if (b == 0x80 && d >= 0xaa && d <= 0xae) return true;  // U+202A..U+202E
            if (b == 0x81 && d >= 0xa6 && d <= 0xa9) return true;  // U+2066..U+2069
        }
    }
    return false;
}

struct Case {
    std::string_view in;
    std::string_view safe;
};
const Case kCases[] = {
    {"plain text, é and ✓ and a \\ stay", "plain text, é and ✓ and a \\ stay"},
    {"\x1b]0;X\x07\x1b[2J", "\\u{1b}]0;X\\u{7}\\u{1b}[2J"},
    {"a\tb\r\nc\0d"sv, "a\\tb\\r\\nc\\0d"},
    {"del\x7f c1\xc2\x9b\xc2\x85 nbsp\xc2\xa0", "del\\u{7f} c1\\u{9b}\\u{85} nbsp\xc2\xa0"},
    {"\xe2\x80\xaa\xe2\x80\xae" "evil\xe2\x81\xa6\xe2\x81\xa9", "\\u{202a}\\u{202e}evil\\u{2066}\\u{2069}"},
    {"lrm\xe2\x80\x8f zw\xe2\x80\x8b bom\xef\xbb\xbf", "lrm\\u{200f} zw\\u{200b} bom\\u{feff}"},
    {"bad \xff\xfe, cut \xe2\x80, overlong \xc0\x9b, surrogate \xed\xa0\x80",
     "bad \\xff\\xfe, cut \\xe2\\x80, overlong \\xc0\\x9b, surrogate \\xed\\xa0\\x80"},
    {"already \\u{1b} escaped", "already \\u{1b} escaped"},
};

TEST(SafeText, EscapesWhatATerminalWouldActOn) {
    for (const Case& c : kCases) {
        const std::string got = safe_text(c.in);
        EXPECT_EQ(got, c.safe) << c.in;
        EXPECT_FALSE(raw_control(got)) << got;
        EXPECT_EQ(safe_text(got), got) << "a second pass changes " << got;
        // The debug form escapes the same characters, and quotes and backslashes besides.
        const std::string q = quoted_text(c.in);
        EXPECT_TRUE(q.starts_with('"') && q.ends_with('"')) << q;
        EXPECT_FALSE(raw_control(q)) << q;
    }
    EXPECT_EQ(quoted_text("a\"b\\c\x1b"), "\"a\\\"b\\\\c\\u{1b}\"");
}

// Whatever entered an error or a log field unescaped, the report and the line stay clean.
TEST(SafeText, ErrorReportAndLogLineCarryNoRawControls) {
    for (const Case& c : kCases) {
        const std::string text(c.in);
        const std::string report = Error(text).context("inner " + text).context("SSO login " + text).report();
        EXPECT_FALSE(raw_control(report)) << report;
        // A line feed in a cause still starts a line of the report (lined up with its text).
        if (c.in.find('\n') == std::string_view::npos)
            EXPECT_NE(report.find(std::string(c.safe)), std::string::npos) << report;
        const std::string line = log::format_line(log::Level::Warn, "sivex", "fetch failed " + text, {{"error", text}});
        EXPECT_FALSE(raw_control(line)) << line;
        EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
        EXPECT_NE(line.find(" error=" + std::string(c.safe) + "\n"), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace sivex
