#!/bin/bash
# `up --acl` with the management service's rules: A's map accepts TCP 23 from peer B and TCP 22
# from a peer whose address does not read ("100.64.0.9x"). B gets in on 23, never on 22: the rule
# it cannot read is left out with a warning, not widened into "from any source". A drop whose
# prefix does not read drops from every source rather than from none.
# Usage: grpc_acl.sh HARNESS SIVEX FAKE
. "$1"
h_isolate "$@"
SIVEX=$2
FAKE=$3
. "$(dirname "$0")/grpc_lib.sh"
. "$H_TESTING_DIR/../wg/tests/firewall_e2e_lib.sh"
h_etc_overlay

M=$(h_netns m)
A=$(h_netns a)
B=$(h_netns b)
h_veth "$A" 192.168.77.1/24 "$B" 192.168.77.2/24
g_link "$M" mesh-a 10.99.1.1/24 "$A" up-a 10.99.1.2/24
g_link "$M" mesh-b 10.99.2.1/24 "$B" up-b 10.99.2.2/24
IA=ca$H_ID
IB=cb$H_ID
h_client a "$IA" 51820 http://10.99.1.1:33073
h_client b "$IB" 51820 http://10.99.2.1:33073
PA=$(cat "$H_DIR/a.pub")
PB=$(cat "$H_DIR/b.pub")
# The fake numbers peers in registration order: A registers first (100.64.0.1), then B (100.64.0.2).
cat >"$H_DIR/scenario.json" <<JSON
{"peers": {"$PA": {"network_map": {"firewall_rules_is_empty": false, "firewall_rules": [
  {"peer_ip": "100.64.0.9x", "direction": 0, "action": 0, "protocol": 2, "port": "22"},
  {"peer_ip": "100.64.0.2", "direction": 0, "action": 0, "protocol": 2, "port": "23"}]}}}}
JSON
g_fake "$M" --host 0.0.0.0 --port 33073 --heartbeat 1 --setup-key SK-acl-e2e --scenario "$H_DIR/scenario.json"

h_bg up-a h_in "$A" env SIVEX_SETUP_KEY=SK-acl-e2e "$SIVEX" --config "$H_DIR/a.json" up --acl
h_wait 30 "A registered" sh -c "[ \"\$(/usr/bin/python3 '$FAKE' ctl '$H_DIR/fake.sock' state |
  /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)[\"peers\"].get(\"$PA\"))')\" = 100.64.0.1 ]"
h_bg up-b h_in "$B" env SIVEX_SETUP_KEY=SK-acl-e2e "$SIVEX" --config "$H_DIR/b.json" up
h_wait 30 "A has B as its peer" sh -c "$H_IP netns exec $A wg show $IA peers | grep -qxF '$PB'"
h_wait 30 "B has A as its peer" sh -c "$H_IP netns exec $B wg show $IB peers | grep -qxF '$PA'"
h_expect_eq "B's address" "$(g_state "s['peers']['$PB']")" "100.64.0.2"
h_wait 20 "A installed its ACL" grep -q "INFO sivex_wg::firewall: acl installed rules=" "$H_DIR/up-a.log"

# No relay here: the test gives each side the other's underlay endpoint.
h_in "$A" wg set "$IA" peer "$PB" endpoint 192.168.77.2:51820
h_in "$B" wg set "$IB" peer "$PA" endpoint 192.168.77.1:51820
fw_echo_server "$A" 22 23
fw_await "$B" 100.64.0.1 23
h_expect_eq "TCP 23 from B (its own readable rule)" "$(fw_ask "$B" 100.64.0.1 23)" "100.64.0.2"
h_expect_eq "TCP 22 from B (a rule for another peer)" "$(fw_ask "$B" 100.64.0.1 22)" ""
grep -qF 'WARN sivex_engine::grpc_source: acl: accept rule left out index=0 unreadable=sources value="100.64.0.9x" prefixes=0' \
  "$H_DIR/up-a.log" || h_fail "no warning for the rule left out"
h_expect_eq "rules in A's chain that accept TCP 22" "$(h_in "$A" iptables -S NETBIRD_ACL | grep -c -- '--dport 22')" "0"

# Then TCP 22 is dropped from B by a packed prefix whose length (33) fits no IPv4 network, and
# accepted from anywhere after it. The drop is widened to any source, so B still stays out: kept
# as read, iptables refuses the drop and the accept after it lets B in. (Packed, base64: B's address
# 100.64.0.2 with length 33, then 0.0.0.0/0.)
cat >"$H_DIR/scenario.json.new" <<JSON
{"peers": {"$PA": {"network_map": {"firewall_rules_is_empty": false, "firewall_rules": [
  {"source_prefixes": ["ZEAAAiE="], "direction": 0, "action": 1, "protocol": 2, "port": "22"},
  {"source_prefixes": ["AAAAAAA="], "direction": 0, "action": 0, "protocol": 2, "port": "22"},
  {"peer_ip": "100.64.0.2", "direction": 0, "action": 0, "protocol": 2, "port": "23"}]}}}}
JSON
mv "$H_DIR/scenario.json.new" "$H_DIR/scenario.json"
h_wait 20 "A installed its second ACL" grep -q "INFO sivex_wg::firewall: acl installed rules=3 " "$H_DIR/up-a.log"
h_expect_eq "TCP 23 from B (still accepted)" "$(fw_ask "$B" 100.64.0.1 23)" "100.64.0.2"
h_expect_eq "TCP 22 from B (dropped by an unreadable prefix)" "$(fw_ask "$B" 100.64.0.1 22)" ""
grep -qF 'WARN sivex_engine::grpc_source: acl: drop rule widened to any source index=0 prefixes=1' \
  "$H_DIR/up-a.log" || h_fail "no warning for the widened drop"
echo "passed"
