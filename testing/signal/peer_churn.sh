#!/bin/bash
# Peers that leave the map are released. A client on a static map, with the relay and signal
# services up, is given five new peers and then loses them again, twenty times over; each new
# peer offers through signal, so the client holds a proxy socket and an ICE agent for it while it
# is there. After the rounds the client holds exactly as many descriptors as before them.
# The client also starts with a soft descriptor limit below its hard one: `up` raises it.
# Usage: peer_churn.sh HARNESS SIVEX FAKE_MGMT FAKE_SIGNAL FAKE_RELAY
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
BASE=$(printf '{"local_address": {"addr": "100.64.0.1", "prefix": 16},
  "peers": [{"public_key": "%s", "allowed_ips": [{"addr": "100.64.0.2", "prefix": 32}]}],
  "relay": {"relay_url": "rels://%s:8443", "token_payload": "token-payload", "token_signature": "",
            "signal_url": "http://%s:10000"}}' "$PB" "$SVC" "$SVC")
printf '%s\n' "$BASE" >"$MAP"
h_bg up-a h_in "$A" prlimit --nofile=1024:8192 env SIVEX_RELAY_CA_FOR_TEST="$H_DIR/ca.pem" \
  SIVEX_APPLY_INTERVAL_MS_FOR_TEST=300 SIVEX_LOG=sivex=debug,sivex_engine=debug,info \
  "$SIVEX" --config "$H_DIR/a.json" up --network-map "$MAP"
LOG=$H_DIR/up-a.log
h_wait 20 "the relay connected" grep -q "relay: connected + authed" "$LOG"
h_wait 20 "the signal stream open" grep -q "signal: stream open" "$LOG"
h_wait 20 "the base map applied" grep -q "applied network map peers=1$" "$LOG"
PID=$(pgrep -x sivex) || h_fail "no sivex process"

grep -q "DEBUG sivex: open-file limit soft=8192 was=1024 hard=8192$" "$LOG" || h_fail "no line for the raised limit"
awk '/^Max open files/ { exit !($4 == 8192 && $5 == 8192) }' "/proc/$PID/limits" ||
  h_fail "the soft limit was not raised: $(grep 'open files' /proc/$PID/limits)"

h_in "$A" /usr/bin/python3 "$(dirname "$0")/peer_churn.py" "$FAKE_SIGNAL" "$SVC:10000" "$MAP" "$BASE" "$LOG" "$PA" \
  "$PID" 20 >"$H_DIR/churn.log" 2>&1
RC=$?
cat "$H_DIR/churn.log"
[ $RC -eq 0 ] || h_fail "descriptors after the rounds differ from before them"
grep -q "ice: agent started" "$LOG" || h_fail "no ICE agent was started for the new peers"
echo "passed"
