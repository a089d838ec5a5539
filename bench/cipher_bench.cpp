// AES-GCM against ChaCha20-Poly1305 in the TLS library's own code, on 1,400-byte records as the
// relayed path carries them: which of the two a client should offer first on a given CPU. The
// ciphers take turns in short rounds, so a loaded machine (or an emulator) weighs on each alike;
// the ratio is what to read, above all under QEMU, whose absolute speed means nothing.
//
//   cipher_bench [SECONDS]        (default 3, shared by every cipher)
#include <wolfssl/options.h>
#include <wolfssl/wolfcrypt/aes.h>
#include <wolfssl/wolfcrypt/chacha20_poly1305.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kRecord = 1400;
constexpr int kRounds = 12;

// One TLS 1.3 record: its 5-byte header is the additional data, its nonce changes every time.
struct Record {
    std::array<std::uint8_t, 5> aad{0x17, 0x03, 0x03, 0x05, 0x88};
    std::array<std::uint8_t, 12> nonce{};
    std::array<std::uint8_t, kRecord> plain{};
    std::array<std::uint8_t, kRecord> sealed{};
    std::array<std::uint8_t, kRecord> opened{};
    std::array<std::uint8_t, 16> tag{};

    void next_nonce() {
        for (std::size_t i = nonce.size(); i-- > 0;)
            if (++nonce[i] != 0) break;
    }
};

