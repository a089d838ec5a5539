#!/bin/bash
# The two-client demo: two network namespaces that cannot reach each other, and a third that runs
# local stand-ins of the mesh services (management, signal, relay). Both clients register with a
# setup key, get each other as peers (with no endpoints), exchange offers and answers through the
# signal service and ping across the overlay through the relay; then everything is torn down.
# Installs nothing (tools/demo installs and builds first).
# Usage: testing/demo.sh PATH-TO-SIVEX
. "$(cd "$(dirname "$0")" && pwd)/harness.sh"
h_isolate "$@"
SIVEX=$(realpath "$1")
FAKE_MGMT=$H_TESTING_DIR/mgmt/fake_mgmt_sync.py
FAKE_SIGNAL=$H_TESTING_DIR/signal/fake_signal.py
FAKE_RELAY=$H_TESTING_DIR/relay/fake_relay.py
. "$H_TESTING_DIR/signal/lib.sh"
h_etc_overlay

say() { printf '\n== %s\n' "$*"; }

say "three namespaces: client a (10.201.1.2) and client b (10.201.2.2) reach only the services ($SVC)"
s_topology
h_in "$A" ping -c1 -W1 10.201.2.2 >/dev/null 2>&1 && h_fail "a reaches b directly"
echo "a cannot reach b: ping 10.201.2.2 fails"

say "services: management (setup key DEMO-KEY), signal and relay (TLS with a demo CA)"
s_pki
s_clients
s_relay_up
s_signal_up
s_mgmt_up DEMO-KEY
echo "relay and signal settings the management service hands out:"
cat "$H_DIR/scenario.json"

say "sivex up in each client namespace (configuration: management URL and fresh keys only)"
cat "$H_DIR/a.json" | sed 's/"private_key": "[^"]*"/"private_key": "(hidden)"/'
echo
s_up a DEMO-KEY
s_up b DEMO-KEY
h_wait 30 "a has b as its peer" sh -c "$H_IP netns exec $A wg show $IA peers | grep -qxF '$PB'"
h_wait 30 "b has a as its peer" sh -c "$H_IP netns exec $B wg show $IB peers | grep -qxF '$PA'"
grep -E "relay: data-path manager started|signal: stream open|relay: connected|applied network map" "$H_DIR/up-a.log"

say "wg show (client a): the peer's endpoint is a loopback proxy of the relay path"
h_in "$A" wg show "$IA"
IPB=$(h_in "$A" wg show "$IA" allowed-ips | awk '{ sub("/32", "", $2); print $2 }')

say "ping across the overlay through the relay: a -> $IPB"
h_wait 40 "the first handshake" h_in "$A" ping -c1 -W1 "$IPB"
h_in "$A" ping -c 3 -i 0.3 "$IPB"

say "what the signal service routed (opened with the clients' keys for this journal)"
/usr/bin/python3 -c "
import json
for l in open('$H_DIR/signal.jsonl'):
    e = json.loads(l)
    b = e.get('body') or {}
    if b.get('type') in ('offer', 'answer'):
        print(b['type'], e['from'][:8], '->', e['to'][:8], 'relay', b['relay'])" | head -6
echo "relay transport messages: $(grep -c '"event": "transport"' "$H_DIR/relay.jsonl")"

say "tearing down"
for p in "${H_PIDS[@]}"; do kill "$p" 2>/dev/null; done
