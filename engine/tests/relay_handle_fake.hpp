// The relay manager as apply sees it (a RelayHandle that records what it was told and fails
// the proxies of chosen peers), and a starter that hands it out after scripted failures.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sivex/engine/relay_mgr.hpp"

namespace sivex::engine::test {

// The manager as apply sees it: records settings, known peers and endpoint calls.
class FakeRelay final : public RelayHandle {
public:
    void update_relay_settings(const RelayInfo& relay) override { settings.push_back(relay); }
    void set_known_peers(const std::vector<std::string>& keys) override { known = keys; }
    asio::awaitable<Result<SocketAddr>> peer_endpoint(std::string peer) override {
        asked.push_back(peer);
        if (failing.contains(peer)) co_return fail(Error("bind loopback proxy socket", Error("Too many open files (os error 24)")));
        co_return SocketAddr{*parse_ip("127.0.0.1"), static_cast<std::uint16_t>(40000 + asked.size())};
    }
    bool peer_has_direct_path(std::string_view peer) const override { return peer == direct; }
    void set_direct_listener(std::function<void(const std::string&, bool)> l) override { listener = std::move(l); }
    void on_uplink_changed(std::chrono::milliseconds deadline) override { uplink_changes.push_back(deadline); }
    std::vector<std::chrono::milliseconds> uplink_changes;

    std::function<void(const std::string&, bool)> listener;
    std::vector<RelayInfo> settings;
    std::vector<std::string> known, asked;
    std::set<std::string> failing;
    std::string direct;
};

struct Starts {
    std::vector<RelayStart> calls;
    int failures_left = 0;
    std::shared_ptr<FakeRelay> relay = std::make_shared<FakeRelay>();
};

inline asio::awaitable<Result<std::shared_ptr<RelayHandle>>> start_fake(Starts* starts, RelayStart start) {
    starts->calls.push_back(start);
    if (starts->failures_left > 0) {
        --starts->failures_left;
        co_return fail(Error("signal connect https://signal.example:1", Error("connecting to signal", Error("refused"))));
    }
    co_return std::shared_ptr<RelayHandle>(starts->relay);
}

}  // namespace sivex::engine::test
