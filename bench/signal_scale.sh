#!/bin/bash
# Signalling at scale: one client with 1,000 peers in a static map (with relay settings) against
# the fake signal and relay services; after the first minute, prints the Offers it sent, its
# resident memory and its open descriptors. Peers are keys nobody holds, so nothing answers and
# every retry fires: the worst case for the offer schedule.
# Usage: bench/signal_scale.sh PATH-TO-SIVEX [PEERS] [SECONDS]
T=$(cd "$(dirname "$0")/../testing" && pwd)
. "$T/harness.sh"
h_isolate "$@"
SIVEX=$(realpath "$1")
PEERS=${2:-1000}
SECS=${3:-60}
FAKE_MGMT=$T/mgmt/fake_mgmt_sync.py
FAKE_SIGNAL=$T/signal/fake_signal.py
FAKE_RELAY=$T/relay/fake_relay.py
. "$T/signal/lib.sh"

s_topology
s_pki
s_clients
echo '[]' >"$H_DIR/keys.json"
s_relay_up
s_signal_up
/usr/bin/python3 - "$PEERS" "$H_DIR/map.json" <<'PY'
import base64, json, sys
from nacl.public import PrivateKey
n, path = int(sys.argv[1]), sys.argv[2]
peers = [{"public_key": base64.b64encode(bytes(PrivateKey.generate().public_key)).decode(),
          "allowed_ips": [{"addr": "100.65.%d.%d" % (i // 250, i % 250 + 1), "prefix": 32}],
          "keepalive_secs": 25} for i in range(n)]
json.dump({"local_address": {"addr": "100.64.0.1", "prefix": 16}, "peers": peers,
           "relay": {"relay_url": "rels://10.201.0.1:8443", "token_payload": "t", "token_signature": "",
                     "signal_url": "http://10.201.0.1:10000", "stun_servers": []}}, open(path, "w"))
PY
h_bg up-a h_in "$A" env SIVEX_RELAY_CA_FOR_TEST="$H_DIR/ca.pem" "$SIVEX" --config "$H_DIR/a.json" up \
  --network-map "$H_DIR/map.json"
h_wait 60 "the first apply" grep -q "applied network map" "$H_DIR/up-a.log"
START=$(date +%s.%N)
sleep "$SECS"
PID=$(pgrep -f -n "sivex --config $H_DIR/a.json")
OFFERS=$(/usr/bin/python3 -c "
import json
print(sum(1 for l in open('$H_DIR/signal.jsonl') if json.loads(l).get('body') is None or True))")
printf 'peers %s, %s s after the first apply: offers sent %s, VmRSS %s, open fds %s, threads %s\n' \
  "$PEERS" "$SECS" "$OFFERS" "$(awk '/VmRSS/ { print $2 " " $3 }' "/proc/$PID/status")" \
  "$(ls "/proc/$PID/fd" | wc -l)" "$(awk '/Threads/ { print $2 }' "/proc/$PID/status")"
grep -c "relay: endpoint failed" "$H_DIR/up-a.log" | sed 's/^/endpoint failures: /'
grep -m3 -E "WARN|ERROR" "$H_DIR/up-a.log"
