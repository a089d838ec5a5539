// Bounded random-input run of the JSON reader: mutated seeds and random bytes must
// end in a value or an error (never a crash, hang or unbounded recursion), and every
// error must carry its position. Time-bounded so CI stays fast; the seed is printed
// so a failure can be replayed with SIVEX_JSON_FUZZ_SEED.
#include <chrono>
#include <cstdlib>
#include <random>

#include <gtest/gtest.h>

#include "sivex/core/config.hpp"
#include "sivex/core/json.hpp"

using namespace sivex;

namespace {

const char* const kSeeds[] = {
    R"({"management_url":"https://m.example:443","private_key":"YAnz+B4NZHcW0a9uIbnBWTYLtiF+E+2Te3YFkSZUxk8=","wg_iface":"wt0","wg_port":51820,"setup_key":null,"ice":true})",
    R"(["http://m","YAnz+B4NZHcW0a9uIbnBWTYLtiF+E+2Te3YFkSZUxk8=","wt1",1,"k","t",false])",
    R"({"PrivateKey":"YAnz+B4NZHcW0a9uIbnBWTYLtiF+E+2Te3YFkSZUxk8=","ManagementURL":{"Scheme":"https","Host":"h:1","Path":""}})",
    R"([{"addr":"10.0.0.0","prefix":8},["fd00::1",64],{"addr":"::ffff:1.2.3.4","prefix":128}])",
    R"({"a":[1,-2,3.5e-3,1E+9,"\u00e9\ud83d\ude00\n",true,false,null,{}],"b":{"c":[[[]]]}})",
};

// Structure-aware enough to reach deep parser states: splices in JSON punctuation.
const char kTokens[] = "{}[],:\"\\-+.eE0123456789tfnul \n\t\xff\xc3\x80";

std::string mutate(std::mt19937_64& rng, std::string s) {
    std::uniform_int_distribution<int> op(0, 5);
    int rounds = 1 + static_cast<int>(rng() % 4);
    for (int r = 0; r < rounds; ++r) {
        std::size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
        switch (op(rng)) {
            case 0:
                if (!s.empty() && pos < s.size()) s.erase(pos, 1 + rng() % 3);
                break;
            case 1: s.insert(pos, 1, kTokens[rng() % (sizeof kTokens - 1)]); break;
            case 2:
                if (pos < s.size()) s[pos] = static_cast<char>(rng() & 0xFF);
                break;
            case 3: s.resize(pos); break;
            case 4: {  // duplicate a slice
                std::size_t len = s.empty() ? 0 : rng() % (s.size() - pos + 1);
                s.insert(pos, s.substr(pos, len));
                break;
            }
            default: s.insert(pos, std::string(1 + rng() % 200, rng() % 2 ? '[' : '{')); break;
        }
    }
    return s;
}

void check(const std::string& input) {
    auto v = json::parse(input);
    if (!v) {
        ASSERT_NE(v.error().message().find(" at line "), std::string::npos) << v.error().message();
        return;
    }
    // Readers over whatever parsed must also end in a value or a positioned error.
    auto c = json::parse_as<Config>(input);
    if (!c) {
        ASSERT_NE(c.error().message().find(" at line "), std::string::npos) << c.error().message();
    }
    auto n = json::parse_as<std::vector<IpNet>>(input);
    if (!n) {
        ASSERT_NE(n.error().message().find(" at line "), std::string::npos) << n.error().message();
    }
}

TEST(JsonFuzz, RandomInputsEndInAValueOrAPositionedError) {
    std::uint64_t seed = std::random_device{}();
    if (const char* s = std::getenv("SIVEX_JSON_FUZZ_SEED")) seed = std::strtoull(s, nullptr, 10);
    SCOPED_TRACE("SIVEX_JSON_FUZZ_SEED=" + std::to_string(seed));
    std::mt19937_64 rng(seed);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    long runs = 0;
    while (std::chrono::steady_clock::now() < deadline && runs < 200'000) {
        std::string input;
        if (rng() % 8 == 0) {
            input.resize(rng() % 64);
            for (char& c : input) c = static_cast<char>(rng() & 0xFF);
        } else {
            input = mutate(rng, kSeeds[rng() % std::size(kSeeds)]);
        }
        ASSERT_NO_FATAL_FAILURE(check(input)) << "input: " << input;
        ++runs;
    }
    EXPECT_GT(runs, 1000);
}

}  // namespace
