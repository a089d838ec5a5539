// The ICE manager against a fake signal service and recording proxies: one agent
// per credentials, replacement, early and overlay candidates, stale events, agents
// refused the descriptor reserve (and started once one is free), and two managers that reach a
// direct path on loopback.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>

#include "relay_fakes.hpp"
#include "sivex/core/descriptors.hpp"
#include "sivex/engine/ice_mgr.hpp"
#include "sivex/relay/proxy.hpp"

namespace sivex::engine::test {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

class FakeDirect final : public DirectPaths {
public:
    void set_direct(const std::string& peer, std::function<bool(std::span<const std::uint8_t>)> send) override {
        ++sets;
        senders[peer] = std::move(send);
    }
    void clear_direct(const std::string& peer) override {
        ++clears;
        senders.erase(peer);
    }
    void deliver_to_wireguard(const std::string& peer, std::span<const std::uint8_t> d) override {
        if (throw_deliveries > 0) {
            --throw_deliveries;
            throw_as(throw_kind, "deliver blew up");
        }
        delivered.emplace_back(peer, std::string(d.begin(), d.end()));
    }
    int throw_deliveries = 0;  // the next this many deliveries throw `throw_kind`
    Throw throw_kind = Throw::runtime_error;
    int sets = 0, clears = 0;
    std::map<std::string, std::function<bool(std::span<const std::uint8_t>)>> senders;
    std::vector<std::pair<std::string, std::string>> delivered;
};

std::size_t open_sockets() {
    std::size_t n = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (auto* e = readdir(dir)) {
        char target[64] = {};
        auto path = std::string("/proc/self/fd/") + e->d_name;
        if (readlink(path.c_str(), target, sizeof target - 1) > 0 && std::string_view(target).starts_with("socket:"))
            ++n;
    }
    closedir(dir);
    return n;
}

// Lowers the soft descriptor limit and takes every number below it but the last `left`, as a
// client with too many peers for its limit would; release() gives some back. The limit and the
// descriptors are restored at the end.
class DescriptorSqueeze {
public:
    explicit DescriptorSqueeze(int left) {
        if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) std::abort();
        int highest = 0;
        DIR* dir = opendir("/proc/self/fd");
        while (auto* e = readdir(dir)) highest = std::max(highest, std::atoi(e->d_name));
        closedir(dir);
        limit_ = highest + 1 + left + 16;
        rlimit tight{static_cast<rlim_t>(limit_), saved_.rlim_max};
        if (::setrlimit(RLIMIT_NOFILE, &tight) != 0) std::abort();
        // Numbers are handed out lowest first: once limit - left - 1 is taken, so is every one below.
        for (int fd = -1; fd < limit_ - left - 1;) {
            fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) std::abort();
            fillers_.push_back(fd);
        }
    }
    ~DescriptorSqueeze() {
        release(fillers_.size());
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    void release(std::size_t n) {
        for (; n > 0 && !fillers_.empty(); --n) {
            ::close(fillers_.back());
            fillers_.pop_back();
        }
    }

private:
    rlimit saved_{};
    int limit_ = 0;
    std::vector<int> fillers_;
};

// One side: its keys, fake signal, recording proxies and manager.
struct Side {
    KeyPair keys = generate_keypair();
    std::string key = key_to_base64(keys.public_key);
    std::shared_ptr<FakeSignal> signal;
    std::shared_ptr<FakeDirect> direct = std::make_shared<FakeDirect>();
    std::vector<std::string> lost;
    std::shared_ptr<IceManager> mgr;
    std::size_t relayed = 0;  // candidates already handed to the other side

    explicit Side(asio::io_context& io) : signal(std::make_shared<FakeSignal>(io.get_executor(), keys)) {
        mgr = std::make_shared<IceManager>(IceManagerDeps{
            .ex = io.get_executor(),
            .signal = signal,
            .proxies = direct,
            .own_key = key,
            .wg_iface = "wt-test",
            .wg_port = 51820,
            .timings = ice::Timings{.check = 20ms, .slow_check = 200ms, .slow_after = 5s, .consent = 50ms,
                                    .consent_timeout = 300ms, .stun_window = 200ms},
            .path_lost = [this](const std::string& peer) { lost.push_back(peer); },
            .host_addresses = [] { return std::vector<IpAddr>{asio::ip::make_address("127.0.0.1")}; },
            .overlay_networks = [] { return std::vector<IpNet>{{asio::ip::make_address("100.64.0.0"), 10}}; },
            .loopback_allowed = true,
        });
    }
    ~Side() { mgr->stop(); }
};

struct IceManagerTest : ::testing::Test {
    asio::io_context io;
    Side x{io}, y{io};