const std::array<std::uint8_t, 32> kKey = {1, 2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                           17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

class Cipher {
public:
    virtual ~Cipher() = default;
    virtual const char* name() const = 0;
    virtual bool seal(Record& r) = 0;
    // Decrypts r.sealed into r.opened; false when the tag does not match.
    virtual bool open(Record& r) = 0;
};

// The key is expanded once, as a TLS connection does for its lifetime.
class AesGcm final : public Cipher {
public:
    explicit AesGcm(int key_bytes) : name_(key_bytes == 16 ? "AES-128-GCM" : "AES-256-GCM") {
        if (wc_AesInit(&aes_, nullptr, INVALID_DEVID) != 0 || wc_AesGcmSetKey(&aes_, kKey.data(), key_bytes) != 0) {
            std::fprintf(stderr, "cipher_bench: %s key setup failed\n", name_);
            std::exit(1);
        }
    }
    ~AesGcm() override { wc_AesFree(&aes_); }
    const char* name() const override { return name_; }
    bool seal(Record& r) override {
        return wc_AesGcmEncrypt(&aes_, r.sealed.data(), r.plain.data(), kRecord, r.nonce.data(), r.nonce.size(),
                                r.tag.data(), r.tag.size(), r.aad.data(), r.aad.size()) == 0;
    }
    bool open(Record& r) override {
        return wc_AesGcmDecrypt(&aes_, r.opened.data(), r.sealed.data(), kRecord, r.nonce.data(), r.nonce.size(),
                                r.tag.data(), r.tag.size(), r.aad.data(), r.aad.size()) == 0;
    }

private:
    const char* name_;
    Aes aes_;
};

// The one-shot calls set up ChaCha20 and Poly1305 per record, as the TLS layer does too.
class ChachaPoly final : public Cipher {
public:
    const char* name() const override { return "ChaCha20-Poly1305"; }
    bool seal(Record& r) override {
        return wc_ChaCha20Poly1305_Encrypt(kKey.data(), r.nonce.data(), r.aad.data(), r.aad.size(), r.plain.data(),
                                           kRecord, r.sealed.data(), r.tag.data()) == 0;
    }
    bool open(Record& r) override {
        return wc_ChaCha20Poly1305_Decrypt(kKey.data(), r.nonce.data(), r.aad.data(), r.aad.size(), r.sealed.data(),
                                           kRecord, r.tag.data(), r.opened.data()) == 0;
    }
};

struct Tally {
    double seal_seconds = 0;
    double open_seconds = 0;
    std::uint64_t sealed = 0;
    std::uint64_t opened = 0;

    static double mb_per_s(std::uint64_t records, double seconds) {
        return seconds > 0 ? double(records) * kRecord / seconds / 1e6 : 0;
    }
    double seal_mb_per_s() const { return mb_per_s(sealed, seal_seconds); }
    double open_mb_per_s() const { return mb_per_s(opened, open_seconds); }
};

// Runs op on the record until `slice` has passed (checking the clock every few records); the
// records done and the seconds taken. Exits when op fails: a number for a broken cipher means nothing.
template <typename Op>
std::pair<std::uint64_t, double> run_for(Clock::duration slice, Op op) {
    const auto start = Clock::now();
    std::uint64_t done = 0;
    auto now = start;
    while (now - start < slice) {
        for (int i = 0; i < 16; ++i, ++done)
            if (!op()) {
                std::fprintf(stderr, "cipher_bench: a record failed\n");
                std::exit(1);
            }
        now = Clock::now();
    }
    return {done, std::chrono::duration<double>(now - start).count()};
}

const char* aes_code() {
#if defined(WOLFSSL_AESNI)
    return "AES-NI";
#elif defined(WOLFSSL_ARMASM)
    return "ARMv8 crypto extensions";
#elif defined(GCM_TABLE_4BIT)
    return "portable C, GCM_TABLE_4BIT";
#elif defined(GCM_TABLE)
    return "portable C, GCM_TABLE";
#else
    return "portable C";
#endif
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    if (!(seconds > 0)) {
        std::fprintf(stderr, "usage: cipher_bench [SECONDS]\n");
        return 2;
    }
    std::vector<std::unique_ptr<Cipher>> ciphers;
    ciphers.push_back(std::make_unique<AesGcm>(16));
    ciphers.push_back(std::make_unique<AesGcm>(32));
    ciphers.push_back(std::make_unique<ChachaPoly>());
    std::vector<Tally> tally(ciphers.size());

    Record record;
    for (std::size_t i = 0; i < kRecord; ++i) record.plain[i] = static_cast<std::uint8_t>(i * 31 + 7);
    // Half of each slice seals, half opens what the last seal made.
    const auto slice = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(seconds / kRounds / double(ciphers.size()) / 2));
    for (int round = 0; round < kRounds; ++round) {
        for (std::size_t c = 0; c < ciphers.size(); ++c) {
            Cipher& cipher = *ciphers[c];
            auto [sealed, seal_s] = run_for(slice, [&] {
                record.next_nonce();
                return cipher.seal(record);
            });
            auto [opened, open_s] = run_for(slice, [&] { return cipher.open(record); });
            if (record.opened != record.plain) {
                std::fprintf(stderr, "cipher_bench: %s opened something else than it sealed\n", cipher.name());
                return 1;
            }
            tally[c].sealed += sealed;
            tally[c].seal_seconds += seal_s;
            tally[c].opened += opened;
            tally[c].open_seconds += open_s;
        }
    }

    std::printf("cipher_bench: %zu-byte records, %.1f s in %d rounds taken in turn; AES code: %s\n", kRecord,
                seconds, kRounds, aes_code());
    std::printf("%-20s %12s %12s\n", "cipher", "seal MB/s", "open MB/s");
    for (std::size_t c = 0; c < ciphers.size(); ++c)
        std::printf("%-20s %12.1f %12.1f\n", ciphers[c]->name(), tally[c].seal_mb_per_s(), tally[c].open_mb_per_s());
    const Tally& chacha = tally.back();
    for (std::size_t c = 0; c + 1 < ciphers.size(); ++c)
        std::printf("ratio ChaCha20-Poly1305 / %s: seal %.2f, open %.2f\n", ciphers[c]->name(),
                    chacha.seal_mb_per_s() / tally[c].seal_mb_per_s(), chacha.open_mb_per_s() / tally[c].open_mb_per_s());
    return 0;
}
