#!/bin/bash
# `up --acl` with a map allowing TCP 22 only: from the overlay peer, TCP 22 on
# the router is accepted and TCP 23 dropped, while replies to connections the
# router opens still arrive; a map without an ACL takes the chain down again.
# Usage: firewall_e2e_acl.sh HARNESS SIVEX
. "$1"
h_isolate "$@"
SIVEX=$2
. "$(dirname "$0")/firewall_e2e_lib.sh"
fw_setup

fw_map "$H_DIR/map-p" 100.64.0.2 r 100.64.0.1 192.168.77.1:51820 "[]"
fw_map "$H_DIR/map-r" 100.64.0.1 p 100.64.0.2 192.168.77.2:51820 "[]"
fw_up r "$R" --acl
fw_up p "$P"
fw_echo_server "$R" 22 23
fw_echo_server "$P" 8000
fw_await "$P" 100.64.0.1 23
h_expect_eq "TCP 23 before the ACL" "$(fw_ask "$P" 100.64.0.1 23)" "100.64.0.2"

fw_map "$H_DIR/map-r" 100.64.0.1 p 100.64.0.2 192.168.77.2:51820 "[]" \
  '[{"accept": true, "proto": "Tcp", "port": 22, "sources": []}]'
fw_up r "$R" --acl
grep -q "INFO sivex_wg::firewall: acl installed rules=1 iface=\"$IR\"" "$H_DIR/up-r.log" || h_fail "no acl line"
h_expect_eq "TCP 22 from the peer" "$(fw_ask "$P" 100.64.0.1 22)" "100.64.0.2"
h_expect_eq "TCP 23 from the peer" "$(fw_ask "$P" 100.64.0.1 23)" ""
h_expect_eq "reply to the router's own connection" "$(fw_ask "$R" 100.64.0.2 8000)" "100.64.0.1"

# The same map again: still one hook.
fw_up r "$R" --acl
h_expect_eq "INPUT hooks" "$(h_in "$R" iptables -S INPUT | grep -c NETBIRD_ACL)" "1"

# No ACL in the map: the chain goes, TCP 23 is reachable again.
fw_map "$H_DIR/map-r" 100.64.0.1 p 100.64.0.2 192.168.77.2:51820 "[]"
fw_up r "$R" --acl
h_expect_eq "INPUT after removal" "$(h_in "$R" iptables -S INPUT | grep -c NETBIRD_ACL)" "0"
h_expect_eq "TCP 23 after removal" "$(fw_ask "$P" 100.64.0.1 23)" "100.64.0.2"
echo "passed"
