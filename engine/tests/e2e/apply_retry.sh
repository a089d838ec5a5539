#!/bin/bash
# A failed apply is tried again with the map it failed on: `wg show IF dump` fails twice (a
# stand-in in front of the real wg), the map file is removed as soon as the first failure shows,
# so no newer map can come, and the map is still applied, after waits of 1 s and 2 s.
# Usage: apply_retry.sh HARNESS SIVEX
. "$1"
h_isolate "$@"
SIVEX=$2
. "$(dirname "$0")/lib.sh"
h_etc_overlay

two_clients
PUB_A=$(cat "$H_DIR/a.pub")
PUB_B=$(cat "$H_DIR/b.pub")
write_map "$H_DIR/map-b" 100.64.0.2 "$PUB_A" 100.64.0.1 192.168.77.1:51820
h_in "$B" "$SIVEX" --config "$H_DIR/b.json" up --once --network-map "$H_DIR/map-b" >"$H_DIR/b.log" 2>&1 ||
  h_fail "up --once in B"

# The stand-in fails the first two reads of a device's peers, then hands every call to wg.
REAL_WG=$(command -v wg)
mkdir -p "$H_DIR/standin"
cat >"$H_DIR/standin/wg" <<SH
#!/bin/sh
if [ "\$1" = show ] && [ "\$3" = dump ]; then
  n=\$(cat "$H_DIR/dump-fails" 2>/dev/null || echo 0)
  if [ "\$n" -lt 2 ]; then
    echo \$((n + 1)) >"$H_DIR/dump-fails"
    echo "stand-in: device busy" >&2
    exit 1
  fi
fi
exec "$REAL_WG" "\$@"
SH
chmod +x "$H_DIR/standin/wg"

MAP=$H_DIR/map-a
LOG=$H_DIR/loop-a.log
write_map "$MAP" 100.64.0.1 "$PUB_B" 100.64.0.2 192.168.77.2:51820
h_bg loop-a h_in "$A" env PATH="$H_DIR/standin:$PATH" "$SIVEX" --config "$H_DIR/a.json" up --network-map "$MAP"

h_wait 10 "the first failed apply" grep -q 'failed to apply network map' "$LOG"
rm -f "$MAP"
h_wait 8 "the map applied by the retry" grep -q 'applied network map peers=1$' "$LOG"
h_expect_eq "failed applies" "$(count_lines "$LOG" 'failed to apply network map')" "2"
for d in 1 2; do
  grep -E "ERROR sivex_engine: failed to apply network map error=wireguard: .* cause=\".*stand-in: device busy.*\" retry_in=${d}s\$" \
    "$LOG" >/dev/null || h_fail "no failed apply with its cause and retry_in=${d}s"
done
h_expect_eq "maps read" "$(count_lines "$LOG" 'fetch failed')" "0"
h_wait 10 "ping over the overlay" h_in "$A" ping -c1 -W1 100.64.0.2
echo "passed"
