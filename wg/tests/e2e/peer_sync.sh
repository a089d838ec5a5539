#!/bin/bash
# sync_peers against the real wg and wireguard-go: an unchanged list costs one
# `wg show IF dump` and no `wg set`; a peer removed, altered or added by hand is
# put right by the next sync; a keep-alive of 0 switches an earlier one off; an
# endpoint the list no longer gives stays as the device has it.
# Usage: peer_sync.sh HARNESS DRIVER
. "$1"
h_isolate "$@"
DRIVER=$2

A=$(h_netns a)
IF=wgs$H_ID
KA=$(wg genkey)
for p in B C D E; do eval "P$p=\$(wg genkey | wg pubkey)"; done
h_in "$A" "$DRIVER" up "$IF" "$KA" 100.64.0.1/16 51820 >"$H_DIR/up.log" 2>&1 || h_fail "up"
h_record wg
export SIVEX_LOG=sivex_wg=debug

# What the device holds, without the counters: key, endpoint, allowed IPs, keep-alive.
state() { h_in "$A" wg show "$IF" dump | tail -n +2 | cut -f1,3,4,8 | sort; }
sync() { h_in "$A" "$DRIVER" peers "$IF" "$@" >"$H_DIR/sync.log" 2>&1 || h_fail "sync $*"; }
wg_runs() { grep -c '^\["wg"' "$SIVEX_ARGV_LOG"; }
MAP=("$PB" 100.64.0.2/32 192.0.2.2:51821 25 "$PC" 100.64.0.3/32,10.3.0.0/24 - 0 "$PD" 100.64.0.4/32 192.0.2.4:51820 0)

sync "${MAP[@]}"
WANT=$(printf '%s\t%s\t%s\t%s\n' "$PB" 192.0.2.2:51821 100.64.0.2/32 25 "$PC" "(none)" 10.3.0.0/24,100.64.0.3/32 off \
  "$PD" 192.0.2.4:51820 100.64.0.4/32 off | sort)
# The device may list allowed IPs in any order.
norm() {
  local key ep ips ka
  while IFS=$'\t' read -r key ep ips ka; do
    printf '%s\t%s\t%s\t%s\n' "$key" "$ep" "$(tr , '\n' <<<"$ips" | sort | paste -sd,)" "$ka"
  done
}
h_expect_eq "first sync" "$(state | norm)" "$(norm <<<"$WANT")"

# Unchanged: one dump, no set, no per-peer log line.
h_argv_reset
sync "${MAP[@]}"
h_expect_eq "runs of an unchanged sync" "$(h_argv_log)" "[\"wg\", \"show\", \"$IF\", \"dump\"]"
grep -q 'set peer\|removing stale peer' "$H_DIR/sync.log" && h_fail "an unchanged sync logged a peer"

# By hand: C removed, B's allowed IPs and keep-alive altered, E added.
h_in "$A" wg set "$IF" peer "$PC" remove peer "$PB" allowed-ips 10.99.0.0/16 persistent-keepalive 5 \
  peer "$PE" allowed-ips 100.64.0.5/32
h_argv_reset
sync "${MAP[@]}"
h_expect_eq "runs of the healing sync" "$(wg_runs)" 2
h_expect_eq "healed" "$(state | norm)" "$(norm <<<"$WANT")"
for p in "$PB" "$PC"; do
  grep -qF "set peer iface=\"$IF\" peer=$p" "$H_DIR/sync.log" || h_fail "no set-peer line for $p"
done
grep -qF "removing stale peer iface=\"$IF\" peer=$PE" "$H_DIR/sync.log" || h_fail "no stale-peer line for E"
h_expect_eq "log lines of the healing sync" "$(grep -c 'set peer\|removing stale peer' "$H_DIR/sync.log")" 3

# Keep-alive 0 switches B's off; D without an endpoint keeps the device's.
sync "$PB" 100.64.0.2/32 192.0.2.2:51821 0 "$PC" 100.64.0.3/32,10.3.0.0/24 - 0 "$PD" 100.64.0.4/32 - 0
h_expect_eq "B's keep-alive" "$(h_in "$A" wg show "$IF" persistent-keepalive | grep -F "$PB" | cut -f2)" off
h_expect_eq "D's endpoint" "$(h_in "$A" wg show "$IF" endpoints | grep -F "$PD" | cut -f2)" 192.0.2.4:51820
grep -qxF "[\"wg\", \"set\", \"$IF\", \"peer\", \"$PB\", \"persistent-keepalive\", \"0\"]" "$SIVEX_ARGV_LOG" ||
  h_fail "keep-alive clause"
echo "peer_sync: ok"
