#!/bin/bash
# Two clients that reach only the services' namespace register with a setup key at the fake
# management service, which hands out relay and signal settings but no endpoints; they exchange
# Offers and Answers through the fake signal service and ping across the overlay through the fake
# relay. Then the relay and the signal service are each killed and restarted: the ping comes back.
# Usage: relay_mesh.sh HARNESS SIVEX FAKE_MGMT FAKE_SIGNAL FAKE_RELAY
. "$1"
h_isolate "$@"
. "$(dirname "$0")/lib.sh"
s_begin "$@"

s_topology
s_pki
s_clients
s_relay_up
s_signal_up
s_mgmt_up SK-relay-e2e
START=$(date +%s)
s_up a SK-relay-e2e --web --web-port 8088
s_up b SK-relay-e2e

h_wait 30 "A has B as its peer" sh -c "$H_IP netns exec $A wg show $IA peers | grep -qxF '$PB'"
h_wait 30 "B has A as its peer" sh -c "$H_IP netns exec $B wg show $IB peers | grep -qxF '$PA'"
IPB=$(h_in "$A" wg show "$IA" allowed-ips | awk '{ sub("/32", "", $2); print $2 }')
h_in "$A" ping -c1 -W1 10.201.2.2 >/dev/null 2>&1 && h_fail "A reaches B without the overlay"
h_wait 40 "ping A -> B across the overlay" h_in "$A" ping -c1 -W1 "$IPB"
echo "first ping after $(( $(date +%s) - START )) s"

for side in a b; do
  for line in "relay: data-path manager started relay=rels://$SVC:8443" "signal: stream open" \
              "relay: connected + authed"; do
    grep -qF "$line" "$H_DIR/up-$side.log" || h_fail "$side did not log: $line"
  done
  grep -qF "token-payload" "$H_DIR/up-$side.log" && h_fail "$side logged the relay token"
done
# The status the web UI serves shows the relay in use (loopback counts as the router's LAN).
h_wait 10 "web status shows the relay connected" h_in "$A" /usr/bin/python3 -c "
import json, sys, urllib.request
s = json.load(urllib.request.urlopen('http://127.0.0.1:8088/api/status', timeout=2))
sys.exit(0 if s['relay_connected'] and s['state'] == 'connected' else 1)"
# WireGuard talks to the peer through its loopback proxy.
h_in "$A" wg show "$IA" endpoints |
  awk -v k="$PB" '$1 == k && $2 ~ /^127\.0\.0\.1:[0-9]+$/ { ok = 1 } END { exit !ok }' ||
  h_fail "A's endpoint for B is not a loopback proxy"
# Offers and Answers went both ways, with the relay's instance address and fresh credentials.
h_wait 20 "Offers and Answers both ways" s_journal_ok "{(e['body']['type'], e['from'] == '$PA') for e in j
    if e.get('body') and e['body'].get('type') in ('offer', 'answer')} == {('offer', True), ('offer', False),
    ('answer', True), ('answer', False)}"
s_journal_ok "all(re.fullmatch('[A-Za-z0-9]{16}:[A-Za-z0-9]{32}', e['body']['payload'])
    and e['body']['relay'] == 'rels://$SVC:8443' and e['body']['agent'] == 'sivex-rs/0.2.40' and e['body']['port'] == 51820
    for e in j if e.get('body') and e['body'].get('type') in ('offer', 'answer'))" || h_fail "a malformed Offer or Answer"

# A stranger with its own key pair offers to A: no Answer, no proxy socket.
udp_sockets() { h_in "$A" ss -uanp | grep -c '"sivex"' || true; }
BEFORE=$(udp_sockets)
h_in "$A" /usr/bin/python3 -c "
import sys
sys.path.insert(0, '$(dirname "$FAKE_SIGNAL")')
from fake_signal import ScriptedPeer, load_pb
pb = load_pb()
p = ScriptedPeer(pb, '$SVC:10000')
p.send('$PA', pb.Body(type=0, payload='u' * 16 + ':' + 'p' * 32, agent_version='x'))
print(p.public_b64)" >"$H_DIR/stranger.pub" 2>&1 || h_fail "the stranger could not send"
STRANGER=$(tail -1 "$H_DIR/stranger.pub")
h_wait 10 "A dropped the stranger's Offer" grep -qF "signal: message from unknown peer dropped peer=${STRANGER:0:8}" \
  "$H_DIR/up-a.log"
sleep 1
s_journal_ok "not any(e['to'] == '$STRANGER' for e in j)" || h_fail "A answered a stranger"
h_expect_eq "A's UDP sockets after the stranger's Offer" "$(udp_sockets)" "$BEFORE"

# The relay goes away and comes back: the relay clients reconnect within their back-off.
s_kill "$RELAY_PID"
h_wait 10 "A noticed the relay drop" grep -q "relay: disconnected; reconnecting" "$H_DIR/up-a.log"
s_relay_up
h_wait 40 "ping after the relay restart" h_in "$A" ping -c1 -W1 "$IPB"

# The signal service goes away and comes back: the streams reopen, the ping still works.
s_kill "$SIGNAL_PID"
h_wait 10 "A noticed the signal drop" grep -q "signal: stream ended; reconnecting" "$H_DIR/up-a.log"
s_signal_up
h_wait 40 "A's stream reopened" sh -c "[ \$(grep -c 'signal: stream open' '$H_DIR/up-a.log') -ge 2 ]"
h_wait 20 "ping after the signal restart" h_in "$A" ping -c1 -W1 "$IPB"
grep -qF "SK-relay-e2e" "$H_DIR/up-a.log" && h_fail "the setup key was logged"
echo "passed"
