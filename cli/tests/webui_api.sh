#!/bin/bash
# The web UI's API over real sockets (webui_api.py holds the cases). Two
# servers run in namespace S: A without a password, B with one. Around S:
#
#   L (LAN)      lan1 192.168.50.2/24  <->  S lan0 192.168.50.1/24
#                lo   198.51.100.7/32 ("other": S routes it via L, it is on no S network)
#   O (overlay)  ov1  100.64.0.2/16    <->  S $IFACE 100.64.0.1/16 (the interface
#                                            the servers are told is WireGuard's)
#
# `wg` is a stand-in printing two handshakes (one fresh, one stale) and failing
# while $H_DIR/wg-fails exists; `uci` is the uci stand-in (a set of the value
# FAILME fails; more below); "/etc/init.d/sivex" records reloads.
# Usage: webui_api.sh HARNESS DRIVER STANDINS_DIR
. "$1"
h_isolate "$@"
DRIVER=$(readlink -f "$2")
STANDINS=$(readlink -f "$3")
HERE=$(cd "$(dirname "$0")" && pwd)

S=$(h_netns s)
L=$(h_netns l)
O=$(h_netns o)
IFACE=wt$H_ID
h_veth "$S" 192.168.50.1/24 "$L" 192.168.50.2/24
"$H_IP" -n "$S" link set veth0 name lan0
"$H_IP" -n "$S" link set lan0 up
"$H_IP" -n "$L" addr add 198.51.100.7/32 dev lo
"$H_IP" -n "$S" route add 198.51.100.7/32 via 192.168.50.2
"$H_IP" -n "$S" link add "$IFACE" type veth peer name ov1 netns "$O"
"$H_IP" -n "$S" addr add 100.64.0.1/16 dev "$IFACE"
"$H_IP" -n "$O" addr add 100.64.0.2/16 dev ov1
"$H_IP" -n "$S" link set "$IFACE" up
"$H_IP" -n "$O" link set ov1 up
"$H_IP" -n "$O" route add default via 100.64.0.1

. "$(dirname "$0")/uci_faults.sh"
faulty_uci "$H_DIR/bin"
cat >"$H_DIR/bin/wg" <<EOF
#!/bin/sh
[ -e "$H_DIR/wg-fails" ] && { echo "Unable to access interface: No such device" >&2; exit 1; }
now=\$(date +%s)
printf 'peerA=\t%s\npeerB=\t%s\npeerC=\t0\n' \$((now - 20)) \$((now - 400))
EOF
chmod +x "$H_DIR/bin/wg"
export PATH="$H_DIR/bin:$PATH"
export UCI_STANDIN_DIR="$H_DIR/uci" UCI_STANDIN_FAIL='=FAILME$'
mkdir -p "$UCI_STANDIN_DIR"
printf "config sivex 'main'\n\toption enabled '1'\n\toption management_url 'https://mesh.example:443'\n\toption log_level 'info'\n\toption web_enabled '1'\n\toption web_port '8088'\n\toption setup_key 'SETUP-KEY'\n" \
  >"$UCI_STANDIN_DIR/sivex"

h_etc_overlay
mkdir -p /etc/init.d
cp "$STANDINS/sivex-init" /etc/init.d/sivex
export SIVEX_INIT_LOG="$H_DIR/init.log"

export SIVEX_LOG=debug
h_bg server-a h_in "$S" "$DRIVER" 8088 "$IFACE"
SHELL_A=$!
h_bg server-b h_in "$S" env WEBUI_PASSWORD='pa:ss wörd' "$DRIVER" 8089 "$IFACE"
h_ready "server A" grep -q "web UI listening" "$H_DIR/server-a.log"
h_ready "server B" grep -q "web UI listening" "$H_DIR/server-b.log"
# h_bg's subshell runs `ip netns exec`, which becomes the driver.
PID_A=$(cat /proc/$SHELL_A/task/*/children | awk '{print $1}')
[ -n "$PID_A" ] || h_fail "no pid of server A"
/usr/bin/python3 - "$H_DIR/env.json" <<EOF
import json, sys
json.dump({"S": "$S", "L": "$L", "O": "$O", "iface": "$IFACE", "lan_addr": "192.168.50.1",
           "overlay_addr": "100.64.0.1", "other_src": "198.51.100.7", "port_open": 8088, "port_pw": 8089,
           "password": "pa:ss wörd", "pid_open": $PID_A, "uci_dir": "$UCI_STANDIN_DIR", "uci_faults": "$UCI_FAULTS",
           "init_log": "$SIVEX_INIT_LOG"}, open(sys.argv[1], "w"))
EOF
/usr/bin/python3 "$HERE/webui_api.py" "$H_DIR" || h_fail "API cases failed"