    // Runs for `d`, then lets whatever is ready finish: a stalled process may get no CPU during
    // `d`, and work that needs no timer must not be lost.
    void run(std::chrono::milliseconds d) {
        io.run_for(d);
        settle();
    }
    void settle() {
        if (io.stopped()) io.restart();
        for (int i = 0; i < 100000 && io.poll_one() > 0; ++i) {
        }
    }
    template <typename P>
    bool run_until(P pred, std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!pred() && std::chrono::steady_clock::now() < end) {
            io.run_for(2ms);
            forward(x, y);
            forward(y, x);
        }
        return pred();
    }
    // The signal service carrying `from`'s candidate messages to `to`.
    static void forward(Side& from, Side& to) {
        auto sent = from.signal->sent_of_type(signal::BodyType::Candidate, to.key);
        for (; from.relayed < sent.size(); ++from.relayed) to.mgr->remote_candidate(from.key, sent[from.relayed].body.payload());
    }
    std::string candidate(const char* ip, int port) {
        return fmt::format("candidate:1 1 udp 2130706431 {} {} typ host", ip, port);
    }
};

TEST_F(IceManagerTest, OneAgentPerCredentialsAndNewOnesReplaceIt) {
    for (const char* payload : {"abc", ":pwd", "ufrag:", ""}) {
        x.mgr->remote_credentials(y.key, payload);
        EXPECT_FALSE(x.mgr->agent_for_test(y.key)) << payload;
    }
    auto sockets = open_sockets();
    x.mgr->remote_credentials(y.key, "ufrag:pwd:with-colon");
    auto first = x.mgr->agent_for_test(y.key);
    ASSERT_TRUE(first);
    x.mgr->remote_credentials(y.key, "ufrag:pwd:with-colon");  // the Answer to our Offer, same credentials
    EXPECT_EQ(x.mgr->agent_for_test(y.key), first);
    EXPECT_EQ(open_sockets(), sockets + 1);

    x.mgr->remote_credentials(y.key, "other:credentials");
    auto second = x.mgr->agent_for_test(y.key);
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_FALSE(first->running());
    EXPECT_EQ(x.direct->clears, 1);
    run(20ms);
    EXPECT_EQ(open_sockets(), sockets + 1);
    // The first agent's host candidate was signalled; the stopped one sends no more checks.
    auto checks = first->packets_sent();
    run(60ms);
    EXPECT_EQ(first->packets_sent(), checks);
}

TEST_F(IceManagerTest, EarlyCandidatesAreBufferedUpTo16AndReplayed) {
    for (int i = 0; i < 17; ++i) x.mgr->remote_candidate(y.key, candidate("192.0.2.1", 1000 + i));
    x.mgr->remote_candidate(y.key, "not a candidate");  // the buffer is full: dropped as well
    EXPECT_EQ(x.mgr->early_count_for_test(y.key), 16u);
    x.mgr->remote_credentials(y.key, "ufrag:pwd");
    auto agent = x.mgr->agent_for_test(y.key);
    ASSERT_TRUE(agent);
    EXPECT_EQ(agent->remote_count(), 16u);
    EXPECT_EQ(x.mgr->early_count_for_test(y.key), 0u);
}

TEST_F(IceManagerTest, OverlayCandidatesAreDroppedWithOrWithoutAnAgent) {
    x.mgr->remote_candidate(y.key, candidate("100.64.0.7", 51820));
    EXPECT_EQ(x.mgr->early_count_for_test(y.key), 0u);
    x.mgr->remote_credentials(y.key, "ufrag:pwd");
    x.mgr->remote_candidate(y.key, candidate("100.100.1.1", 51820));
    x.mgr->remote_candidate(y.key, candidate("192.0.2.1", 51820));
    EXPECT_EQ(x.mgr->agent_for_test(y.key)->remote_count(), 1u);
}

TEST_F(IceManagerTest, EventsOfAReplacedAgentAreIgnored) {
    x.mgr->remote_credentials(y.key, "one:credentials");
    auto old = x.mgr->agent_for_test(y.key);
    x.mgr->remote_credentials(y.key, "two:credentials");
    auto current = x.mgr->agent_for_test(y.key);
    auto remote = ice::udp::endpoint(asio::ip::make_address("192.0.2.1"), 9);
    auto handle = [&](std::shared_ptr<ice::Agent> agent, ice::AgentEvent e) {
        asio::co_spawn(io, x.mgr->handle_event_for_test(y.key, agent, e), asio::detached);
        run(5ms);
    };
    int clears = x.direct->clears;
    handle(old, ice::Nominated{remote});
    handle(old, ice::ConsentLost{});
    EXPECT_EQ(x.direct->sets, 0);
    EXPECT_EQ(x.direct->clears, clears);
    EXPECT_EQ(x.mgr->agent_for_test(y.key), current);
    EXPECT_TRUE(x.lost.empty());

    handle(current, ice::Nominated{remote});
    EXPECT_EQ(x.direct->sets, 1);
    handle(current, ice::ConsentLost{});
    EXPECT_EQ(x.direct->clears, clears + 1);
    EXPECT_FALSE(x.mgr->agent_for_test(y.key));
    EXPECT_EQ(x.lost, std::vector<std::string>{y.key});
    // The same credentials start a new agent after the loss.
    x.mgr->remote_credentials(y.key, "two:credentials");
    EXPECT_TRUE(x.mgr->agent_for_test(y.key));
}

