#!/bin/bash
# `up --web` for real: router R runs the program from a static map with one
# peer P (wireguard-go on both), its web password from SIVEX_WEB_PASSWORD, the
# uci stand-in first on PATH and stand-ins for "/etc/init.d/sivex" and
# "/etc/init.d/firewall". LAN host L reaches R's web UI; headless Chromium in L
# shows the live status and saves the settings form into uci, and shows a uci
# that cannot read or commit the settings as an error. P's own `up
# --once --web` on a taken port logs the bind failure and still brings its
# tunnel up.
#
#   P 192.168.77.2 <-> R 192.168.77.1 (underlay); overlay 100.64.0.0/16: R .0.1, P .0.2
#   L 10.1.0.2 <-> R lan0 10.1.0.1
# Usage: webui_e2e.sh HARNESS SIVEX STANDINS_DIR FIREWALL_FIXTURE ARTIFACT_DIR
. "$1"
h_isolate "$@"
SIVEX=$(readlink -f "$2")
STANDINS=$(readlink -f "$3")
ARTIFACTS=$(readlink -f "$5")
HERE=$(cd "$(dirname "$0")" && pwd)
PASSWORD='router pw'
AUTH="Basic $(printf 'admin:%s' "$PASSWORD" | base64)"

command -v chromium >/dev/null || h_fail "chromium is not installed (tools/install-deps installs it)"

h_etc_overlay
R=$(h_netns r)
P=$(h_netns p)
L=$(h_netns l)
h_veth "$R" 192.168.77.1/24 "$P" 192.168.77.2/24
"$H_IP" -n "$R" link add lan0 type veth peer name lan1 netns "$L"
"$H_IP" -n "$R" addr add 10.1.0.1/24 dev lan0
"$H_IP" -n "$L" addr add 10.1.0.2/24 dev lan1
"$H_IP" -n "$R" link set lan0 up
"$H_IP" -n "$L" link set lan1 up
IR=wr$H_ID
IP_=wp$H_ID
h_client r "$IR" 51820
h_client p "$IP_" 51820

map() {  # FILE LOCAL PEER PEER_ADDR ENDPOINT
  printf '{"local_address": {"addr": "%s", "prefix": 16},
  "peers": [{"public_key": "%s", "allowed_ips": [{"addr": "%s", "prefix": 32}],
             "endpoint": "%s", "keepalive_secs": 5}], "routes": []}\n' "$2" "$(cat "$H_DIR/$3.pub")" "$4" "$5" >"$1"
}
map "$H_DIR/map-r" 100.64.0.1 p 100.64.0.2 192.168.77.2:51820
map "$H_DIR/map-p" 100.64.0.2 r 100.64.0.1 192.168.77.1:51820

. "$(dirname "$0")/uci_faults.sh"
faulty_uci "$H_DIR/faulty"
export PATH="$H_DIR/faulty:$STANDINS:$PATH"
export UCI_STANDIN_DIR="$H_DIR/uci"
mkdir -p "$UCI_STANDIN_DIR" /etc/init.d /etc/sivex
cp "$4/firewall" "$4/network" "$UCI_STANDIN_DIR/"
printf "config sivex 'main'\n\toption enabled '1'\n\toption management_url 'https://mesh.example:443'\n\toption log_level 'info'\n\toption setup_key 'SETUP-KEY'\n" \
  >"$UCI_STANDIN_DIR/sivex"
cp "$STANDINS/firewall-init" /etc/init.d/firewall
cp "$STANDINS/sivex-init" /etc/init.d/sivex
export SIVEX_INIT_LOG="$H_DIR/init.log"

# P: its tunnel, and a web UI whose port is taken.
h_bg busy h_in "$P" /usr/bin/python3 -c '
import socket, threading
s = socket.socket(); s.bind(("0.0.0.0", 8088)); s.listen(1); print("bound", flush=True); threading.Event().wait()'
h_ready "port taken in P" grep -q bound "$H_DIR/busy.log"
h_in "$P" "$SIVEX" --config "$H_DIR/p.json" up --once --web --network-map "$H_DIR/map-p" >"$H_DIR/up-p.log" 2>&1 ||
  h_fail "up --once of P with a taken web port"
