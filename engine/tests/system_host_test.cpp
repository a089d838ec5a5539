// The real host's change notices: one route netlink socket, close-on-exec, kept open between
// waits and closed with the host; a change made after the subscription and before the first
// wait is reported; and, in a network namespace of its own, a run over the real host that
// learns of a new address only through the kernel's notice.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "fakes.hpp"
#include "sivex/engine/engine.hpp"
#include "sivex/engine/system_host.hpp"
#include "sivex/wg/fake_runner.hpp"
#include "util.hpp"

namespace sivex::engine {
namespace {

using namespace std::chrono_literals;

std::set<int> netlink_route_sockets() {
    std::set<int> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        int domain = 0, protocol = -1;
        socklen_t len = sizeof domain;
        if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_NETLINK) continue;
        len = sizeof protocol;
        if (::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) == 0 && protocol == NETLINK_ROUTE)
            out.insert(fd);
    }
    return out;
}

// Runs `body` in a child process with a network namespace of its own (lo down, nothing else);
// returns its exit code, 77 when no namespace can be made here.
int in_own_netns(const std::function<int()>& body) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Brings lo up: the kernel gives it 127.0.0.1/8 and reports the link and the address.
bool bring_loopback_up() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
    req.ifr_flags |= IFF_UP;
    ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
}

TEST(SystemHostNotices, OneCloseOnExecSocketOnTheRouteGroupsKeptAcrossCallsAndClosedWithTheHost) {
    asio::io_context io{1};
    wg::FakeRunner runner;
    const std::set<int> before = netlink_route_sockets();
    int fd = -1;
    {
        SystemHost host(runner);
        host.open_network_notices(io.get_executor());
        host.open_network_notices(io.get_executor());  // the run and then its watch
        std::set<int> opened;
        for (int s : netlink_route_sockets())
            if (!before.contains(s)) opened.insert(s);
        ASSERT_EQ(opened.size(), 1u) << "one subscription, however often it is asked for";
        fd = *opened.begin();
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "the commands the host runs must not inherit it";
        sockaddr_nl local{};
        socklen_t len = sizeof local;
        ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len), 0);
        const unsigned wanted = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
        EXPECT_EQ(local.nl_groups & wanted, wanted);
    }
    EXPECT_EQ(netlink_route_sockets(), before) << "the socket outlived its host";
}

TEST(SystemHostNotices, AChangeAfterTheSubscriptionAndBeforeTheFirstWaitIsReported) {
    const int code = in_own_netns([] {
        asio::io_context io{1};
        wg::FakeRunner runner;
        SystemHost host(runner);
        host.open_network_notices(io.get_executor());
        if (!bring_loopback_up()) return 3;
        bool reported = false;
        asio::co_spawn(io, host.network_changed(), [&](std::exception_ptr e) { reported = !e; });
        io.run_for(5s);  // a bound only: the notice is queued before the wait starts
        return reported ? 0 : 1;
    });
    if (code == 77) GTEST_SKIP() << "no network namespace here";
    EXPECT_EQ(code, 0) << "1: the change made between the subscription and the wait was lost";
}

// The whole path over the real host: the run reads a namespace whose lo is down, then lo comes
// up (a new address) while the first fetch waits and the watch's period never ends. Only the
// kernel's notice can wake the watch; the new address is a new uplink.
TEST(SystemHostNotices, ARunOverTheRealHostTakesANewAddressAsAnUplinkChange) {
    const int code = in_own_netns([]() -> int {
        asio::io_context io{1};
        wg::FakeRunner runner;
        SystemHost host(runner);
        test::RecordingSleeper sleeper, watch_sleeper;
        watch_sleeper.hold = {15s};
        auto src = std::make_unique<test::ScriptedSource>(std::deque<test::Step>{test::Step::block()});
        test::ScriptedSource* source = src.get();
        asio::cancellation_signal stop;
        source->on_exhausted = [&] { asio::post(io, [&] { stop.emit(asio::cancellation_type::terminal); }); };
        Engine engine(std::move(src), test::test_config(), std::make_shared<StatusCell>(), EngineFlags{},
                      EngineDeps{host, sleeper, watch_sleeper});
        bool changed = false;
        watch_sleeper.on_sleep = [&](std::chrono::milliseconds d) {
            if (d == 15s && !changed) changed = bring_loopback_up();
        };
        bool ended = false;
        asio::co_spawn(io, engine.run(),
                       asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr, Result<void>) { ended = true; }));
        io.run_for(10s);
        std::fprintf(stderr, "changed=%d ended=%d fetches=%d abandoned=%d uplink_tests=%zu\n", changed, ended,
                     source->calls, source->cancelled, source->uplink_tests.size());
        int result = source->cancelled == 1 && source->uplink_tests.size() == 1 ? 0 : 1;
        if (!ended || !io.stopped()) result = 4;
        if (!changed) result = 3;
        // Leaves at once: a run that did not end must not be torn down under its tasks.
        std::fflush(nullptr);
        ::_exit(result);
    });
    if (code == 77) GTEST_SKIP() << "no network namespace here";
    EXPECT_EQ(code, 0) << "1: no uplink change; 3: lo did not come up; 4: the run did not end";
}

}  // namespace
}  // namespace sivex::engine
