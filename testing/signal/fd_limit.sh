#!/bin/bash
# Out of descriptors, a client is not stuck. With soft and hard descriptor limits of 512, the
# relay and signal services up, a client is given 1,000 peers: the peers whose proxy cannot be
# made are left out with one line per apply, the rest are applied and counted, and the map is
# tried again on the back-off. Then its map shrinks to one peer, which it applies within 60 s
# without a restart, giving back what the others held.
# Prints the descriptors and resident memory before and after the shrink.
# Usage: fd_limit.sh HARNESS SIVEX FAKE_MGMT FAKE_SIGNAL FAKE_RELAY
. "$1"
h_isolate "$@"
. "$(dirname "$0")/lib.sh"
s_begin "$@"

s_topology
s_pki
s_clients
s_relay_up
s_signal_up

MAP=$H_DIR/map-a
# map PEERS: PEERS peers with keys of random bytes and overlay addresses from 100.64.1.0 on.
map() {
  /usr/bin/python3 -c "
import base64, json, os, sys
n = int(sys.argv[1])
peers = [{'public_key': '$PB', 'allowed_ips': [{'addr': '100.64.0.2', 'prefix': 32}]}]
peers += [{'public_key': base64.b64encode(os.urandom(32)).decode(),
           'allowed_ips': [{'addr': '100.64.%d.%d' % (1 + i // 250, 1 + i % 250), 'prefix': 32}]}
          for i in range(n - 1)]
json.dump({'local_address': {'addr': '100.64.0.1', 'prefix': 16}, 'peers': peers,
           'relay': {'relay_url': 'rels://$SVC:8443', 'token_payload': 'token-payload', 'token_signature': '',
                     'signal_url': 'http://$SVC:10000'}}, open('$MAP.tmp', 'w'))" "$1" || h_fail "map of $1"
  mv "$MAP.tmp" "$MAP"
}
held() { echo "descriptors=$(ls "/proc/$PID/fd" | wc -l) $(awk '/^VmRSS/ { print "rss_kib=" $2 }' "/proc/$PID/status")"; }

map 1000
LOG=$H_DIR/up-a.log
h_bg up-a h_in "$A" prlimit --nofile=512:512 env SIVEX_RELAY_CA_FOR_TEST="$H_DIR/ca.pem" \
  "$SIVEX" --config "$H_DIR/a.json" up --network-map "$MAP"
h_wait 60 "the 1,000-peer map applied in part" grep -q "retrying peers=[0-9]* retry_in=1s$" "$LOG"
PID=$(pgrep -x sivex) || h_fail "no sivex process"
grep -q "WARN sivex_engine: relay: endpoint failed peers=[0-9]* peer=.* error=bind loopback proxy socket: Too many open files" \
  "$LOG" || h_fail "no line for the peers left out"
# Counted up to the last apply that has ended: the retry may have begun since (its endpoint line
# written, its own apply line not yet), as it does when the check runs a second late.
ENDED=$(awk '/applied network map peers=[0-9]+$|failed to apply network map/ { n = NR } END { print n + 0 }' "$LOG")
BIG=$(head -n "$ENDED" "$LOG" | grep -cE "applied network map peers=[0-9]+$|failed to apply network map")
LINES=$(head -n "$ENDED" "$LOG" | grep -c "relay: endpoint failed")
[ "$LINES" -le "$BIG" ] || h_fail "$LINES endpoint lines for $BIG applies"
APPLIED=$(grep -o "applied network map peers=[0-9]*$" "$LOG" | tail -n 1 | cut -d= -f2)
WG_PEERS=$(h_in "$A" wg show "$IA" peers | wc -l)
[ "$WG_PEERS" -gt 100 ] || h_fail "only $WG_PEERS peers reached WireGuard"
[ "$APPLIED" -lt 1000 ] || h_fail "$APPLIED peers counted as applied, $WG_PEERS in WireGuard"
echo "1,000 peers ($APPLIED applied, $WG_PEERS in WireGuard): $(held)"

map 1
SHRUNK=$SECONDS
h_wait 60 "the 1-peer map applied" grep -q "applied network map peers=1$" "$LOG"
echo "1 peer after $((SECONDS - SHRUNK)) s: $(held)"
h_expect_eq "peers in WireGuard" "$(h_in "$A" wg show "$IA" peers)" "$PB"
N=$(ls "/proc/$PID/fd" | wc -l)
[ "$N" -lt 100 ] || h_fail "still $N descriptors open with one peer"
echo "passed"
