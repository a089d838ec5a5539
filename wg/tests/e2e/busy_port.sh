#!/bin/bash
# A taken listen port is told apart from other failures and applies no address.
# Usage: busy_port.sh HARNESS DRIVER
. "$1"
h_isolate "$@"
DRIVER=$2

A=$(h_netns a)
IF=wgp$H_ID
KEY=$(wg genkey)
h_record ip wg

h_bg holder h_in "$A" /usr/bin/python3 -c '
import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", 51999))
print("bound", flush=True)
time.sleep(60)'
h_ready "port holder" grep -q bound "$H_DIR/holder.log"

h_in "$A" "$DRIVER" up "$IF" "$KEY" 100.64.0.1/16 51999 >"$H_DIR/up.log" 2>&1
rc=$?
h_expect_eq "exit status of a busy port" "$rc" 3
grep -qF 'command `wg set private-key` failed (status exit status: 1): Unable to modify interface: Address already in use' \
  "$H_DIR/up.log" || h_fail "busy-port error text"
h_in "$A" ip -o addr show dev "$IF" | grep -q inet && h_fail "an address was applied"
grep -q '"address"' "$SIVEX_ARGV_LOG" && h_fail "ip address add ran after the failure"
grep -q '"set", "up"' "$SIVEX_ARGV_LOG" && h_fail "ip link set up ran after the failure"

# The next port works on the same interface.
h_in "$A" "$DRIVER" up "$IF" "$KEY" 100.64.0.1/16 52000 >>"$H_DIR/up.log" 2>&1 || h_fail "next port"
h_expect_eq "listen port" "$(h_in "$A" wg show "$IF" listen-port)" 52000

# Another failure is not a busy port: an interface that cannot be created is reported
# as such, before `wg` is run on a device that does not exist.
h_in "$A" "$DRIVER" up "name-too-long-for-linux" "$KEY" 100.64.0.1/16 52001 >"$H_DIR/other.log" 2>&1
h_expect_eq "exit status of another failure" "$?" 1
grep -qF 'command `ip link add dev name-too-long-for-linux type wireguard` failed' "$H_DIR/other.log" ||
  h_fail "other failure text"
grep -q '"wg", "set", "name-too-long-for-linux"' "$SIVEX_ARGV_LOG" && h_fail "wg ran on an interface never created"
echo "busy_port: ok"
