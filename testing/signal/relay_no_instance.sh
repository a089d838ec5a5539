#!/bin/bash
# Two clients joined only through the fake services, with a relay whose auth reply carries no
# instance address: each client names the relay by the URL it dialled and says so, its Offers and
# Answers carry that URL, and a ping crosses the overlay through the relay.
# Usage: relay_no_instance.sh HARNESS SIVEX FAKE_MGMT FAKE_SIGNAL FAKE_RELAY
. "$1"
h_isolate "$@"
. "$(dirname "$0")/lib.sh"
s_begin "$@"

s_topology
s_pki
s_clients
s_relay_up ""
s_signal_up
s_mgmt_up SK-relay-noinst
s_up a SK-relay-noinst
s_up b SK-relay-noinst

h_wait 30 "A has B as its peer" sh -c "$H_IP netns exec $A wg show $IA peers | grep -qxF '$PB'"
IPB=$(h_in "$A" wg show "$IA" allowed-ips | awk '{ sub("/32", "", $2); print $2 }')
for side in a b; do
  h_wait 20 "$side used the dialled URL" grep -qF \
    "WARN sivex_engine::relay_mgr: relay: no instance address in the auth reply; using the dialled URL url=rels://$SVC:8443" \
    "$H_DIR/up-$side.log"
done
h_wait 40 "ping A -> B through the relay" h_in "$A" ping -c1 -W1 "$IPB"
h_wait 20 "Offers and Answers both ways" s_journal_ok "{(e['body']['type'], e['from'] == '$PA') for e in j
    if e.get('body') and e['body'].get('type') in ('offer', 'answer')} == {('offer', True), ('offer', False),
    ('answer', True), ('answer', False)}"
s_journal_ok "all(e['body']['relay'] == 'rels://$SVC:8443'
    for e in j if e.get('body') and e['body'].get('type') in ('offer', 'answer'))" ||
  h_fail "an Offer or Answer without the dialled relay URL"
echo "passed"