TEST_F(IceManagerTest, AgentsLeaveTheDescriptorReserveAndTheirPeersOnTheRelay) {
    std::vector<std::string> peers;
    for (int i = 0; i < 3; ++i) peers.push_back(key_to_base64(generate_keypair().public_key));
    x.mgr->set_known_peers(peers);
    testing::internal::CaptureStdout();
    {
        DescriptorSqueeze squeeze(kAgentDescriptorReserve);
        const auto sockets = open_sockets();
        for (const auto& peer : peers) x.mgr->remote_credentials(peer, "ufrag:pwd");
        run(20ms);
        for (const auto& peer : peers) EXPECT_FALSE(x.mgr->agent_for_test(peer));
        EXPECT_EQ(open_sockets(), sockets) << "no agent holds a socket";
        EXPECT_EQ(x.direct->sets, 0) << "the peers stay on the relay";
        EXPECT_TRUE(x.signal->sent_of_type(signal::BodyType::Candidate, peers[0]).empty());

        // One descriptor more than the reserve: the peer's next Offer starts its agent.
        squeeze.release(1);
        x.mgr->remote_credentials(peers[0], "ufrag:pwd");
        auto agent = x.mgr->agent_for_test(peers[0]);
        EXPECT_TRUE(agent && agent->running());
        EXPECT_EQ(open_sockets(), sockets + 1);
    }
    x.mgr->set_known_peers(peers);  // the next apply: its refusals are counted afresh
    {
        DescriptorSqueeze squeeze(kAgentDescriptorReserve);
        x.mgr->remote_credentials(peers[2], "ufrag:pwd");
        EXPECT_FALSE(x.mgr->agent_for_test(peers[2]));
    }
    x.mgr->set_known_peers(peers);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string warn = " WARN sivex_engine::ice_mgr: ice: agent not started, peer stays on the relay peer=";
    EXPECT_EQ(count_of(out, warn), 2u) << "one line per apply, not per peer:\n" << out;
    EXPECT_NE(out.find(warn + short_key(peers[0]) + " error=Too many open files\n"), std::string::npos) << out;
    EXPECT_NE(out.find(warn + short_key(peers[2]) + " error=Too many open files\n"), std::string::npos) << out;
    const std::string count = " INFO sivex_engine::ice_mgr: ice: agents not started since the last map refusals=";
    EXPECT_NE(out.find(count + "3 peer=" + short_key(peers[0]) + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find(count + "1 peer=" + short_key(peers[2]) + "\n"), std::string::npos) << out;
}

TEST_F(IceManagerTest, ARefusedAgentStartsOnceADescriptorIsFreeAndMeetsItsPeer) {
    // Y answered X's Offer: its agent runs with X's credentials, and no further Offer or
    // Answer will come to start X's.
    y.mgr->remote_credentials(x.key, x.mgr->credentials_for(y.key)->payload());
    {
        DescriptorSqueeze squeeze(kAgentDescriptorReserve);
        x.mgr->remote_credentials(y.key, y.mgr->credentials_for(x.key)->payload());
        ASSERT_FALSE(x.mgr->agent_for_test(y.key));
        x.mgr->retry_refused_agents();
        EXPECT_FALSE(x.mgr->agent_for_test(y.key)) << "no descriptor to spare yet";
        // Meanwhile Y's candidates wait for X's agent.
        ASSERT_TRUE(run_until([&] { return x.mgr->early_count_for_test(y.key) > 0; }, 2s));

        squeeze.release(1);
        x.mgr->retry_refused_agents();
        ASSERT_TRUE(x.mgr->agent_for_test(y.key));
    }
    EXPECT_TRUE(run_until([&] { return x.direct->senders.size() == 1 && y.direct->senders.size() == 1; }, 3s))
        << "the two agents share credentials";
}

TEST_F(IceManagerTest, AgentsLeaveANewPeersProxyItsDescriptors) {
    auto proxies = relay::ProxyRegistry::create(io.get_executor(), 51820);
    const std::string newcomer = key_to_base64(generate_keypair().public_key);
    {
        DescriptorSqueeze squeeze(kAgentDescriptorReserve);
        x.mgr->remote_credentials(y.key, "ufrag:pwd");
        EXPECT_FALSE(x.mgr->agent_for_test(y.key)) << "an existing peer's agent yields";
        auto proxy = proxies->ensure_peer_proxy(newcomer);
        EXPECT_TRUE(proxy) << proxy.error().message();
    }
    proxies->stop();
}

TEST_F(IceManagerTest, TwoManagersReachADirectPathAndFallBackWhenItDies) {
    x.mgr->set_stun_servers({});
    x.mgr->remote_credentials(y.key, y.mgr->credentials_for(x.key)->payload());
    y.mgr->remote_credentials(x.key, x.mgr->credentials_for(y.key)->payload());
    ASSERT_TRUE(run_until([&] { return x.direct->senders.size() == 1 && y.direct->senders.size() == 1; }, 3s));
    auto lines = x.signal->sent_of_type(signal::BodyType::Candidate, y.key);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines[0].body.payload().find(" 127.0.0.1 ") != std::string::npos) << lines[0].body.payload();
    EXPECT_EQ(lines[0].body.wg_listen_port(), 51820u);

    std::string hello = "wireguard datagram";
    EXPECT_TRUE(x.direct->senders.at(y.key)(std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size())));
    ASSERT_TRUE(run_until([&] { return !y.direct->delivered.empty(); }, 1s));
    EXPECT_EQ(y.direct->delivered[0], std::make_pair(x.key, hello));

    // Y's peers no longer include X: its agent stops, and X loses consent.
    const std::string y_creds = y.mgr->credentials_for(x.key)->payload();
    y.mgr->set_known_peers({});
    EXPECT_FALSE(y.mgr->agent_for_test(x.key));
    EXPECT_NE(y.mgr->credentials_for(x.key)->payload(), y_creds) << "nothing of X is kept: it comes back afresh";
    ASSERT_TRUE(run_until([&] { return !x.lost.empty(); }, 2s));
    EXPECT_TRUE(x.direct->senders.empty());
    EXPECT_FALSE(x.mgr->agent_for_test(y.key));
}

