// Reading this host's networks and default routes when it cannot be asked: out of descriptors,
// each reading is an error, never an empty value that would read as a host without them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "sivex/wg/local_networks.hpp"

namespace sivex::wg {
namespace {

// Runs `body` with no descriptor left to open: the soft limit at the lowest free one.
template <class F>
void without_descriptors(F body) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    body();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

TEST(LocalNetworks, OutOfDescriptorsEachReadingIsAnError) {
    ASSERT_TRUE(local_ipv4_networks("wt-none")) << "this host can be read at all";
    ASSERT_TRUE(default_routes_v4());
    Result<LocalNetworks> networks = LocalNetworks{};
    Result<std::string> routes = std::string();
    without_descriptors([&] {
        networks = local_ipv4_networks("wt-none");
        routes = default_routes_v4();
    });
    ASSERT_FALSE(networks);
    EXPECT_EQ(networks.error().chain_text(), "reading the interface addresses: " + os_error_text(EMFILE));
    ASSERT_FALSE(routes);
    EXPECT_EQ(routes.error().chain_text(), "reading /proc/net/route: " + os_error_text(EMFILE));
}

}  // namespace
}  // namespace sivex::wg
