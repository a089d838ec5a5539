#!/bin/bash
# A frozen signal service holds up no map. Client A runs under the fake management service with
# the relay and signal services up, its signal stream open and a relayed ping to B working; then
# the signal service is stopped (SIGSTOP: its connections stay open, nothing answers them) and a
# map adding 40 peers is pushed to A. A offers to every new peer through signal, yet the map must
# be applied within 5 s of the push. Prints the time from the push until A logged the apply (it
# watches longer than the bound, so a late apply is still measured). The service is continued 15 s
# after the push, past the client's Send deadline, and A carries on: its signal stream is open at
# the service, its Offers to the new peers arrive and the relayed ping still works.
# Usage: signal_frozen.sh HARNESS SIVEX FAKE_MGMT FAKE_SIGNAL FAKE_RELAY
. "$1"
h_isolate "$@"
. "$(dirname "$0")/lib.sh"
s_begin "$@"
NEW_PEERS=40
BOUND=5
WATCH=100
HOLD=15

# A stopped service is continued before the harness kills it, whatever ends the test.
FROZEN=""
trap 'rc=$?; [ -z "$FROZEN" ] || kill -CONT "$FROZEN" 2>/dev/null; (exit $rc); h_cleanup' EXIT

# The engine's pause after an applied map (10 s) would hold back a map pushed soon after the one
# before: the clients here pause 300 ms, so the time measured is the apply's own.
export SIVEX_APPLY_INTERVAL_MS_FOR_TEST=300

s_topology
s_pki
s_clients
s_relay_up
s_signal_up
s_mgmt_up SK-frozen-e2e
s_up a SK-frozen-e2e
s_up b SK-frozen-e2e
LOG=$H_DIR/up-a.log

h_wait 30 "A has B as its peer" sh -c "$H_IP netns exec $A wg show $IA peers | grep -qxF '$PB'"
IPB=$(h_in "$A" wg show "$IA" allowed-ips | awk '{ sub("/32", "", $2); print $2 }')
h_wait 40 "ping A -> B over the relay" h_in "$A" ping -c1 -W1 "$IPB"
h_wait 20 "A's signal stream open" grep -q "signal: stream open" "$LOG"

# signal_streams: the peer ids with an open stream at the signal service, one a line.
signal_streams() {
  s_signal_control '{}' |
    /usr/bin/python3 -c 'import json, sys; print("\n".join(json.load(sys.stdin)["streams"]))'
}
a_stream_open() { signal_streams | grep -qxF "$PA"; }
h_wait 10 "A's stream at the signal service" a_stream_open

# The signal service's own process (h_bg's subshell may or may not have exec'd it).
for p in "$SIGNAL_PID" $(pgrep -P "$SIGNAL_PID"); do
  grep -qa fake_signal.py "/proc/$p/cmdline" 2>/dev/null && SIGPROC=$p
done
[ -n "${SIGPROC:-}" ] || h_fail "no fake signal process"

# A's map from now on: B and $NEW_PEERS peers nobody runs, written beside the scenario first so
# that the push is one rename.
/usr/bin/python3 - "$H_DIR/scenario.json" "$PA" "$PB" "$IPB" "$NEW_PEERS" <<'PY' || h_fail "the new map"
import base64, json, sys
from nacl.public import PrivateKey
path, a, b, ipb, n = sys.argv[1:6]
with open(path) as f:
    scenario = json.load(f)
peers = [{"wg_pub_key": b, "allowed_ips": [ipb + "/32"]}]
for i in range(int(n)):
    key = base64.b64encode(bytes(PrivateKey.generate().public_key)).decode()
    peers.append({"wg_pub_key": key, "allowed_ips": ["100.64.1.%d/32" % (10 + i)]})
scenario["peers"] = {a: {"network_map": {"remote_peers": peers}}}
with open(path + ".next", "w") as f:
    json.dump(scenario, f)
PY
WANT=$((NEW_PEERS + 1))
applied() { grep -q "applied network map peers=$WANT$" "$LOG"; }
applied && h_fail "a map with $WANT peers before the push"

kill -STOP "$SIGPROC" || h_fail "cannot stop the signal service"
FROZEN=$SIGPROC
T0=$(s_now_ms)
mv "$H_DIR/scenario.json.next" "$H_DIR/scenario.json"
TOOK=""
while [ $(( $(s_now_ms) - T0 )) -lt $((WATCH * 1000)) ]; do
  if applied; then
    TOOK=$(( $(s_now_ms) - T0 ))
    break
  fi
  sleep 0.1
done
if [ -n "$TOOK" ]; then
  printf 'signal frozen: map with %d new peers applied %d.%03d s after the push\n' "$NEW_PEERS" \
    $((TOOK / 1000)) $((TOOK % 1000))
else
  echo "signal frozen: map with $NEW_PEERS new peers not applied within ${WATCH} s of the push"
fi
# The freeze outlasts the client's Send deadline (10 s), so Offers fail in it; whatever the
# verdict, the service runs again before anything else is checked or cleaned up.
while [ -n "$TOOK" ] && [ $(( $(s_now_ms) - T0 )) -lt $((HOLD * 1000)) ]; do sleep 0.2; done
kill -CONT "$SIGPROC"
FROZEN=""
[ -n "$TOOK" ] && [ "$TOOK" -le $((BOUND * 1000)) ] || h_fail "the map was not applied within ${BOUND} s of the push"
PEERS=$(h_in "$A" wg show "$IA" peers | wc -l)
[ "$PEERS" -ge "$WANT" ] || h_fail "A's interface has $PEERS peers after the apply, not $WANT"

# A carries on once the service answers again: its stream is open there and its Offers to the
# new peers, held up or failed in the freeze, arrive all the same.
h_wait 30 "A's stream at the signal service after the thaw" a_stream_open
h_wait 30 "A's Offers to the $NEW_PEERS new peers after the thaw" \
  s_journal_ok "len({e['to'] for e in j if e['from'] == '$PA'} - {'$PA', '$PB'}) >= $NEW_PEERS"
h_wait 20 "ping A -> B over the relay after the thaw" h_in "$A" ping -c1 -W1 "$IPB"
echo "passed"