// Rule: a throw costs only what threw. Y's WireGuard side throws (whatever it throws) as the
// first direct datagram is handed to it: that datagram is lost, and the ones after it still
// arrive, instead of the direct path turning into a one-way hole for the rest of the agent's life.
TEST_F(IceManagerTest, ADirectDatagramThatCannotReachWireGuardCostsOnlyItself) {
    x.mgr->set_stun_servers({});
    x.mgr->remote_credentials(y.key, y.mgr->credentials_for(x.key)->payload());
    y.mgr->remote_credentials(x.key, x.mgr->credentials_for(y.key)->payload());
    ASSERT_TRUE(run_until([&] { return x.direct->senders.size() == 1 && y.direct->senders.size() == 1; }, 3s));
    auto send = [&](const std::string& text) {
        return x.direct->senders.at(y.key)(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    };
    int n = 0;
    for (Throw kind : {Throw::runtime_error, Throw::bad_alloc, Throw::int_value, Throw::operation_aborted}) {
        SCOPED_TRACE(static_cast<int>(kind));
        y.direct->throw_kind = kind;
        y.direct->throw_deliveries = 1;
        const std::string lost = fmt::format("lost {}", n), kept = fmt::format("kept {}", n++);
        ASSERT_TRUE(send(lost));
        ASSERT_TRUE(run_until([&] { return y.direct->throw_deliveries == 0; }, 1s));
        ASSERT_TRUE(send(kept));
        ASSERT_TRUE(run_until([&] { return !y.direct->delivered.empty() && y.direct->delivered.back().second == kept; }, 1s))
            << y.direct->delivered.size() << " delivered";
    }
}

// Rule: a throw costs only what threw. X's signal client throws on every Send while the agents
// meet, so none of X's candidates goes out: X's agent still learns Y's, its later events (the
// nominated pair) are still handled, and X's side of the direct path comes up.
TEST_F(IceManagerTest, AnAgentEventWhoseHandlingThrowsCostsOnlyThatEvent) {
    x.signal->throw_send = true;
    x.mgr->set_stun_servers({});
    x.mgr->remote_credentials(y.key, y.mgr->credentials_for(x.key)->payload());
    y.mgr->remote_credentials(x.key, x.mgr->credentials_for(y.key)->payload());
    EXPECT_TRUE(run_until([&] { return x.direct->senders.size() == 1 && y.direct->senders.size() == 1; }, 3s))
        << x.direct->senders.size() << " " << y.direct->senders.size();
    EXPECT_TRUE(x.signal->sent_of_type(signal::BodyType::Candidate, y.key).empty());
}

}  // namespace
}  // namespace sivex::engine::test
