#!/bin/bash
# A long-running `up`: started before its map file exists it backs off 1s, 2s,
# 4s and applies the file once it appears; an edited file is applied within one
# rhythm; with the file gone, a local address that shadows a client route makes
# the watch trigger a re-apply that removes the route.
# Usage: loop.sh HARNESS SIVEX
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

MAP=$H_DIR/map-a
LOG=$H_DIR/loop-a.log
START=$SECONDS
h_bg loop-a h_in "$A" "$SIVEX" --config "$H_DIR/a.json" up --network-map "$MAP"

# No file yet: the fetches fail and back off.
h_wait 8 "third failed fetch" grep -q 'retry_in=4s$' "$LOG"
for d in 1 2 4; do
  grep -qF "WARN sivex_engine: fetch failed error=io: No such file or directory (os error 2) cause=\"io: No such file or directory (os error 2): No such file or directory (os error 2)\" retry_in=${d}s" "$LOG" ||
    h_fail "no fetch failure with retry_in=${d}s"
done
write_map "$MAP" 100.64.0.1 "$PUB_B" 100.64.0.2 192.168.77.2:51820
h_wait 8 "the map applied once it appeared" grep -q 'applied network map peers=1$' "$LOG"
h_expect_eq "fetch failures before the apply" "$(count_lines "$LOG" 'fetch failed')" "3"
h_wait 15 "ping over the overlay" h_in "$A" ping -c1 -W1 100.64.0.2

# An edited file is applied at the next pass, at most one rhythm later.
write_map "$MAP" 100.64.0.1 "$PUB_B" 100.64.0.2 192.168.77.2:51820 \
  '[{"network": {"addr": "198.51.100.0", "prefix": 24}, "peer": "'"$PUB_B"'"}]'
h_wait 14 "the edited map's route" sh -c "ip netns exec $A ip -o route show dev $IA | grep -q '^198\.51\.100\.0/24 '"
grep -q 'INFO sivex_engine: installed client routes routes=1$' "$LOG" || h_fail "no route line"

# Without the file the fetches fail again and the last map stays applied; a local
# address inside the routed network, added after the watch's first reading,
# makes the watch notice and the re-apply drop the now shadowed route.
rm -f "$MAP"
while [ $((SECONDS - START)) -lt 16 ]; do sleep 0.5; done
h_in "$A" ip addr add 198.51.100.1/24 dev lo
h_wait 20 "the re-apply after the local change" grep -q 'INFO sivex_engine: local networks changed — re-evaluating routes$' "$LOG"
grep -q 'INFO sivex_engine: skipped routes shadowing local networks skipped=1$' "$LOG" || h_fail "no skipped line"
grep -q 'INFO sivex_engine: removing routes that are no longer usable count=1$' "$LOG" || h_fail "no removal line"
h_in "$A" ip -o route show dev "$IA" | grep -q '^198\.51\.100\.0/24 ' && h_fail "the shadowed route is still there"
h_in "$A" ping -c1 -W2 100.64.0.2 >/dev/null || h_fail "the tunnel did not survive the re-apply"
echo "passed"
