// The peer proxies against plain UDP sockets playing WireGuard: uplink to the relay queue or a
// direct path, downlink to WireGuard's port, lazy activation, and refusal of foreign senders.
#include "sivex/relay/proxy.hpp"

#include <filesystem>

#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace sivex::relay {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// The same peer key text as in the message tests.
constexpr std::string_view kPeer = "YWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXoxMjM0NTY=";

// Records the size of each datagram handed to the direct path. When alive is false, send reports
// failure, so the registry falls back to the relay.
struct RecordingDirect : DirectSender {
    bool alive = true;
    std::vector<std::size_t> sent;
    bool send(std::span<const std::uint8_t> d) override {
        if (!alive) return false;
        sent.push_back(d.size());
        return true;
    }
};

class ProxyTest : public ::testing::Test {
protected:
    // The wg socket plays WireGuard on an ephemeral loopback port, and the registry is given that
    // port as where downlink traffic goes.
    ProxyTest() : wg(io, udp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        registry = ProxyRegistry::create(io.get_executor(), wg.local_endpoint().port());
    }
    // Stops the registry, then runs the loop briefly so its pending handlers finish while io still
    // exists.
    ~ProxyTest() override {
        registry->stop();
        io.run_for(std::chrono::milliseconds(10));
    }
    // Creates the proxy for kPeer or returns the existing one. Because send_from calls it, the
    // proxy exists before any datagram is sent.
    udp::endpoint proxy_endpoint() {
        auto ep = registry->ensure_peer_proxy(std::string(kPeer));
        EXPECT_TRUE(ep) << ep.error().chain_text();
        return *ep;
    }
    // After the send, the loop runs so the proxy reads and forwards the datagram before the test
    // checks.
    void send_from(udp::socket& s, std::size_t n, std::uint8_t fill = 0x5A) {
        std::vector<std::uint8_t> d(n, fill);
        s.send_to(asio::buffer(d), proxy_endpoint());
        run(std::chrono::milliseconds(20));
    }
    // Runs for `d`, then lets whatever is ready finish (loopback datagrams are in the socket
    // when send_to returns): a stalled process may get no CPU during `d`.
    void run(std::chrono::milliseconds d) {
        // run_for can leave the context stopped once it runs out of work. The restart lets
        // poll_one run any handlers that are still ready.
        io.run_for(d);
        if (io.stopped()) io.restart();
        for (int i = 0; i < 100000 && io.poll_one() > 0; ++i) {
        }
    }
    // Empties the queue and returns the payload sizes in queue order.
    std::vector<std::size_t> queued(FrameQueue& q) {
        std::vector<std::size_t> sizes;
        while (auto f = q.front()) {
            sizes.push_back(f->payload.size());
            q.pop();
        }
        return sizes;
    }

    asio::io_context io;
    udp::socket wg;
    std::shared_ptr<ProxyRegistry> registry;
};

// Asking twice gives one loopback endpoint, and the proxy's relay id is the hash of the key text.
TEST_F(ProxyTest, OneProxyPerPeer) {
    auto a = proxy_endpoint();
    auto b = proxy_endpoint();
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.address(), asio::ip::address_v4::loopback());
    EXPECT_EQ(registry->proxied_peers(), std::vector<std::string>{std::string(kPeer)});
    auto proxy = registry->find(kPeer);
    ASSERT_TRUE(proxy);
    EXPECT_EQ(proxy->relay_id(), hash_peer_id(kPeer));
}

// Counts the entries under /proc/self/fd, so this is Linux only.
std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n - 1;  // the listing's own descriptor
}

// Removal closes the socket at once, as the descriptor count shows. The proxy object itself lives
// until the loop lets its uplink end, and a second removal returns false.
TEST_F(ProxyTest, ARemovedProxyClosesItsSocketAndAReturningPeerGetsANewOne) {
    const std::size_t before = open_descriptors();
    const auto first = proxy_endpoint();
    std::weak_ptr<PeerProxy> proxy = registry->find(kPeer);
    ASSERT_EQ(open_descriptors(), before + 1);
    EXPECT_TRUE(registry->remove_peer_proxy(kPeer));
    EXPECT_EQ(open_descriptors(), before) << "the socket is closed at once";
    EXPECT_TRUE(registry->proxied_peers().empty());
    run(std::chrono::milliseconds(10));
    EXPECT_TRUE(proxy.expired()) << "its uplink has ended";
    EXPECT_FALSE(registry->remove_peer_proxy(kPeer));
    EXPECT_NE(proxy_endpoint(), first);
}

TEST_F(ProxyTest, ProxiesLeaveTheLastDescriptorsToTheRestOfTheClient) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Sets the limit to the descriptors open now, plus the reserve, plus 3. Since each proxy takes
    // one descriptor, about three proxies fit before the registry refuses in order to keep the
    // reserve.
    const auto free_target = static_cast<rlim_t>(open_descriptors() + ProxyRegistry::kDescriptorReserve + 3);
    rlimit tight{free_target, saved.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    int made = 0;
    std::string error;
    for (int i = 0; i < 20 && error.empty(); ++i) {
        auto ep = registry->ensure_peer_proxy("peer-" + std::to_string(i));
        if (ep) ++made;
        else error = ep.error().chain_text();
    }
    // Measured before the old limit is restored, because open_descriptors itself needs a free
    // descriptor.
    const std::size_t left = tight.rlim_cur - open_descriptors();
    ::setrlimit(RLIMIT_NOFILE, &saved);
    // A closed low descriptor elsewhere in the process may let one more through.
    EXPECT_GE(made, 3);
    EXPECT_LE(made, 5);
    // The error must begin with this text; rfind at position 0 tests it as a prefix.
    EXPECT_EQ(error.rfind("bind loopback proxy socket: Too many open files", 0), 0u) << error;
    EXPECT_GE(left, static_cast<std::size_t>(ProxyRegistry::kDescriptorReserve - 2)) << "the reserve is left";
    EXPECT_EQ(registry->proxied_peers().size(), static_cast<std::size_t>(made));
}

