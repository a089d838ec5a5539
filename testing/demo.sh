#!/bin/bash
# The two-client demo: two network namespaces joined by a veth cable, each
# running `sivex up` from a static network map made with fresh keys; shows the
# WireGuard state and a ping across the overlay, then tears everything down.
# Installs nothing (tools/demo installs and builds first).
# Usage: testing/demo.sh PATH-TO-SIVEX
. "$(cd "$(dirname "$0")" && pwd)/harness.sh"
h_isolate "$@"
SIVEX=$(realpath "$1")

say() { printf '\n== %s\n' "$*"; }

say "two namespaces, one cable: 192.168.77.1 <-> 192.168.77.2"
A=$(h_netns a)
B=$(h_netns b)
h_veth "$A" 192.168.77.1/24 "$B" 192.168.77.2/24

say "fresh keys (sivex gen-key), a configuration and a static network map per client"
declare -A PRIV PUB
for side in a b; do
  keys=$("$SIVEX" gen-key)
  PRIV[$side]=$(sed -n 's/^private: //p' <<<"$keys")
  PUB[$side]=$(sed -n 's/^public: *//p' <<<"$keys")
  echo "client $side public key: ${PUB[$side]}"
  printf '{"management_url": "http://127.0.0.1:9", "private_key": "%s", "wg_iface": "sx%s0", "wg_port": 51820}' \
    "${PRIV[$side]}" "$side" >"$H_DIR/$side.json"
done
map() {  # map FILE OWN_ADDR PEER_PUB PEER_ADDR PEER_ENDPOINT
  cat >"$1" <<JSON
{
  "local_address": {"addr": "$2", "prefix": 24},
  "peers": [{"public_key": "$3", "allowed_ips": [{"addr": "$4", "prefix": 32}],
             "endpoint": "$5", "keepalive_secs": 25, "fqdn": "peer.demo.example"}]
}
JSON
}
map "$H_DIR/map-a.json" 100.64.0.1 "${PUB[b]}" 100.64.0.2 192.168.77.2:51820
map "$H_DIR/map-b.json" 100.64.0.2 "${PUB[a]}" 100.64.0.1 192.168.77.1:51820
echo "map of client a:"
cat "$H_DIR/map-a.json"

say "sivex up in each namespace"
h_bg client-a h_in "$A" "$SIVEX" --config "$H_DIR/a.json" up --network-map "$H_DIR/map-a.json"
h_bg client-b h_in "$B" "$SIVEX" --config "$H_DIR/b.json" up --network-map "$H_DIR/map-b.json"
h_wait 20 "client a applied its map" grep -q 'applied network map' "$H_DIR/client-a.log"
h_wait 20 "client b applied its map" grep -q 'applied network map' "$H_DIR/client-b.log"
cat "$H_DIR/client-a.log"

say "wg show (client a)"
h_in "$A" wg show sxa0

say "ping across the overlay: 100.64.0.1 -> 100.64.0.2"
h_wait 15 "the first handshake" h_in "$A" ping -c1 -W1 100.64.0.2
h_in "$A" ping -c 3 -i 0.3 100.64.0.2

say "wg show (client b), after the handshake"
h_in "$B" wg show sxb0

say "tearing down"
for p in "${H_PIDS[@]}"; do kill "$p" 2>/dev/null; done
h_in "$A" "$SIVEX" --config "$H_DIR/a.json" down
h_in "$B" "$SIVEX" --config "$H_DIR/b.json" down
echo "demo finished; the namespaces go away with it"
