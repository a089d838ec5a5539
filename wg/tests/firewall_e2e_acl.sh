#!/bin/bash
# `up --acl` with a map allowing TCP 22 only: from the overlay peer, TCP 22 on
# the router is accepted and TCP 23 dropped, while replies to connections the
# router opens still arrive; a policy change that meets a held lock keeps the old
# policy whole until a good pass; a grant to IPv6 sources opens nothing to IPv4 peers;
# a map without an ACL takes the chain down again.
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

# A policy change whose pass meets a held xtables lock: policy 1 (TCP 22) stays whole,
# never a mix with a DROP ahead of policy 2's accepts, and the pass says it failed; the
# next good pass leaves exactly policy 2 (TCP 23), and the withdrawn TCP 22 is dropped.
# The failed pass fails `up --once` (a running engine retries it on its back-off).
# The lock is held once, for the first command that would write the new grants (the
# restore, or an append of one rule).
mkdir -p "$H_DIR/lockbin"
for prog in iptables iptables-restore; do
  cat >"$H_DIR/lockbin/$prog" <<EOF
#!/bin/sh
case "\$*" in
  *"-A NETBIRD_ACL -s"*|*--noflush*)
    if rm "$H_DIR/hold-lock" 2>/dev/null; then
      echo "Another app is currently holding the xtables lock." >&2
      exit 4
    fi ;;
esac
exec /usr/sbin/$prog "\$@"
EOF
  chmod +x "$H_DIR/lockbin/$prog"
done
PATH="$H_DIR/lockbin:$PATH"
fw_map "$H_DIR/map-r" 100.64.0.1 p 100.64.0.2 192.168.77.2:51820 "[]" \
  '[{"accept": true, "proto": "Tcp", "port": 23, "sources": [{"addr": "100.64.0.2", "prefix": 32}]}]'
touch "$H_DIR/hold-lock"
: >"$H_DIR/up-r.log"
( h_fail() { exit 9; }; fw_up r "$R" --acl )
h_expect_eq "exit of the pass that met the lock" "$?" 9
[ -e "$H_DIR/hold-lock" ] && h_fail "the lock was never met"
grep -q "WARN sivex_wg::firewall: acl install failed iface=\"$IR\"" "$H_DIR/up-r.log" || h_fail "no 'acl install failed'"
grep -q "acl installed" "$H_DIR/up-r.log" && h_fail "a failed install logged as installed"
h_expect_eq "TCP 22 after the failed change" "$(fw_ask "$P" 100.64.0.1 22)" "100.64.0.2"
h_expect_eq "TCP 23 after the failed change" "$(fw_ask "$P" 100.64.0.1 23)" ""
fw_up r "$R" --acl
h_expect_eq "chain after the good pass" "$(h_in "$R" iptables -S NETBIRD_ACL)" "$(printf '%s\n' \
  "-N NETBIRD_ACL" \
  "-A NETBIRD_ACL -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT" \
  "-A NETBIRD_ACL -s 100.64.0.2/32 -p tcp -m tcp --dport 23 -j ACCEPT" \
  "-A NETBIRD_ACL -j DROP")"
h_expect_eq "TCP 22 after the good pass" "$(fw_ask "$P" 100.64.0.1 22)" ""
h_expect_eq "TCP 23 after the good pass" "$(fw_ask "$P" 100.64.0.1 23)" "100.64.0.2"
h_expect_eq "INPUT hooks after the change" "$(h_in "$R" iptables -S INPUT | grep -c NETBIRD_ACL)" "1"

# A grant to every IPv6 source (an IPv6 exit route, a group's IPv6 range) lets no IPv4
# peer in: iptables would read `-s ::/0` as any source.
fw_map "$H_DIR/map-r" 100.64.0.1 p 100.64.0.2 192.168.77.2:51820 "[]" \
  '[{"accept": true, "proto": "All", "sources": [{"addr": "::", "prefix": 0}]},
    {"accept": true, "proto": "Tcp", "port": 22, "sources": [{"addr": "100.64.0.2", "prefix": 32}]}]'
fw_up r "$R" --acl
h_expect_eq "TCP 22 granted to the peer" "$(fw_ask "$P" 100.64.0.1 22)" "100.64.0.2"
h_expect_eq "TCP 23 under an IPv6-only grant" "$(fw_ask "$P" 100.64.0.1 23)" ""

# No ACL in the map: the chain goes, TCP 23 is reachable again.
fw_map "$H_DIR/map-r" 100.64.0.1 p 100.64.0.2 192.168.77.2:51820 "[]"
fw_up r "$R" --acl
h_expect_eq "INPUT after removal" "$(h_in "$R" iptables -S INPUT | grep -c NETBIRD_ACL)" "0"
h_expect_eq "TCP 23 after removal" "$(fw_ask "$P" 100.64.0.1 23)" "100.64.0.2"
echo "passed"
