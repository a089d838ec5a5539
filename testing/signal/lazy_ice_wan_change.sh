#!/bin/bash
# Lazy clients on a direct path through a WAN change with Offers in flight. Two clients in lazy
# mode with ICE on (coturn as their STUN server) and a ping flowing between them reach a direct
# path; then client A's address changes as a router's does when its WAN is renumbered: the new
# address comes, and a moment later the old one goes and the default route is set again. The
# signal service is slow meanwhile (each Send takes 3 s), so the Offer that A's first restart of
# its agents sends is still on its way when they restart again. The pair must be back on a direct
# path, B's ending at A's new address, within 10 s of the change (it takes about 7 s, most of it
# the 5 s test that finds the signal connection over the old address dead).
# Prints that time and, for comparison, the time the fresh pair needed from its first ping (and
# from the clients' start); the bound asserted is generous, the printed times are the measurement.
# Usage: lazy_ice_wan_change.sh HARNESS SIVEX FAKE_MGMT FAKE_SIGNAL FAKE_RELAY
. "$1"
h_isolate "$@"
. "$(dirname "$0")/lib.sh"
s_begin "$@"
BOUND=10
# Longer than the bound, so that a late recovery is still measured.
WATCH=60
SLOW=3
OLD=10.201.1.2
NEW=10.201.1.3

s_topology
# A reaches everything through a default route, as a router does through its WAN; the services'
# namespace routes between the clients, so a direct path exists.
"$H_IP" -n "$A" route del "$SVC/32" via 10.201.1.1
"$H_IP" -n "$A" route add default via 10.201.1.1
# The old address goes without taking the new one (a secondary in the same network) along.
h_in "$A" sysctl -qw net.ipv4.conf.ua.promote_secondaries=1
"$H_IP" -n "$B" route add 10.201.1.0/24 via 10.201.2.1
h_in "$S" sysctl -qw net.ipv4.ip_forward=1
s_pki
s_clients
s_relay_up
s_signal_up
s_stun_up
s_mgmt_up SK-lazy-wan-e2e "stun:$SVC:3478"
START=$(s_now_ms)
s_up a SK-lazy-wan-e2e --lazy
s_up b SK-lazy-wan-e2e --lazy

h_wait 30 "A has B as its peer" sh -c "$H_IP netns exec $A wg show $IA peers | grep -qxF '$PB'"
h_wait 30 "B has A as its peer" sh -c "$H_IP netns exec $B wg show $IB peers | grep -qxF '$PA'"
IPB=$(h_in "$A" wg show "$IA" allowed-ips | awk '{ sub("/32", "", $2); print $2 }')
# Traffic from here to the end keeps the lazy peers active; a ping that cannot start yet (no
# route to the overlay address) is tried again.
TRAFFIC=$(s_now_ms)
h_bg ping h_in "$A" sh -c "while :; do ping -i 0.2 -W1 '$IPB'; sleep 0.2; done"

# direct_since SIDE LINE [REMOTE]: SIDE logged a direct path after line LINE of its log (to an
# address starting with REMOTE, when given).
direct_since() {
  tail -n +"$(($2 + 1))" "$H_DIR/up-$1.log" | grep -F "ice: direct path up" | grep -qF "remote=${3:-}"
}
lines() { wc -l <"$H_DIR/up-$1.log"; }
# await_direct SINCE_MS A_LINE B_LINE [B_REMOTE]: waits, at most $WATCH s after SINCE_MS, until
# both sides logged a direct path after the given lines; prints the milliseconds since SINCE_MS,
# nothing when it did not come.
await_direct() {
  while [ $(($(s_now_ms) - $1)) -lt $((WATCH * 1000)) ]; do
    if direct_since a "$2" && direct_since b "$3" "${4:-}"; then
      echo $(($(s_now_ms) - $1))
      return
    fi
    sleep 0.1
  done
}
# uplinks: how many uplink changes A logged; uplinks_over N: more than N.
uplinks() { grep -c "uplink changed — reconnecting relay" "$H_DIR/up-a.log"; }
uplinks_over() { [ "$(uplinks)" -gt "$1" ]; }
seen() { if [ -n "$1" ]; then s_secs "$1"; else printf 'not within %d s' "$WATCH"; fi; }
relayed() { grep -c '"event": "transport"' "$H_DIR/relay.jsonl" || true; }

# A fresh pair: from the first ping, once each side has the other in its map (the first map of
# the side that registered first has no peer, and the next comes after the engine's pause).
FRESH=$(await_direct "$TRAFFIC" 0 0)
[ -n "$FRESH" ] || h_fail "the fresh pair found no direct path"
echo "fresh pair: direct on both sides $(s_secs "$FRESH") after the first ping," \
  "$(s_secs $((TRAFFIC + FRESH - START))) after the clients started"

# The change. A's first uplink change restarts its agents and offers B the new credentials; the
# slow signal service keeps that Offer on its way past the second change.
A_LINE=$(lines a)
B_LINE=$(lines b)
UPLINKS=$(uplinks)
s_signal_control "{\"send_delay\": $SLOW}" >/dev/null || h_fail "cannot slow the signal service"
T0=$(s_now_ms)
"$H_IP" -n "$A" addr add "$NEW/24" dev ua
h_wait 10 "A saw its new address" uplinks_over "$UPLINKS"
sleep 0.5
"$H_IP" -n "$A" addr del "$OLD/24" dev ua
"$H_IP" -n "$A" route replace default via 10.201.1.1 || h_fail "A's default route after the change"
# Only the Sends made around the change are slow.
s_signal_control '{"send_delay": 0}' >/dev/null || h_fail "cannot speed the signal service up again"

AFTER=$(await_direct "$T0" "$A_LINE" "$B_LINE" "$NEW:")
echo "after the address change: direct on both sides $(seen "$AFTER") after it began" \
  "(the fresh pair: $(s_secs "$FRESH") after its first ping)"
[ -n "$AFTER" ] && [ "$AFTER" -le $((BOUND * 1000)) ] || h_fail "no direct path within ${BOUND} s of the change"
uplinks_over $((UPLINKS + 1)) || h_fail "A did not see both steps of the change as uplink changes"

# The direct path carries the ping: the relay stays quiet (datagrams already queued on the relay
# path may still land first).
sleep 1
BEFORE=$(relayed)
h_in "$A" ping -c 20 -i 0.1 -W1 -q "$IPB" >/dev/null || h_fail "the ping after the change lost packets"
h_expect_eq "relayed datagrams during the ping after the change" "$(relayed)" "$BEFORE"
echo "passed"
