// Check traffic of agents whose peers never answer: packets per second sent by
// N agents (each with K remote candidates on loopback ports nobody serves) over
// a run, per 10 s window. Usage: ice_unreachable_bench [agents=100] [candidates=2]
// [seconds=120]. Runs with the agent's real intervals, so it takes that long.
#include <cstdio>
#include <cstdlib>

#include <boost/asio/io_context.hpp>
#include <sodium.h>

#include "sivex/ice/agent.hpp"

using namespace sivex::ice;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
    if (sodium_init() < 0) return 2;
    int agents = argc > 1 ? std::atoi(argv[1]) : 100;
    int candidates = argc > 2 ? std::atoi(argv[2]) : 2;
    int seconds = argc > 3 ? std::atoi(argv[3]) : 120;

    asio::io_context io;
    std::vector<std::shared_ptr<Agent>> all;
    for (int i = 0; i < agents; ++i) {
        AgentConfig c{.credentials = {"localufraglocalu", "localpwdlocalpwdlocalpwdlocalpwd", "remoteufragremot",
                                      "remotepwdremotepwdremotepwdremot"},
                      .controlling = i % 2 == 0, .stun_servers = {}, .overlay = {}, .timings = {},
                      .loopback_allowed = true};  // the silent peers are 127.0.0.x
        boost::system::error_code ec;
        auto agent = Agent::start_with_hosts(io.get_executor(), c, {}, ec);
        if (!agent) {
            std::fprintf(stderr, "agent %d: %s\n", i, ec.message().c_str());
            return 1;
        }
        for (int k = 0; k < candidates; ++k) {
            auto ip = boost::asio::ip::address_v4((127u << 24) | (2u + unsigned(k)));
            agent->add_remote(Candidate{.foundation = "1", .component = 1, .priority = kHostPriority,
                                        .address = udp::endpoint(ip, std::uint16_t(9)), .related = std::nullopt,
                                        .kind = CandidateKind::Host});
        }
        all.push_back(agent);
    }
    auto total = [&] {
        std::uint64_t n = 0;
        for (const auto& a : all) n += a->packets_sent();
        return n;
    };
    std::printf("agents=%d candidates=%d seconds=%d\n", agents, candidates, seconds);
    std::uint64_t last = 0, at30 = 0;
    for (int t = 10; t <= seconds; t += 10) {
        io.run_for(10s);
        auto now = total();
        std::printf("t=%3ds  packets=%8llu  window_pps=%8.1f\n", t, (unsigned long long)now, (now - last) / 10.0);
        std::fflush(stdout);
        if (t == 30) at30 = now;
        last = now;
    }
    std::printf("average_pps=%.1f", last / double(seconds));
    if (seconds > 30) std::printf(" after_30s_pps=%.1f", (last - at30) / double(seconds - 30));
    std::printf("\n");
    for (auto& a : all) a->stop();
    io.run_for(50ms);
    return 0;
}
