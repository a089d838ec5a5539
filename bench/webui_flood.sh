#!/bin/bash
# What clients that keep sending after their reply cost `up --web`: the client's CPU seconds
# while one of them sends for 15 s, and how long a newcomer with the password waits while 16 of
# them hold every place (bench/webui_flood.py). The same `up` from a static map as
# bench/webui_rss.sh, in a private namespace.
#
#   bench/webui_flood.sh build/cli/sivex [SECONDS]   (root)
. "$(dirname "$0")/../testing/harness.sh"
h_isolate "$@"
SIVEX=$(readlink -f "$1")
SECONDS_EACH=${2:-15}
BENCH_DIR=$(cd "$(dirname "$0")" && pwd)
. "$(dirname "$0")/one_peer_up.sh"

h_bg up h_in "$R" "$SIVEX" --config "$H_DIR/r.json" up --network-map "$H_DIR/map" --web --web-password benchpw
shell=$!
h_ready "web UI" h_in "$R" /usr/bin/python3 -c 'import socket; socket.create_connection(("127.0.0.1", 8088), timeout=1)'
pid=$(cat /proc/$shell/task/*/children | awk '{print $1}')
h_in "$R" /usr/bin/python3 "$BENCH_DIR/webui_flood.py" "$pid" 8088 benchpw "$SECONDS_EACH"
kill "$pid"
