// Outside input that is malformed in every way must never read out of bounds:
// mutated and random datagrams through the STUN readers and the checklist, and
// cut and mangled candidate lines through parse_candidate (run under ASan).
#include <gtest/gtest.h>

#include <random>

#include "sivex/ice/checklist.hpp"

namespace sivex::ice {
namespace {

// Discards every output, so the fuzz tests assert nothing and pass as long as nothing crashes or
// reads out of bounds.
struct Sink : Output {
    void send(Bytes, const udp::endpoint&) override {}
    void event(AgentEvent) override {}
    void data(Bytes) override {}
    void select(std::optional<udp::endpoint>) override {}
};

TEST(Fuzz, StunReadersAndChecklistSurviveMutatedDatagrams) {
    // A fixed seed makes every run replay the same mutations.
    std::mt19937 rng(12345);
    StunMessage seed = new_binding_request();
    // The seed carries a 33-byte username and USE-CANDIDATE, and is keyed with "pwd", the same
    // password the checklist below is given.
    seed.attributes.push_back({kAttrUsername, std::vector<std::byte>(33, std::byte{'u'})});
    seed.attributes.push_back({kAttrUseCandidate, {}});
    auto base = encode_stun(seed, key_bytes("pwd"));

    Sink sink;
    ChecklistConfig config;
    config.credentials = {"l", "pwd", "r", "pwd"};
    Checklist list(config, sink, Clock::time_point{});
    list.start(Clock::time_point{});
    auto from = udp::endpoint(boost::asio::ip::make_address("192.0.2.1"), 9);
    for (int i = 0; i < 20000; ++i) {
        std::vector<std::byte> d = base;
        // Each datagram gets between 1 and 6 edits: overwrite a random byte, truncate to a random
        // length from 0 to the full size, or append a random byte.
        int edits = 1 + int(rng() % 6);
        for (int e = 0; e < edits; ++e) {
            switch (rng() % 3) {
                case 0: d[rng() % d.size()] = std::byte(rng()); break;
                case 1: d.resize(rng() % (d.size() + 1)); break;
                default: d.push_back(std::byte(rng())); break;
            }
            // Keeps the buffer non-empty so the next overwrite's modulo by d.size() never divides
            // by zero.
            if (d.empty()) d.push_back(std::byte{0});
        }
        // On every fourth datagram the type bytes and bytes 4–7, the STUN magic cookie, are
        // restored so parse_stun gets past the header and reaches attribute parsing.
        if (i % 4 == 0 && d.size() >= 8) {  // keep it STUN so the deeper paths run
            d[0] = std::byte{0};
            d[1] = std::byte(i % 8 == 0 ? 1 : 0x01);
            d[4] = std::byte{0x21}, d[5] = std::byte{0x12}, d[6] = std::byte{0xA4}, d[7] = std::byte{0x42};
        }
        (void)verify_integrity(d, key_bytes("pwd"));
        if (auto m = parse_stun(d)) {
            (void)find_attribute(*m, kAttrXorMappedAddress);
            if (auto v = find_attribute(*m, kAttrXorMappedAddress)) (void)read_xor_mapped_address(*v, m->transaction_id);
        }
        // Every datagram, STUN-shaped or not, also goes through the checklist at one fixed time.
        list.on_datagram(d, from, Clock::time_point{});
    }
}

TEST(Fuzz, CandidateLinesSurviveCutsAndNoise) {
    std::mt19937 rng(777);
    // Each case is a prefix of this full srflx line, cut anywhere from empty to whole.
    std::string base = "candidate:682fa90 1 udp 2130706431 192.0.2.1 51820 typ srflx raddr 10.0.0.1 rport 40000";
    const char noise[] = " \t:abcxyz0123456789.-+raddrportyp";
    for (int i = 0; i < 20000; ++i) {
        std::string s = base.substr(0, rng() % (base.size() + 1));
        // Up to three characters are then replaced from the noise set; "sizeof noise - 1" leaves
        // out the terminating NUL.
        for (int e = int(rng() % 4); e > 0; --e)
            if (!s.empty()) s[rng() % s.size()] = noise[rng() % (sizeof noise - 1)];
        (void)parse_candidate(s);
    }
}

}  // namespace
}  // namespace sivex::ice
