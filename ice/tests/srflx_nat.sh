#!/bin/bash
# coturn as the STUN server: it answers our request with our own address, and an
# agent behind a MASQUERADE router learns the translated address as its srflx
# candidate. Usage: srflx_nat.sh HARNESS ICE_TOOL
. "$1"
h_isolate "$@"
TOOL=$2
command -v turnserver >/dev/null || { echo "turnserver missing (Debian package coturn)"; exit 1; }

A=$(h_netns a)   # the agent, 10.78.1.2 behind the router
N=$(h_netns n)   # the router: masquerades what leaves towards the server
S=$(h_netns s)   # coturn on 10.78.2.2
h_veth "$N" 10.78.1.1/24 "$A" 10.78.1.2/24
h_veth "$S" 10.78.2.2/24 "$N" 10.78.2.1/24
h_in "$A" ip route add default via 10.78.1.1
h_in "$N" sysctl -qw net.ipv4.ip_forward=1
h_in "$N" iptables -t nat -A POSTROUTING -o veth1 -j MASQUERADE || h_fail "MASQUERADE rule"

h_bg coturn h_in "$S" turnserver -n --stun-only --listening-ip=10.78.2.2 --listening-port=3478 \
  --no-tls --no-dtls --no-cli --log-file=stdout --simple-log --pidfile="$H_DIR/turnserver.pid"
h_wait 10 "coturn answering" h_in "$S" "$TOOL" stun-query 10.78.2.2 3478

# Beside the server, no translation: the mapped address is our own socket's.
out=$(h_in "$S" "$TOOL" stun-query 10.78.2.2 3478) || h_fail "stun-query in S"
port=${out##* }
h_expect_eq "mapped address in S" "$out" "mapped 10.78.2.2:$port local $port"

# Behind the router: host candidate on the inside address, srflx on the router's.
h_in "$A" env SIVEX_LOG=sivex_ice=debug "$TOOL" gather 10.78.2.2 3478 1500 >"$H_DIR/gather.log" 2>&1 ||
  h_fail "gather in A"
host=$(grep ' typ host' "$H_DIR/gather.log") || h_fail "no host candidate"
srflx=$(grep ' typ srflx' "$H_DIR/gather.log") || h_fail "no srflx candidate"
hport=$(awk '{print $7}' <<<"$host")
h_expect_eq "host candidate address" "$(awk '{print $6}' <<<"$host")" "10.78.1.2"
h_expect_eq "srflx candidate address" "$(awk '{print $6}' <<<"$srflx")" "10.78.2.1"
h_expect_eq "srflx related address" "$(awk '{print $10, $11, $12, $13}' <<<"$srflx")" "raddr 0.0.0.0 rport $hport"
h_expect_eq "srflx priority" "$(awk '{print $5}' <<<"$srflx")" "1694498815"
echo PASS
