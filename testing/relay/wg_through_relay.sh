#!/bin/bash
# Two wireguard-go interfaces in namespaces with no route to each other; each peer's endpoint is
# the local relay client's loopback proxy, and only the fake relay (in a third namespace) joins
# them. A handshake and a ping must pass; a datagram sent to a proxy from another local port must
# never reach the relay.
#   wg_through_relay.sh HARNESS RELAY_DRIVER FAKE_RELAY
. "$1"
h_isolate "$@"
DRIVER=$2
FAKE=$3

A=$(h_netns a)
B=$(h_netns b)
R=$(h_netns r)
h_veth "$A" 10.77.1.1/24 "$R" 10.77.1.2/24
"$H_IP" -n "$B" link add vb0 type veth peer name vb1 netns "$R" || h_fail "veth b <-> r"
"$H_IP" -n "$B" addr add 10.77.2.1/24 dev vb0
"$H_IP" -n "$R" addr add 10.77.2.2/24 dev vb1
"$H_IP" -n "$B" link set vb0 up
"$H_IP" -n "$R" link set vb1 up

# The test's own CA and a relay certificate for both of the relay's addresses.
cd "$H_DIR" || exit 1
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=sivex relay test CA" \
  -keyout ca.key -out ca.pem 2>/dev/null || h_fail "test CA"
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=relay.test" \
  -keyout relay.key -out relay.csr 2>/dev/null
printf 'subjectAltName=IP:10.77.1.2,IP:10.77.2.2\n' >ext.cnf
openssl x509 -req -in relay.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf \
  -out relay.pem 2>/dev/null || h_fail "relay certificate"

: >journal.jsonl
h_bg relay h_in "$R" /usr/bin/python3 "$FAKE" --host 0.0.0.0 --port 8443 --cert relay.pem --key relay.key \
  --journal "$H_DIR/journal.jsonl"
h_wait 10 "fake relay listening" grep -q listening journal.jsonl

umask 077
for side in a b; do
  wg genkey >"$side.key"
  wg pubkey <"$side.key" >"$side.pub"
done
PUB_A=$(cat a.pub)
PUB_B=$(cat b.pub)

# side NS OWN_PUB PEER_PUB RELAY_ADDR
start_client() {
  h_bg "client-$1" h_in "$2" env SIVEX_LOG=info "$DRIVER" run "url=rels://$5:8443" "key=$3" payload=token \
    "ca=$H_DIR/ca.pem" wg_port=51820 "peers=$4"
}
start_client a "$A" "$PUB_A" "$PUB_B" 10.77.1.2
start_client b "$B" "$PUB_B" "$PUB_A" 10.77.2.2
h_wait 10 "client a authenticated" grep -q "relay: connected + authed" "$H_DIR/client-a.log"
h_wait 10 "client b authenticated" grep -q "relay: connected + authed" "$H_DIR/client-b.log"
PROXY_A=$(sed -n 's/^proxy [^ ]* //p' "$H_DIR/client-a.log")
PROXY_B=$(sed -n 's/^proxy [^ ]* //p' "$H_DIR/client-b.log")
[ -n "$PROXY_A" ] && [ -n "$PROXY_B" ] || h_fail "no proxy ports"

# side NS OWN_KEY OVERLAY PEER_PUB PEER_OVERLAY PROXY_PORT
# (wireguard-go's control sockets share /run/wireguard, so the names differ.)
wg_up() {
  h_in "$2" ip link add "wg$1" type wireguard || h_fail "wireguard-go in $1"
  h_in "$2" wg set "wg$1" private-key "$H_DIR/$3" listen-port 51820 \
    peer "$5" allowed-ips "$6/32" endpoint "127.0.0.1:$7" || h_fail "wg set in $1"
  h_in "$2" ip addr add "$4/24" dev "wg$1"
  h_in "$2" ip link set "wg$1" up
}
wg_up a "$A" a.key 10.99.0.1 "$PUB_B" 10.99.0.2 "$PROXY_A"
wg_up b "$B" b.key 10.99.0.2 "$PUB_A" 10.99.0.1 "$PROXY_B"

h_in "$A" ping -c 3 -W 2 10.99.0.2 >"$H_DIR/ping.log" 2>&1 || h_fail "no ping through the relay"
h_in "$A" wg show wga latest-handshakes | awk '{ exit !($2 > 0) }' || h_fail "no WireGuard handshake"
grep -q '"event": "transport"' journal.jsonl || h_fail "traffic did not go through the relay"

# A forged datagram of a length WireGuard never sends, from another local port of namespace A.
h_in "$A" /usr/bin/python3 -c "
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.sendto(b'x' * 777, ('127.0.0.1', $PROXY_A))
"
h_in "$A" ping -c 1 -W 2 10.99.0.2 >/dev/null 2>&1 || h_fail "ping after the forged datagram"
sleep 0.5
if grep '"event": "transport"' journal.jsonl | grep -q '"len": 777'; then
  h_fail "the forged datagram reached the relay"
fi
echo "PASS wg_through_relay"
