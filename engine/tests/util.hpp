// Small builders shared by the engine tests.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "sivex/core/config.hpp"
#include "sivex/core/ipnet.hpp"
#include "sivex/core/keys.hpp"
#include "sivex/wg/run_sync.hpp"
#include "sivex/engine/network_map.hpp"

namespace sivex::engine::test {

// Parses a network in text form and throws std::invalid_argument carrying the parse error, so a
// malformed literal fails the test at once instead of yielding an empty value.
inline IpNet net(std::string_view text) {
    auto parsed = parse_ipnet(text);
    if (!parsed) throw std::invalid_argument(parsed.error());
    return *parsed;
}

// Every byte of the key is `n`, so equal `n` give equal keys and different `n` give different
// keys; key_n(3) is thirty-two bytes of 3.
inline WgKey key_n(std::uint8_t n) {
    WgKey k;
    k.bytes.fill(n);
    return k;
}

// Random bytes, for names that must not collide between test processes.
inline WgKey random_name_key() {
    WgKey k;
    random_bytes(k.bytes.data(), k.bytes.size());
    return k;
}

// The keepalive is fixed at 25 seconds and the fqdn is empty unless given.
inline Peer peer(WgKey key, std::vector<IpNet> allowed, std::string fqdn = {}) {
    Peer p;
    p.public_key = key;
    p.allowed_ips = std::move(allowed);
    p.keepalive_secs = 25;
    p.fqdn = std::move(fqdn);
    return p;
}

// The private key is always key_n(7), so own_public_key() of any such config yields the same
// public key.
inline Config test_config(std::uint16_t port = 51820) {
    Config c;
    c.management_url = "http://127.0.0.1:9";
    c.private_key = key_n(7);
    c.wg_iface = "wtest0";
    c.wg_port = port;
    return c;
}

// Derives the public half from the config's private key through keypair_from_private.
inline WgKey own_public_key(const Config& c) { return keypair_from_private(c.private_key).public_key; }

using sivex::wg::run_sync;

}  // namespace sivex::engine::test
