// Agents on 127.0.0.1 for the tests that need two of them to find each other.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "sivex/ice/agent.hpp"

namespace sivex::ice {

// An agent with host candidates on loopback only; `local`/`remote` are the ufrags, each
// password being the ufrag with a fixed tail.
inline std::shared_ptr<Agent> start_loopback_agent(boost::asio::io_context& io, bool controlling,
                                                   const std::string& local, const std::string& remote,
                                                   const Timings& timings) {
    AgentConfig c{.credentials = {local, local + "0123456789abcdef", remote, remote + "0123456789abcdef"},
                  .controlling = controlling, .stun_servers = {}, .overlay = {}, .timings = timings,
                  .loopback_allowed = true};
    boost::system::error_code ec;
    auto agent = Agent::start_with_hosts(io.get_executor(), c, {boost::asio::ip::make_address("127.0.0.1")}, ec);
    EXPECT_FALSE(ec) << ec.message();
    return agent;
}

// Hands each agent's queued host candidates to the other.
inline void exchange_candidates(Agent& a, Agent& b) {
    while (auto e = a.events().try_pop()) b.add_remote(std::get<LocalCandidate>(*e).candidate);
    while (auto e = b.events().try_pop()) a.add_remote(std::get<LocalCandidate>(*e).candidate);
}

}  // namespace sivex::ice
