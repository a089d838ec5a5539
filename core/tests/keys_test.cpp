// Key text: the strict base64 fault table, trimming, the 32-byte rule, round trips
// and X25519 derivation.
#include <gtest/gtest.h>

#include <string>

#include "sivex/core/keys.hpp"

namespace sivex {
namespace {

// base64 of the bytes 0..31.
const std::string kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// Returns a copy with one character replaced, to put a fault at a known offset.
std::string with(std::string s, std::size_t at, char c) {
    s[at] = c;
    return s;
}

// White space, including Unicode spaces, is trimmed at both ends before decoding. Offsets count
// from the trimmed text, so the row with a leading space still reports offset 10. Symbol numbers
// are byte values in decimal. Only the standard alphabet is accepted, so '-' and '_' fail. Unused
// bits in the last symbol must be zero. Well-formed base64 of the wrong length, and empty or blank
// text, fail the 32-byte rule.
TEST(KeyFromBase64, FaultTable) {
    struct Case {
        std::string text;
        std::string error;  // empty: parses
    };
    const Case cases[] = {
        {kKey, ""},
        {" " + kKey + "\n", ""},
        {"\t\r\n" + kKey + "  ", ""},
        {"\u00a0\u2003" + kKey + "\u3000", ""},  // Unicode white space is trimmed too
        {kKey.substr(0, 10) + " " + kKey.substr(10), "invalid key: base64: Invalid symbol 32, offset 10."},
        {" " + kKey.substr(0, 10) + " " + kKey.substr(10), "invalid key: base64: Invalid symbol 32, offset 10."},
        {kKey.substr(0, 43), "invalid key: base64: Invalid padding"},
        {with(kKey, 42, '9'), "invalid key: base64: Invalid last symbol 57, offset 42."},
        {with(kKey, 5, '-'), "invalid key: base64: Invalid symbol 45, offset 5."},
        {with(kKey, 41, '_'), "invalid key: base64: Invalid symbol 95, offset 41."},
        {kKey + ".", "invalid key: base64: Invalid symbol 46, offset 44."},
        {kKey + "A", "invalid key: base64: Invalid symbol 61, offset 43."},
        {kKey + "AAAA", "invalid key: base64: Invalid symbol 61, offset 43."},
        {"A", "invalid key: base64: Invalid input length: 1"},
        {"AAAAA", "invalid key: base64: Invalid input length: 5"},
        {"AAA", "invalid key: base64: Invalid padding"},
        {"AA=", "invalid key: base64: Invalid padding"},
        {"AA=A", "invalid key: base64: Invalid symbol 61, offset 2."},
        {"=AAA", "invalid key: base64: Invalid symbol 61, offset 0."},
        {"AAA==", "invalid key: base64: Invalid symbol 61, offset 3."},
        {"AB==", "invalid key: base64: Invalid last symbol 66, offset 1."},
        {"AAAAAAAAAAAAAAAAAAAAAA==", "invalid key: expected 32 bytes"},                        // 16 bytes
        {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "invalid key: expected 32 bytes"},    // 33 bytes
        {"", "invalid key: expected 32 bytes"},
        {"   ", "invalid key: expected 32 bytes"},
    };
    for (const auto& c : cases) {
        auto key = key_from_base64(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(key.has_value()) << c.text << ": " << key.error().message();
            // Every accepted row must encode back to the canonical text, so trimming never changes
            // the key.
            EXPECT_EQ(key_to_base64(*key), kKey);
        } else {
            ASSERT_FALSE(key.has_value()) << c.text;
            EXPECT_EQ(key.error().message(), c.error) << c.text;
            // Key errors carry no chained cause.
            EXPECT_EQ(key.error().cause(), nullptr);
        }
    }
}

TEST(KeyFromBase64, DetailIsTheTextUnderInvalidKey) {
    std::string detail;
    // The detail is the message without its "invalid key: " prefix.
    ASSERT_FALSE(key_from_base64_detail(kKey.substr(0, 43), &detail));
    EXPECT_EQ(detail, "base64: Invalid padding");
}

TEST(KeyToBase64, BytesRoundTrip) {
    WgKey key;
    // 255 - 7*i runs from 255 down to 38, so no byte wraps and all 32 differ.
    for (int i = 0; i < 32; ++i) key.bytes[i] = static_cast<std::uint8_t>(255 - i * 7);
    std::string text = key_to_base64(key);
    // 32 bytes are ten 3-byte groups plus 2 bytes. The last group becomes three symbols and one
    // '=', giving 11 * 4 = 44 characters.
    EXPECT_EQ(text.size(), 44u);
    EXPECT_EQ(text.back(), '=');
    auto back = key_from_base64(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, key);
}

TEST(KeyPair, DerivationMatchesRfc7748) {
    // RFC 7748 section 6.1: Alice's private and public key.
    auto priv = key_from_base64("dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=");
    ASSERT_TRUE(priv);
    KeyPair kp = keypair_from_private(*priv);
    EXPECT_EQ(key_to_base64(kp.public_key), "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=");
    EXPECT_EQ(kp.private_key, *priv);  // stored unclamped
}

TEST(KeyPair, GeneratedPairsDifferAndRederive) {
    // Two fresh pairs must differ, and the public key must be reproducible from the private key
    // alone.
    KeyPair a = generate_keypair();
    KeyPair b = generate_keypair();
    EXPECT_NE(a.private_key, b.private_key);
    EXPECT_EQ(keypair_from_private(a.private_key).public_key, a.public_key);
}

}  // namespace
}  // namespace sivex
