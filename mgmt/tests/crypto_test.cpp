// Sealed boxes: round trips, the layout, the short/altered cases and the envelope.
#include <gtest/gtest.h>

#include "sivex/mgmt/crypto.hpp"

using namespace sivex;
using namespace sivex::mgmt;

namespace {

// Each test gets two fresh key pairs: a seals for b with a's private key and b's public key, and b
// opens with b's private key and a's public key.
struct Pair {
    KeyPair a = generate_keypair();
    KeyPair b = generate_keypair();
};

TEST(SealedBox, RoundTripsAcrossTheKeyPairsForEveryLength) {
    Pair p;
    // Zero length checks that an empty plaintext still yields a box that opens back to an empty
    // string.
    for (std::size_t len : {0u, 1u, 1000u}) {
        std::string plain(len, 'x');
        auto sealed = seal_box(p.a.private_key, p.b.public_key, plain);
        ASSERT_TRUE(sealed);
        // The box is the plaintext plus a fixed 40 bytes of overhead, so 1000 bytes of text seal
        // to 1040 bytes.
        EXPECT_EQ(sealed->size(), len + 40);
        auto opened = open_box(p.b.private_key, p.a.public_key, *sealed);
        ASSERT_TRUE(opened);
        EXPECT_EQ(*opened, plain);
    }
}

TEST(SealedBox, EverySealDrawsAFreshNonce) {
    Pair p;
    auto one = seal_box(p.a.private_key, p.b.public_key, "same");
    auto two = seal_box(p.a.private_key, p.b.public_key, "same");
    ASSERT_TRUE(one && two);
    // The first 24 bytes of a box are its nonce; two seals of the same text must differ there, and
    // each must still open.
    EXPECT_NE(one->substr(0, 24), two->substr(0, 24));
    EXPECT_EQ(*open_box(p.b.private_key, p.a.public_key, *one), "same");
    EXPECT_EQ(*open_box(p.b.private_key, p.a.public_key, *two), "same");
}

TEST(SealedBox, ShortAndTruncatedBoxes) {
    Pair p;
    auto sealed = *seal_box(p.a.private_key, p.b.public_key, "");
    struct Case {
        std::size_t len;
        CryptoError want;
    } cases[] = {{0, CryptoError::Short}, {23, CryptoError::Short}, {24, CryptoError::Decrypt}, {39, CryptoError::Decrypt}};
    for (auto c : cases) {
        auto r = open_box(p.b.private_key, p.a.public_key, sealed.substr(0, c.len));
        ASSERT_FALSE(r) << c.len;
        EXPECT_EQ(r.error(), c.want) << c.len;
    }
    EXPECT_EQ(to_string(CryptoError::Short), "ciphertext too short");
    EXPECT_EQ(to_string(CryptoError::Decrypt), "decrypt failed");
    EXPECT_EQ(to_string(CryptoError::Encrypt), "encrypt failed");
}

TEST(SealedBox, AnyFlippedBitIsRefused) {
    Pair p;
    auto sealed = *seal_box(p.a.private_key, p.b.public_key, "a");  // nonce, tag and one ciphertext byte
    for (std::size_t i = 0; i < sealed.size(); ++i) {
        std::string altered = sealed;
        // Byte i gets bit i % 8 flipped, so every byte of nonce, tag and ciphertext is altered
        // once and the flipped bit moves across positions; each must fail as Decrypt, not Short.
        altered[i] = static_cast<char>(altered[i] ^ (1 << (i % 8)));
        auto r = open_box(p.b.private_key, p.a.public_key, altered);
        ASSERT_FALSE(r) << "offset " << i;
        EXPECT_EQ(r.error(), CryptoError::Decrypt);
    }
    KeyPair stranger = generate_keypair();
    // A box opened with the wrong private key fails the same way as one with altered bytes.
    EXPECT_EQ(open_box(stranger.private_key, p.a.public_key, sealed).error(), CryptoError::Decrypt);
}

TEST(SealedBox, LowOrderPeerKeyIsRefused) {
    Pair p;
    WgKey zero{};  // the all-zero point gives an all-zero shared secret
    auto sealed = seal_box(p.a.private_key, zero, "secret");
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error(), CryptoError::Encrypt);
    // 60 bytes is past the short-length threshold, so the refusal on opening is reported as
    // Decrypt rather than Short.
    auto opened = open_box(p.a.private_key, zero, std::string(60, '\0'));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), CryptoError::Decrypt);
}

TEST(SealedBox, EnvelopeCarriesOwnKeyTextAndVersionOne) {
    Pair p;
    auto env = encrypt_message(p.b.public_key, p.a, "body");
    ASSERT_TRUE(env);
    EXPECT_EQ(env->version(), 1);
    EXPECT_EQ(env->wg_pub_key(), key_to_base64(p.a.public_key));
    // The envelope carries the sender's public key as base64 text, 44 characters long.
    EXPECT_EQ(env->wg_pub_key().size(), 44u);
    EXPECT_EQ(*decrypt_message(p.a.public_key, p.b, env->body()), "body");
    // decrypt_message passes the box error through, keeping the Short text and attaching no cause.
    auto bad = decrypt_message(p.a.public_key, p.b, "short");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "ciphertext too short");
    EXPECT_EQ(bad.error().cause(), nullptr);
}

}  // namespace