grep -q 'web UI failed.*binding web UI on :8088' "$H_DIR/up-p.log" || h_fail "no bind failure logged for P"
grep -q '^status: ' "$H_DIR/up-p.log" || h_fail "P's pass did not finish"

# R: the router, password from the environment only.
h_bg up-r h_in "$R" env SIVEX_WEB_PASSWORD="$PASSWORD" \
  "$SIVEX" --config "$H_DIR/r.json" up --web --network-map "$H_DIR/map-r"
h_ready "R's web UI" grep -q 'web UI listening' "$H_DIR/up-r.log"

api() {  # NS URL [AUTH]: prints "STATUS BODY"
  h_in "$1" /usr/bin/python3 -c '
import sys, urllib.request, urllib.error
req = urllib.request.Request(sys.argv[1])
if len(sys.argv) > 2: req.add_header("Authorization", sys.argv[2])
try:
    r = urllib.request.urlopen(req, timeout=3); print(r.status, r.read().decode())
except urllib.error.HTTPError as e: print(e.code, e.read().decode())
except OSError as e: print("000", e)' "$2" "${3:-}"
}
status_has() { api "$L" http://10.1.0.1:8088/api/status "$AUTH" | grep -q "$1"; }
h_ready "a handshake with P in R's status" status_has '"connected_peers":1,'
got=$(api "$L" http://10.1.0.1:8088/api/status "$AUTH")
for want in '^200 {"state":"connected","address":"100.64.0.1/16","peer_count":1,"connected_peers":1,' \
  "\"relay_connected\":false,\"iface_up\":true,\"iface\":\"$IR\",\"age_secs\":[0-9]*}$"; do
  grep -q "$want" <<<"$got" || h_fail "status [$got] does not match [$want]"
done
h_expect_eq "without credentials" "$(api "$L" http://10.1.0.1:8088/api/status)" "401 authentication required"
# Over the real tunnel: with a password set, the overlay may try too.
api "$P" http://100.64.0.1:8088/api/status "$AUTH" | grep -q '^200 {"state":"connected"' ||
  h_fail "R's web UI over the overlay with credentials"
tr '\0' ' ' </proc/$(pgrep -x sivex | head -1)/cmdline | grep -q "$PASSWORD" && h_fail "password on the command line"

# The page in Chromium, from the LAN.
mkdir -p "$H_DIR/chromium"
h_bg chromium h_in "$L" chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
  --disable-background-networking --disable-component-update --disable-sync --user-data-dir="$H_DIR/chromium" \
  --remote-debugging-address=127.0.0.1 --remote-debugging-port=9222 about:blank
h_in "$L" /usr/bin/python3 "$HERE/webui_page.py" 9222 http://10.1.0.1:8088/ "$AUTH" "$IR" "$UCI_STANDIN_DIR" \
  "$ARTIFACTS/webui_page.png" "$UCI_FAULTS" "$SIVEX_INIT_LOG" >"$H_DIR/page.log" 2>&1 || h_fail "page checks (see page.log)"
grep -qx "	option hostname 'r-web'" "$UCI_STANDIN_DIR/sivex" || h_fail "hostname not committed: $(cat "$UCI_STANDIN_DIR/sivex")"
grep -q 'setup_key\|web_password' <(grep '"set"' "$UCI_STANDIN_DIR/.log") && h_fail "a blank secret was stored"
h_ready "the reload" grep -q ' reload$' "$H_DIR/init.log"
grep -q 'web UI failed\|ERROR' "$H_DIR/up-r.log" && h_fail "R logged an error"
cat "$H_DIR/page.log"
echo "passed"
