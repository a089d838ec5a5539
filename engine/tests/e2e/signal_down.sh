#!/bin/bash
# Apply never waits on signal: with the signal service's address swallowing every packet (a
# connect would wait out its whole timeout, 20 s), the first apply still installs the client route
# and the advertised route's firewall rules within 15 s of the start: well inside that timeout, and
# far enough from a start on an idle machine that a busy one passes too.
# Usage: signal_down.sh HARNESS SIVEX
. "$1"
h_isolate "$@"
SIVEX=$2
h_etc_overlay

A=$(h_netns a)
IA=wa$H_ID
h_client a "$IA" 51820
OWN=$(cat "$H_DIR/a.pub")
PEER=$("$SIVEX" gen-key | sed -n 's/^public: *//p')
# Packets to 10.9.9.0/24 go to a namespace that does not forward them and never answers.
V=$(h_netns void)
h_veth "$A" 10.9.8.1/24 "$V" 10.9.8.2/24
"$H_IP" -n "$A" route add 10.9.9.0/24 via 10.9.8.2
h_in "$V" sysctl -qw net.ipv4.ip_forward=0

MAP=$H_DIR/map-a
printf '{"local_address": {"addr": "100.64.0.1", "prefix": 16},
  "peers": [{"public_key": "%s", "allowed_ips": [{"addr": "100.64.0.2", "prefix": 32}]}],
  "routes": [{"network": {"addr": "198.51.100.0", "prefix": 24}, "peer": "%s"},
             {"network": {"addr": "10.77.0.0", "prefix": 24}, "peer": "%s"}],
  "relay": {"relay_url": "rels://10.9.9.9:8443", "token_payload": "token-payload", "token_signature": "",
            "signal_url": "http://10.9.9.9:10000"}}\n' "$PEER" "$PEER" "$OWN" >"$MAP"

in_place() {
  h_in "$A" ip -o route show dev "$IA" | grep -q '^198\.51\.100\.0/24 ' &&
    h_in "$A" iptables -S FORWARD | grep -- " -i $IA " | grep -q -- "-d 10.77.0.0/24 "
}
START=$(date +%s%N)
h_bg up-a h_in "$A" "$SIVEX" --config "$H_DIR/a.json" up --network-map "$MAP"
h_wait 15 "the route and the firewall with signal unreachable" in_place
echo "route and firewall in place after $((($(date +%s%N) - START) / 1000000)) ms"
grep -q "INFO sivex_engine: relay: data-path manager started relay=rels://10.9.9.9:8443$" "$H_DIR/up-a.log" ||
  h_fail "no relay manager"
grep -q "applied network map peers=1$" "$H_DIR/up-a.log" || h_fail "no applied map"
echo "passed"
