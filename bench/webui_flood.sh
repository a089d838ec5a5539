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
h_etc_overlay
R=$(h_netns r)
h_client r "wr$H_ID" 51820
h_client p "wp$H_ID" 51820
printf '{"local_address": {"addr": "100.64.0.1", "prefix": 16},
  "peers": [{"public_key": "%s", "allowed_ips": [{"addr": "100.64.0.2", "prefix": 32}],
             "endpoint": "192.0.2.2:51820", "keepalive_secs": 25}], "routes": []}\n' "$(cat "$H_DIR/p.pub")" >"$H_DIR/map"

h_bg up h_in "$R" "$SIVEX" --config "$H_DIR/r.json" up --network-map "$H_DIR/map" --web --web-password benchpw
shell=$!
h_ready "web UI" h_in "$R" /usr/bin/python3 -c 'import socket; socket.create_connection(("127.0.0.1", 8088), timeout=1)'
pid=$(cat /proc/$shell/task/*/children | awk '{print $1}')
h_in "$R" /usr/bin/python3 "$BENCH_DIR/webui_flood.py" "$pid" 8088 benchpw "$SECONDS_EACH"
kill "$pid"
