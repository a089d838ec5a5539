#!/bin/bash
# A router whose WAN changes under a running `up`: two clients ping each other over the relay;
# then client A's uplink changes and the ping must come back well before the relay's silence
# limit (45 s) would have ended A's dead connection. Mode "address": A's uplink address is
# replaced and its default route fixed, three times. Mode "route-loss": A's default route is gone
# for 60 s, then comes back. Prints the time from the change (or the route's return) until a
# ping works again; the bound asserted is generous, the printed times are the measurement.
# Usage: wan_change.sh HARNESS SIVEX FAKE_MGMT FAKE_SIGNAL FAKE_RELAY address|route-loss
. "$1"
h_isolate "$@"
. "$(dirname "$0")/lib.sh"
s_begin "$@"
MODE=$6
BOUND=20

s_topology
# A reaches the services through a default route, as a router reaches them through its WAN.
"$H_IP" -n "$A" route del "$SVC/32" via 10.201.1.1
"$H_IP" -n "$A" route add default via 10.201.1.1
s_pki
s_clients
s_relay_up
s_signal_up
s_mgmt_up SK-wan-e2e
s_up a SK-wan-e2e
s_up b SK-wan-e2e

h_wait 30 "A has B as its peer" sh -c "$H_IP netns exec $A wg show $IA peers | grep -qxF '$PB'"
IPB=$(h_in "$A" wg show "$IA" allowed-ips | awk '{ sub("/32", "", $2); print $2 }')
h_wait 40 "ping A -> B over the relay" h_in "$A" ping -c1 -W1 "$IPB"

now_ms() { date +%s%3N; }
# await_ping WHAT: polls a one-second ping until it answers, at most $BOUND s after $T0; prints
# the time since $T0.
await_ping() {
  local took
  while :; do
    h_in "$A" ping -c1 -W1 "$IPB" >/dev/null 2>&1 && break
    [ $(( $(now_ms) - T0 )) -lt $((BOUND * 1000)) ] || h_fail "$1: no ping within ${BOUND}s"
    sleep 0.1
  done
  took=$(( $(now_ms) - T0 ))
  printf '%s: ping works again after %d.%03d s\n' "$1" $((took / 1000)) $((took % 1000))
}

case "$MODE" in
  address)
    OLD=10.201.1.2
    for n in 3 4 5; do
      NEW=10.201.1.$n
      sleep 3
      T0=$(now_ms)
      "$H_IP" -n "$A" addr del "$OLD/24" dev ua
      "$H_IP" -n "$A" addr add "$NEW/24" dev ua
      "$H_IP" -n "$A" route replace default via 10.201.1.1
      await_ping "address $OLD -> $NEW"
      OLD=$NEW
    done
    grep -q 'relay: uplink changed; reconnecting' "$H_DIR/up-a.log" || h_fail "A's relay did not reconnect at once"
    ;;
  route-loss)
    "$H_IP" -n "$A" route del default
    sleep 60
    T0=$(now_ms)
    "$H_IP" -n "$A" route add default via 10.201.1.1
    await_ping "default route back after 60 s"
    ;;
  *) h_fail "unknown mode $MODE" ;;
esac
grep -q 'uplink changed — reconnecting relay, testing streams' "$H_DIR/up-a.log" || h_fail "A did not log the uplink change"
echo "passed"