// Downlink traffic reaches WireGuard's port from the proxy's endpoint, so WireGuard sees the peer
// at the proxy even though WireGuard sent nothing first.
TEST_F(ProxyTest, RelayTrafficReachesWireGuardsPortBeforeItSentAnything) {
    auto from_proxy = proxy_endpoint();
    std::vector<std::uint8_t> payload{1, 2, 3};
    registry->deliver_relay_downlink(RelayInbound{hash_peer_id(kPeer), payload});
    std::array<std::uint8_t, 16> buf;
    udp::endpoint src;
    std::size_t n = wg.receive_from(asio::buffer(buf), src);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(src, from_proxy);
    // Unknown sources are dropped.
    registry->deliver_relay_downlink(RelayInbound{hash_peer_id("other"), payload});
    wg.non_blocking(true);
    boost::system::error_code ec;
    wg.receive_from(asio::buffer(buf), src, 0, ec);
    // would_block shows nothing arrived for the unknown id.
    EXPECT_EQ(ec, asio::error::would_block);
}

// With no relay queue set, uplink datagrams are dropped. Once it is set, 1500- and 1600-byte
// datagrams both become 1538-byte messages, so bytes past 1500 are cut, and an empty datagram
// becomes the 38-byte header alone.
TEST_F(ProxyTest, UplinkBuildsTransportMessagesAndCutsLongDatagrams) {
    auto q = std::make_shared<FrameQueue>(io.get_executor());
    send_from(wg, 100);  // no relay connection: dropped
    EXPECT_TRUE(q->empty());
    registry->set_relay_tx(q);
    send_from(wg, 1500);
    send_from(wg, 1600);
    send_from(wg, 0);
    auto f = q->front();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->opcode, opcode::kBinary);
    auto header = transport_header(hash_peer_id(kPeer));
    EXPECT_TRUE(std::equal(header.begin(), header.end(), f->payload.begin()));
    // Byte 38 is the first datagram byte after the header.
    EXPECT_EQ(f->payload[38], 0x5A);
    EXPECT_EQ(queued(*q), (std::vector<std::size_t>{1538, 1538, 38}));
    registry->clear_relay_tx();
    send_from(wg, 10);
    EXPECT_TRUE(q->empty());
}

// While the direct sender accepts, nothing is queued for the relay. Once it returns false, the
// same datagram goes to the relay as 300 + 38 = 338 bytes.
TEST_F(ProxyTest, DirectPathFirstRelayWhenItHasGone) {
    auto q = std::make_shared<FrameQueue>(io.get_executor());
    registry->set_relay_tx(q);
    proxy_endpoint();
    auto direct = std::make_shared<RecordingDirect>();
    registry->set_direct_tx(kPeer, direct);
    EXPECT_TRUE(registry->has_direct_path(kPeer));
    send_from(wg, 200);
    EXPECT_EQ(direct->sent, std::vector<std::size_t>{200});
    EXPECT_TRUE(q->empty());
    direct->alive = false;  // the pump has gone but the slot is still set
    send_from(wg, 300);
    EXPECT_EQ(queued(*q), std::vector<std::size_t>{338});
    registry->clear_direct_tx(kPeer);
    EXPECT_FALSE(registry->has_direct_path(kPeer));
    EXPECT_FALSE(registry->has_direct_path("unknown"));
}

// In lazy mode the sink hears of a peer once, however many datagrams follow. reset_active re-arms
// it, so the next datagram reports the peer again.
TEST_F(ProxyTest, LazyRunReportsAPeerOncePerActivation) {
    registry->set_lazy(true);
    std::vector<std::string> reported;
    registry->set_activity_sink([&](const std::string& k) { reported.push_back(k); });
    for (int i = 0; i < 5; ++i) send_from(wg, 50);
    EXPECT_EQ(reported.size(), 1u);
    auto proxy = registry->find(kPeer);
    EXPECT_TRUE(proxy->active.load());
    // last_activity is in whole seconds, so a two-second margin is allowed.
    EXPECT_NEAR(proxy->last_activity.load(), static_cast<std::uint32_t>(std::time(nullptr)), 2);
    registry->reset_active(kPeer);
    send_from(wg, 50);
    EXPECT_EQ(reported, (std::vector<std::string>(2, std::string(kPeer))));
}

// A datagram from any local port other than WireGuard's is counted as foreign. It is not queued
// for the relay and does not report activity.
TEST_F(ProxyTest, DatagramsFromAnotherLocalPortAreDropped) {
    auto q = std::make_shared<FrameQueue>(io.get_executor());
    registry->set_relay_tx(q);
    registry->set_lazy(true);
    int reported = 0;
    registry->set_activity_sink([&](const std::string&) { ++reported; });
    udp::socket intruder(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    send_from(intruder, 64);
    EXPECT_TRUE(q->empty());
    EXPECT_EQ(reported, 0);
    auto proxy = registry->find(kPeer);
    EXPECT_EQ(proxy->foreign_dropped(), 1u);
    // Where WireGuard's traffic goes has not moved.
    EXPECT_EQ(proxy->wg_endpoint(), wg.local_endpoint());
    registry->deliver_to_wireguard(kPeer, std::vector<std::uint8_t>{9});
    std::array<std::uint8_t, 4> buf;
    EXPECT_EQ(wg.receive(asio::buffer(buf)), 1u);
}

}  // namespace
}  // namespace sivex::relay
