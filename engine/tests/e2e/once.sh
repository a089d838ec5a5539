#!/bin/bash
# `up --once` in two namespaces brings each side up from a static map (fresh
# keys), prints "status: connected", and a ping crosses the overlay; an
# unparsable map exits 1 with the source error report and no status line.
# Usage: once.sh HARNESS SIVEX
. "$1"
h_isolate "$@"
SIVEX=$2
. "$(dirname "$0")/lib.sh"
h_etc_overlay

two_clients
write_map "$H_DIR/map-a" 100.64.0.1 "$(cat "$H_DIR/b.pub")" 100.64.0.2 192.168.77.2:51820 \
  '[{"network": ["198.51.100.7", 24], "peer": "'"$(cat "$H_DIR/b.pub")"'"}]'
write_map "$H_DIR/map-b" 100.64.0.2 "$(cat "$H_DIR/a.pub")" 100.64.0.1 192.168.77.1:51820

for side in a b; do
  ns=$A; [ $side = b ] && ns=$B
  h_in "$ns" "$SIVEX" --config "$H_DIR/$side.json" up --once --network-map "$H_DIR/map-$side" \
    >"$H_DIR/once-$side.log" 2>"$H_DIR/once-$side.err" || h_fail "up --once in $side: $(cat "$H_DIR/once-$side.err")"
  h_expect_eq "last line of $side" "$(tail -n1 "$H_DIR/once-$side.log")" "status: connected"
  grep -q 'INFO sivex_engine: applied network map peers=1$' "$H_DIR/once-$side.log" || h_fail "no apply line in $side"
done

h_wait 15 "ping over the overlay" h_in "$A" ping -c1 -W1 100.64.0.2
h_expect_eq "A's peers" "$(h_in "$A" wg show "$IA" peers)" "$(cat "$H_DIR/b.pub")"
h_expect_eq "A's listen port" "$(h_in "$A" wg show "$IA" listen-port)" "51820"
# The client route is normalised, installed and merged into the peer's allowed networks.
h_in "$A" ip -o route show dev "$IA" | grep -q '^198\.51\.100\.0/24 ' || h_fail "client route not installed"
h_in "$A" wg show "$IA" allowed-ips | grep -q '198\.51\.100\.0/24' || h_fail "route not merged into the peer"

# An unparsable map: exit 1, the report on stderr, no status line on stdout.
printf '{"peers": [' >"$H_DIR/bad.json"
set +e
h_in "$A" "$SIVEX" --config "$H_DIR/a.json" up --once --network-map "$H_DIR/bad.json" \
  >"$H_DIR/bad.log" 2>"$H_DIR/bad.err"
rc=$?
set -e
h_expect_eq "exit status on a bad map" "$rc" "1"
grep -q '^status:' "$H_DIR/bad.log" && h_fail "a status line after a failed pass"
head -n1 "$H_DIR/bad.err" | grep -q '^Error: source: parse: EOF while parsing .* at line 1 column 11$' ||
  h_fail "report: $(cat "$H_DIR/bad.err")"
sed -n 3p "$H_DIR/bad.err" | grep -qx 'Caused by:' || h_fail "no cause list: $(cat "$H_DIR/bad.err")"
echo "passed"
