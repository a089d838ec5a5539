// The handler for an exception that escapes everything: the exception's text on standard error,
// then abort, without the demangler the default handler links.
#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>

namespace {

[[noreturn]] void escape(bool standard) {
    try {
        if (standard) throw std::runtime_error("boom");
        throw 42;
    } catch (...) {
        std::terminate();
    }
}

TEST(Terminate, PrintsWhatEscapedAndAborts) {
    EXPECT_DEATH(escape(true), "terminate called after throwing: boom");
    EXPECT_DEATH(escape(false), "terminate called after throwing a non-standard exception");
    EXPECT_DEATH(std::terminate(), "terminate called without an active exception");
}

}  // namespace
