#!/bin/bash
# An advertised LAN through the real program: peer P reaches LAN host L behind
# router R, which sees R's LAN address with masquerade on and P's overlay
# address with it off; after the route is withdrawn L is unreachable and every
# rule and record sivex made is gone, also when the first withdrawal met a held
# xtables lock. R's FORWARD policy is DROP, so only
# sivex's rules let the traffic through. (iptables mode: no uci on this host.)
# Usage: firewall_e2e_routes.sh HARNESS SIVEX
. "$1"
h_isolate "$@"
SIVEX=$2
. "$(dirname "$0")/firewall_e2e_lib.sh"
fw_setup
h_in "$R" iptables -P FORWARD DROP

route() { printf '[{"network": ["10.1.0.0", 24], "peer": "%s", "masquerade": %s}]' "$(cat "$H_DIR/$1.pub")" "$2"; }
fw_map "$H_DIR/map-r" 100.64.0.1 p 100.64.0.2 192.168.77.2:51820 "$(route r true)"
fw_map "$H_DIR/map-p" 100.64.0.2 r 100.64.0.1 192.168.77.1:51820 "$(route r false)"
fw_up r "$R"
fw_up p "$P"
fw_echo_server "$L" 7000

fw_await "$P" 10.1.0.2 7000
h_expect_eq "source seen by the LAN host (masquerade)" "$(fw_ask "$P" 10.1.0.2 7000)" "10.1.0.1"
h_expect_eq "ip_forward in R" "$(h_in "$R" cat /proc/sys/net/ipv4/ip_forward)" "1"

# Masquerade switched off for the same route.
fw_map "$H_DIR/map-r" 100.64.0.1 p 100.64.0.2 192.168.77.2:51820 "$(route r false)"
fw_up r "$R"
h_expect_eq "source seen by the LAN host (no masquerade)" "$(fw_ask "$P" 10.1.0.2 7000)" "100.64.0.2"
h_expect_eq "nat rules" "$(h_in "$R" iptables -t nat -S POSTROUTING | grep -v '^-P')" ""

# Withdrawn, in a pass whose first delete meets a held xtables lock: the pass
# fails naming the command, the record stays, and the next pass removes the rest.
record=$(cat "$H_DIR/etc-r/routes-fw.json")
fw_map "$H_DIR/map-r" 100.64.0.1 p 100.64.0.2 192.168.77.2:51820 "[]"
fw_lock_once "$H_DIR/lockbin"
(export PATH="$H_DIR/lockbin:$PATH"; fw_pass r "$R") && h_fail "a withdrawal that met the lock succeeded"
[ -e "$H_DIR/lockbin/held" ] || h_fail "the lock was never met"
grep -q 'iptables -w -D FORWARD -i .*Another app is currently holding the xtables lock' "$H_DIR/up-r.log" ||
  h_fail "the failed delete is not reported"
h_expect_eq "state file after the failed pass" "$(cat "$H_DIR/etc-r/routes-fw.json")" "$record"
h_expect_eq "FORWARD rules after the failed pass" "$(h_in "$R" iptables -S FORWARD | grep -v '^-P')" \
  "-A FORWARD -d 10.1.0.0/24 -i $IR -j ACCEPT"
(export PATH="$H_DIR/lockbin:$PATH"; fw_pass r "$R") || h_fail "the pass after the lock"
h_expect_eq "LAN host after withdrawal" "$(fw_ask "$P" 10.1.0.2 7000)" ""
h_expect_eq "FORWARD rules" "$(h_in "$R" iptables -S FORWARD | grep -v '^-P')" ""
h_expect_eq "state file" "$(cat "$H_DIR/etc-r/routes-fw.json")" $'{\n  "routes": {},\n  "zones": {}\n}'
grep -q 'advertised-route firewall installed (iptables) route=10.1.0.0/24' "$H_DIR/up-r.log" ||
  h_fail "no install line"
echo "passed"
