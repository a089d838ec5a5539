#!/bin/bash
# A long-running client against the fake management service keeps its Sync stream: frames
# without a map are skipped; a stream that ends or goes silent is reopened; when the service
# restarts, the client retries with the back-off (1 s, 2 s, ...), reconnects and re-applies.
# Usage: grpc_reconnect.sh HARNESS SIVEX FAKE
. "$1"
h_isolate "$@"
SIVEX=$2
FAKE=$3
. "$(dirname "$0")/grpc_lib.sh"
h_etc_overlay

g_fake_pair --heartbeat 1 --setup-key SK-reconnect-e2e
h_client a "$IA" 51820 "$URL"
PA=$(cat "$H_DIR/a.pub")
LOG=$H_DIR/up-a.log

# Frames without a map every second keep the stream alive under a frame wait shortened to 4 s.
h_bg up-a h_in "$A" env SIVEX_SYNC_FRAME_WAIT_MS_FOR_TEST=4000 SIVEX_SETUP_KEY=SK-reconnect-e2e \
  SIVEX_LOG=info,sivex_engine::grpc_source=debug "$SIVEX" --config "$H_DIR/a.json" up
g_wait_count 20 "$LOG" "applied network map" 1
g_wait_count 10 "$LOG" "grpc: sync frame without a network map; awaiting next" 2
h_expect_eq "streams opened" "$(g_count "$LOG" "grpc: sync stream open")" "1"

g_ctl end "$PA" >/dev/null
g_wait_count 15 "$LOG" 'fetch failed error=sync stream closed by server cause="sync stream closed by server" retry_in=1s' 1
g_wait_count 15 "$LOG" "grpc: sync stream open" 2
g_ctl silence "$PA" >/dev/null
g_wait_count 20 "$LOG" 'fetch failed error=sync stream idle for 4s — reconnecting cause="sync stream idle for 4s — reconnecting" retry_in=1s' 1
g_wait_count 15 "$LOG" "grpc: sync stream open" 3

# Down for 12 s, longer than the 10 s pause after an apply, so the retries meet a closed port.
applied=$(g_count "$LOG" "applied network map")
g_ctl restart 12 >/dev/null
g_wait_count 40 "$LOG" "grpc: sync stream open" 4
grep -q 'WARN sivex_engine: fetch failed .*retry_in=2s$' "$LOG" || h_fail "no 2 s retry"
g_wait_count 10 "$LOG" "applied network map" $((applied + 1))
h_expect_eq "the peer logged in again" "$(g_state 'len(s["logins"])')" "4"
grep -qF "SK-reconnect-e2e" "$LOG" && h_fail "the setup key was logged"
echo "passed"
