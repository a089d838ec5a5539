// The error report that main prints, with one and with several causes.
#include <gtest/gtest.h>

#include "sivex/core/error.hpp"

namespace sivex {
namespace {

TEST(ErrorReport, NoCause) { EXPECT_EQ(Error("boom").report(), "Error: boom\n"); }

TEST(ErrorReport, OneCauseIsIndentedByFourBlanks) {
    // The errno becomes its system message plus "(os error 2)", and a single cause is printed
    // indented but without a number.
    Error e = Error::from_errno(2).context("loading config from /x");
    EXPECT_EQ(e.report(),
              "Error: loading config from /x\n\nCaused by:\n    No such file or directory (os error 2)\n");
}

TEST(ErrorReport, SeveralCausesAreNumberedAndRightAligned) {
    // Contexts wrap outward, so the last one added, "a", is the headline and the causes run from b
    // inward to c.
    Error e = Error("c").context("b").context("a");
    EXPECT_EQ(e.report(), "Error: a\n\nCaused by:\n    0: b\n    1: c\n");
    EXPECT_EQ(e.chain_text(), "a: b: c");
}

TEST(ErrorReport, MultiLineCauseLinesUpWithItsText) {
    Error e = Error("x\ny").context("mid").context("top\nline");
    // Later lines of a numbered cause are indented past its "N: " prefix so they line up with its
    // text, while the headline's own later lines get no indent.
    EXPECT_EQ(e.report(), "Error: top\nline\n\nCaused by:\n    0: mid\n    1: x\n       y\n");
    EXPECT_EQ(Error("x\ny").context("top").report(), "Error: top\n\nCaused by:\n    x\n    y\n");
}

TEST(ErrorReport, ElevenCausesKeepTheColonsAligned) {
    Error e("c11");
    // The headline is c0, and c1 to c11 become eleven causes numbered 0 to 10; the numbers are
    // padded to two digits, so " 0:" lines up with "10:".
    for (int i = 10; i >= 0; --i) e = std::move(e).context("c" + std::to_string(i));
    std::string report = e.report();
    EXPECT_NE(report.find("\n   10: c11\n"), std::string::npos) << report;
    EXPECT_NE(report.find("\n    0: c1\n"), std::string::npos) << report;
}

TEST(ErrorKind, FoundAnywhereInTheChain) {
    // The second argument is a kind, and has_kind looks through every link, so a kind on the inner
    // error is found from the outer context.
    Error e = Error("authentication required", "source.needs_login").context("source");
    EXPECT_TRUE(e.has_kind("source.needs_login"));
    EXPECT_FALSE(e.has_kind("io"));
}

}  // namespace
}  // namespace sivex
