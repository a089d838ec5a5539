#!/bin/bash
# Two clients that can also reach each other directly: the first ping crosses the relay (the
# direct path is blocked until then, else ICE may win before the first ping), then
# ICE upgrades both sides to a direct path and the relay carries no more of their traffic. A
# firewall DROP between them brings both back onto the relay and the ping keeps working.
# With "no-ice" as the last argument both run --no-ice: no candidates, and traffic stays relayed.
# Usage: ice_direct.sh HARNESS SIVEX FAKE_MGMT FAKE_SIGNAL FAKE_RELAY [no-ice]
. "$1"
h_isolate "$@"
MODE=${6:-ice}
. "$(dirname "$0")/lib.sh"
s_begin "$@"

s_topology
# The services' namespace routes between the clients, so a direct path exists.
h_in "$S" sysctl -qw net.ipv4.ip_forward=1
"$H_IP" -n "$A" route add 10.201.2.0/24 via 10.201.1.1
"$H_IP" -n "$B" route add 10.201.1.0/24 via 10.201.2.1
h_in "$A" ping -c1 -W1 10.201.2.2 >/dev/null 2>&1 || h_fail "A cannot reach B outside the overlay"
# The direct path between the clients, blocked (-I) or opened again (-D) in the services' namespace.
direct_path() {
  local action=$1 d
  for d in "10.201.1.0/24 10.201.2.0/24" "10.201.2.0/24 10.201.1.0/24"; do
    set -- $d
    h_in "$S" iptables "$action" FORWARD -s "$1" -d "$2" -j DROP || h_fail "iptables $action"
  done
}
[ "$MODE" = no-ice ] || direct_path -I
s_pki
s_clients
s_relay_up
s_signal_up
s_mgmt_up SK-ice-e2e
OPTS=()
[ "$MODE" = no-ice ] && OPTS=(--no-ice)
s_up a SK-ice-e2e "${OPTS[@]}"
s_up b SK-ice-e2e "${OPTS[@]}"

h_wait 30 "A has B as its peer" sh -c "$H_IP netns exec $A wg show $IA peers | grep -qxF '$PB'"
IPB=$(h_in "$A" wg show "$IA" allowed-ips | awk '{ sub("/32", "", $2); print $2 }')
relayed() { grep -c '"event": "transport"' "$H_DIR/relay.jsonl" || true; }
h_wait 40 "ping A -> B across the overlay" h_in "$A" ping -c1 -W1 "$IPB"
FIRST_PING=$(date +%s)
[ "$(relayed)" -gt 0 ] || h_fail "the first ping did not cross the relay"

if [ "$MODE" = no-ice ]; then
  BEFORE=$(relayed)
  h_in "$A" ping -c 50 -i 0.1 -W1 -q "$IPB" >/dev/null || h_fail "the 50-packet ping lost packets"
  AFTER=$(relayed)
  [ $((AFTER - BEFORE)) -ge 100 ] || h_fail "only $((AFTER - BEFORE)) relayed datagrams for 50 pings"
  s_journal_ok "not any(e.get('body') and e['body'].get('type') == 'candidate' for e in j)" ||
    h_fail "a candidate was signalled with --no-ice"
  for side in a b; do
    grep -qF "ice: " "$H_DIR/up-$side.log" && h_fail "$side started ICE with --no-ice"
  done
  echo "passed"
  exit 0
fi

grep -qF "ice: direct path up" "$H_DIR/up-a.log" "$H_DIR/up-b.log" && h_fail "a direct path came up while blocked"
direct_path -D
for side in a b; do
  h_wait 15 "$side: direct path up" grep -qF "ice: direct path up (upgraded from relay)" "$H_DIR/up-$side.log"
done
echo "direct on both sides $(( $(date +%s) - FIRST_PING )) s after the first ping"
s_journal_ok "{e['from'] for e in j if e.get('body') and e['body'].get('type') == 'candidate'} == {'$PA', '$PB'}" ||
  h_fail "candidates did not go both ways"
# Datagrams already queued on the relay path may still land; then it goes quiet.
sleep 1
BEFORE=$(relayed)
h_in "$A" ping -c 50 -i 0.1 -W1 -q "$IPB" >/dev/null || h_fail "the 50-packet direct ping lost packets"
h_expect_eq "relayed datagrams during the direct ping" "$(relayed)" "$BEFORE"

# The direct path dies: consent runs out on both sides, the peers fall back onto the relay.
direct_path -I
DROP_AT=$(date +%s)
for side in a b; do
  h_wait $((35 - ($(date +%s) - DROP_AT))) "$side: direct path lost" \
    grep -qF "ice: direct path lost, back on the relay" "$H_DIR/up-$side.log"
done
echo "back on the relay $(( $(date +%s) - DROP_AT )) s after the DROP"
BEFORE=$(relayed)
h_wait 20 "ping over the relay after the DROP" h_in "$A" ping -c1 -W1 "$IPB"
[ "$(relayed)" -gt "$BEFORE" ] || h_fail "the ping after the DROP did not cross the relay"
echo "passed"
