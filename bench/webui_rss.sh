#!/bin/bash
# The resident memory that `up --web` adds: the same `up` from a static map
# (wireguard-go, one peer) in a private namespace, without and with --web, read
# from /proc after it settled, and again with --web after 200 requests.
#
#   bench/webui_rss.sh build/cli/sivex [SECONDS_TO_SETTLE]   (root)
. "$(dirname "$0")/../testing/harness.sh"
h_isolate "$@"
SIVEX=$(readlink -f "$1")
SETTLE=${2:-4}
. "$(dirname "$0")/one_peer_up.sh"

rss() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
run() {  # NAME ARGS...: starts up, prints its pid once settled
  local name=$1
  shift
  h_bg "$name" h_in "$R" "$SIVEX" --config "$H_DIR/r.json" up --network-map "$H_DIR/map" "$@"
  local shell=$!
  sleep "$SETTLE"
  cat /proc/$shell/task/*/children | awk '{print $1}'
}
stop() { kill "$1"; sleep 0.5; h_in "$R" "$SIVEX" --config "$H_DIR/r.json" down >/dev/null 2>&1; sleep 0.5; }

pid=$(run plain)
plain=$(rss "$pid")
stop "$pid"
pid=$(run web --web)
web=$(rss "$pid")
h_in "$R" /usr/bin/python3 -c '
import urllib.request
for _ in range(200):
    urllib.request.urlopen("http://127.0.0.1:8088/api/status", timeout=5).read()' || echo "requests failed"
served=$(rss "$pid")
stop "$pid"
echo "VmRSS without --web: ${plain} KiB"
echo "VmRSS with --web:    ${web} KiB (+$((web - plain)) KiB)"
echo "after 200 requests:  ${served} KiB (+$((served - plain)) KiB)"
