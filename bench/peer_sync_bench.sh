#!/bin/bash
# Runs peer_sync_bench against wireguard-go in a private namespace (as root),
# for each size, the diff sync and, with --per-peer, also the old per-peer way.
#
#   bench/peer_sync_bench.sh BUILD_DIR [--per-peer] [PEERS...]    (default: 1000 10000)
. "$(dirname "$0")/../testing/harness.sh"
h_isolate "$@"
BENCH=$1/bench/peer_sync_bench
shift
PER_PEER=0
[ "${1:-}" = --per-peer ] && { PER_PEER=1; shift; }
[ $# -gt 0 ] || set -- 1000 10000

A=$(h_netns a)
n=0
for peers in "$@"; do
  n=$((n + 1))
  IF=wgb$n
  # The link stays down: wireguard-go then starts no per-peer workers, so the
  # figures are the sync's own.
  h_in "$A" ip link add dev "$IF" type wireguard || h_fail "no interface"
  h_in "$A" "$BENCH" "$IF" "$peers" || h_fail "bench $peers"
  [ $PER_PEER = 1 ] && { h_in "$A" "$BENCH" --per-peer "$IF" "$peers" || h_fail "per-peer bench $peers"; }
  h_in "$A" ip link del dev "$IF"
done
