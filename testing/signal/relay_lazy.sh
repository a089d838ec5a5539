#!/bin/bash
# Lazy mode: two clients joined through the fake services send no Offer while WireGuard is quiet;
# the first ping makes exactly the side with the higher key offer, the other side answers, and
# the ping crosses the relay.
# Usage: relay_lazy.sh HARNESS SIVEX FAKE_MGMT FAKE_SIGNAL FAKE_RELAY
. "$1"
h_isolate "$@"
. "$(dirname "$0")/lib.sh"
s_begin "$@"

s_topology
s_pki
s_clients
s_relay_up
s_signal_up
s_mgmt_up SK-lazy-e2e
s_up a SK-lazy-e2e --lazy
s_up b SK-lazy-e2e --lazy
HIGH=a LOW=b PHIGH=$PA PLOW=$PB
if [[ "$PB" > "$PA" ]]; then HIGH=b LOW=a PHIGH=$PB PLOW=$PA; fi

h_wait 30 "A has B as its peer" sh -c "$H_IP netns exec $A wg show $IA peers | grep -qxF '$PB'"
h_wait 30 "B has A as its peer" sh -c "$H_IP netns exec $B wg show $IB peers | grep -qxF '$PA'"
for side in a b; do
  grep -qF "relay: lazy connection enabled (offers deferred until traffic)" "$H_DIR/up-$side.log" ||
    h_fail "$side is not lazy"
done
h_in "$A" wg show "$IA" persistent-keepalive | grep -q "off$" || h_fail "lazy peers keep a keep-alive"
sleep 5
s_journal_ok "not any(e.get('body') and e['body'].get('type') == 'offer' for e in j)" || { cat "$H_DIR/signal.jsonl" >&2; h_fail "an Offer while quiet"; }

IPB=$(h_in "$A" wg show "$IA" allowed-ips | awk '{ sub("/32", "", $2); print $2 }')
h_wait 30 "ping A -> B across the overlay" h_in "$A" ping -c1 -W1 "$IPB"
h_wait 10 "the higher key offered" grep -q "relay: lazy activation (outbound traffic)" "$H_DIR/up-$HIGH.log"
h_wait 10 "the lower key answered" s_journal_ok "any(e.get('body') and e['body'].get('type') == 'answer'
    and e['from'] == '$PLOW' for e in j)"
s_journal_ok "all(e['from'] == '$PHIGH' for e in j if e.get('body') and e['body'].get('type') == 'offer')" ||
  h_fail "the lower key offered"
echo "passed"
