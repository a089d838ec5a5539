// ICE credentials: lengths, alphabet and the bound on n.
#include <gtest/gtest.h>

#include <set>

#include "sivex/signal/credentials.hpp"

namespace sivex::signal {
namespace {

// Checks ASCII ranges directly, so the result does not depend on the locale the way std::isalnum
// does.
bool alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

TEST(IceCredentials, LengthsAlphabetAndVariety) {
    std::set<char> seen;
    for (int i = 0; i < 1000; ++i) {
        // Each round checks both lengths, that every character is in the alphabet, and the
        // "ufrag:pwd" payload.
        auto c = new_ice_credentials();
        ASSERT_EQ(c.ufrag.size(), 16u);
        ASSERT_EQ(c.pwd.size(), 32u);
        for (char ch : c.ufrag + c.pwd) {
            ASSERT_TRUE(alnum(ch)) << ch;
            seen.insert(ch);
        }
        EXPECT_EQ(c.payload(), c.ufrag + ":" + c.pwd);
    }
    // 48,000 draws reach every one of the 62 characters.
    EXPECT_EQ(seen.size(), 62u);
    // The defaulted == compares ufrag and pwd, so two fresh draws must differ in at least one of
    // them.
    EXPECT_NE(new_ice_credentials(), new_ice_credentials());
}

TEST(IceCredentials, AtMost48Characters) {
    EXPECT_EQ(random_alphanumeric(48).size(), 48u);
    // n = 0 draws nothing and returns an empty string, and 49 is the first length above the bound.
    EXPECT_EQ(random_alphanumeric(0), "");
    EXPECT_THROW(random_alphanumeric(49), std::invalid_argument);
}

}  // namespace
}  // namespace sivex::signal
