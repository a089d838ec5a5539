# Shared set-up of the firewall's end-to-end tests (source after testing/harness.sh
# and h_isolate): router R runs sivex with an advertised LAN, peer P runs sivex
# with the matching client route, LAN host L sits behind R.
#
#   overlay 100.64.0.0/16:  R 100.64.0.1 (iface $IR)  <-wireguard-go->  P 100.64.0.2 (iface $IP_)
#   underlay 192.168.77.0/24 between R and P; LAN 10.1.0.0/24: R 10.1.0.1, L 10.1.0.2

fw_setup() {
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
  "$H_IP" -n "$L" route add default via 10.1.0.1
  IR=wr$H_ID
  IP_=wp$H_ID
  h_client r "$IR" 51820
  h_client p "$IP_" 51820
}

# fw_map FILE LOCAL PEER_NAME PEER_ADDR PEER_ENDPOINT ROUTES_JSON [ACL_JSON]
fw_map() {
  local acl=""
  [ -n "${7:-}" ] && acl=", \"acl\": $7"
  printf '{"local_address": {"addr": "%s", "prefix": 16},
  "peers": [{"public_key": "%s", "allowed_ips": [{"addr": "%s", "prefix": 32}],
             "endpoint": "%s", "keepalive_secs": 5}],
  "routes": %s%s}\n' "$2" "$(cat "$H_DIR/$3.pub")" "$4" "$5" "$6" "$acl" >"$1"
}

# fw_up NAME NS [ARGS...]: one `up --once` pass of client NAME in NS. Each
# client has its own /etc/sivex ($H_DIR/etc-NAME), as separate machines do.
fw_up() { fw_pass "$@" || h_fail "up --once of $1"; }

# fw_pass NAME NS [ARGS...]: the same pass, its exit status returned.
fw_pass() {
  local name=$1 ns=$2
  shift 2
  mkdir -p /etc/sivex "$H_DIR/etc-$name"
  h_in "$ns" unshare --mount --propagation private sh -c 'mount --bind "$0" /etc/sivex && exec "$@"' \
    "$H_DIR/etc-$name" "$SIVEX" --config "$H_DIR/$name.json" up --once --network-map "$H_DIR/map-$name" "$@" \
    >>"$H_DIR/up-$name.log" 2>&1
}

# fw_lock_once DIR: an "iptables" in DIR that answers its first delete as iptables
# does while another program holds the xtables lock (exit 4), then runs the real one.
fw_lock_once() {
  local real
  real=$(command -v iptables)
  mkdir -p "$1"
  cat >"$1/iptables" <<WRAPPER
#!/bin/sh
case " \$* " in
*" -D "*)
  if [ ! -e "$1/held" ]; then
    : >"$1/held"
    echo "Another app is currently holding the xtables lock. Perhaps you want to use the -w option?" >&2
    exit 4
  fi ;;
esac
exec "$real" "\$@"
WRAPPER
  chmod +x "$1/iptables"
}

# fw_echo_server NS PORT...: TCP servers that answer each connection with the
# client's address.
fw_echo_server() {
  local ns=$1
  shift
  h_bg "echo-$ns-$1" h_in "$ns" /usr/bin/python3 -c '
import socket, sys, threading
def serve(port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", port))
    s.listen(8)
    while True:
        c, addr = s.accept()
        c.sendall(addr[0].encode())
        c.close()
for p in sys.argv[1:]:
    threading.Thread(target=serve, args=(int(p),), daemon=True).start()
print("listening", flush=True)
threading.Event().wait()' "$@"
  h_ready "echo server in $ns" grep -q listening "$H_DIR/echo-$ns-$1.log"
}

# fw_ask NS ADDR PORT: prints what the server at ADDR:PORT answers ("" when it
# cannot be reached within 2 s).
fw_ask() {
  h_in "$1" /usr/bin/python3 -c '
import socket, sys
try:
    c = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=2)
    print(c.recv(100).decode())
except OSError:
    print("")' "$2" "$3"
}

# fw_await NS ADDR PORT: waits until the server at ADDR:PORT answers from NS, as it does
# once the tunnel's first handshake is done.
fw_await() { h_ready "$2:$3 answering in $1" fw_answers "$@"; }
fw_answers() { [ -n "$(fw_ask "$@")" ]; }
