#!/bin/bash
# A taken listen port moves the interface to the next one (at most ten times):
# with p busy `up --once` uses p+1; with p..p+10 busy it fails with p+10's error.
# Usage: busy_port.sh HARNESS SIVEX
. "$1"
h_isolate "$@"
SIVEX=$2
. "$(dirname "$0")/lib.sh"
h_etc_overlay

A=$(h_netns a)
PEER=$("$SIVEX" gen-key | sed -n 's/^public: *//p')

# hold_ports NS FIRST LAST: binds those UDP ports in NS until killed.
hold_ports() {
  h_bg "hold-$2" h_in "$1" /usr/bin/python3 -c '
import socket, sys, time
socks = []
for p in range(int(sys.argv[1]), int(sys.argv[2]) + 1):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", p))
    socks.append(s)
print("bound", flush=True)
time.sleep(3600)' "$2" "$3"
  # Only readiness: a busy machine may take seconds to start Python.
  h_wait 30 "ports $2-$3 bound" grep -q bound "$H_DIR/hold-$2.log"
}

# Only the configured port is taken.
IA=wa$H_ID
h_client a "$IA" 40000
write_map "$H_DIR/map-a" 100.64.0.1 "$PEER" 100.64.0.2 192.0.2.2:51820
hold_ports "$A" 40000 40000
h_in "$A" "$SIVEX" --config "$H_DIR/a.json" up --once --network-map "$H_DIR/map-a" >"$H_DIR/one.log" 2>&1 ||
  h_fail "up with one busy port"
grep -q 'WARN sivex_engine: wg port busy, trying next port=40000 next=40001$' "$H_DIR/one.log" || h_fail "busy WARN"
grep -q 'WARN sivex_engine: wg port was busy — using another port for this run wanted=40000 using=40001$' \
  "$H_DIR/one.log" || h_fail "fallback WARN"
h_expect_eq "listen port" "$(h_in "$A" wg show "$IA" listen-port)" "40001"
h_expect_eq "status line" "$(tail -n1 "$H_DIR/one.log")" "status: connected"
grep -q '"wg_port": 40000' "$H_DIR/a.json" || h_fail "the configuration file changed its port"

# The configured port and the ten above it are taken.
IB=wb$H_ID
h_client b "$IB" 41000
hold_ports "$A" 41000 41010
set +e
h_in "$A" "$SIVEX" --config "$H_DIR/b.json" up --once --network-map "$H_DIR/map-a" >"$H_DIR/all.log" 2>"$H_DIR/all.err"
rc=$?
set -e
h_expect_eq "exit status" "$rc" "1"
h_expect_eq "busy WARN lines" "$(count_lines "$H_DIR/all.log" 'wg port busy, trying next')" "10"
grep -q 'port=41009 next=41010$' "$H_DIR/all.log" || h_fail "last retry"
head -n1 "$H_DIR/all.err" | grep -q '^Error: wireguard: command `wg set private-key` failed (status exit status: 1): .*[Aa]ddress already in use' ||
  h_fail "report: $(cat "$H_DIR/all.err")"
grep -q '^status:' "$H_DIR/all.log" && h_fail "a status line after a failed pass"
echo "passed"
