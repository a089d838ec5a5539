#!/bin/bash
# Resident memory of `sivex up` on a realistic router load: 100 peers in the network map,
# the management stream over TLS, the signal stream open and the relay connected (the
# fakes from testing/, in namespaces). Prints VmRSS and VmHWM once the map is applied and
# the relay is connected, and again after SETTLE more seconds of Offers and keepalives.
#
#   bench/rss_up.sh [STATIC_BINARY] [SETTLE_SECONDS]      (root)
#   HEAPTRACK_OUT=/path/prefix bench/rss_up.sh ...        (the test build, dynamic, under heaptrack)
#
# Management over TLS needs a binary that trusts a test CA, which only a test build can: this
# script keeps one in build-rss/ (SIVEX_TEST_CA = build-rss-ca/ca.pem), built the way the router
# binary is (static, -Os, LTO) and builds it when needed. A release binary given as STATIC_BINARY
# refuses every test CA by design, for the relay too, so it is measured with the management
# stream over plain http and its relay connection failing verification (and retrying).
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${H_ISOLATED:-}" ]; then
  CA_DIR=$ROOT/build-rss-ca
  if [ ! -s "$CA_DIR/ca.pem" ]; then
    mkdir -p "$CA_DIR"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3650 \
      -subj "/CN=sivex bench CA" -addext "basicConstraints=critical,CA:TRUE" \
      -addext "keyUsage=critical,keyCertSign" -keyout "$CA_DIR/ca.key" -out "$CA_DIR/ca.pem" 2>/dev/null
  fi
  # RelWithDebInfo is a test build type; its flags are made the router build's.
  # (heaptrack hooks the C library's allocator from outside: only a dynamic binary lets it.)
  STATIC_LINK=ON
  [ -n "${HEAPTRACK_OUT:-}" ] && STATIC_LINK=OFF
  cmake -S "$ROOT" -B "$ROOT/build-rss" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSIVEX_STATIC=$STATIC_LINK \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-Os -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-Os -DNDEBUG" \
    -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=ON -DSIVEX_TEST_CA="$CA_DIR/ca.pem" >/dev/null
  ninja -C "$ROOT/build-rss" -j "${JOBS:-3}" sivex >/dev/null
fi
. "$ROOT/testing/harness.sh"
h_isolate "$@"
set +e  # the harness's cleanup and waits report failures themselves
STATIC=${1:+$(readlink -f "$1")}
SETTLE=${2:-10}
CA_DIR=$ROOT/build-rss-ca
PEERS=100
FAKE_MGMT_TLS=$ROOT/bench/fake_mgmt_tls.py
FAKE_SIGNAL=$ROOT/testing/signal/fake_signal.py
FAKE_RELAY=$ROOT/testing/relay/fake_relay.py
SIVEX=$ROOT/build-rss/cli/sivex
. "$ROOT/testing/signal/lib.sh"
h_etc_overlay

s_topology
s_pki
# The management service's certificate, from the CA the test build trusts.
( cd "$H_DIR" &&
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=mgmt.test" \
    -keyout mgmt.key -out mgmt.csr &&
  printf 'subjectAltName=IP:%s,DNS:mgmt.test\n' "$SVC" >mgmt.cnf &&
  openssl x509 -req -in mgmt.csr -CA "$CA_DIR/ca.pem" -CAkey "$CA_DIR/ca.key" -CAcreateserial \
    -days 2 -extfile mgmt.cnf -out mgmt.pem ) >/dev/null 2>&1 || h_fail "management certificate"

# The scenario: relay and signal settings, and PEERS remote peers that never answer (each one
# still gets its WireGuard peer, its Offers and its place in every table).
/usr/bin/python3 - "$SVC" "$PEERS" >"$H_DIR/scenario.json" <<'PY'
import base64, json, os, sys
svc, n = sys.argv[1], int(sys.argv[2])
peers = [{"wgPubKey": base64.b64encode(os.urandom(32)).decode(),
          "allowedIps": ["100.64.%d.%d/32" % (1 + i // 250, 1 + i % 250)],
          "fqdn": "peer%d.sivex.test" % i, "agentVersion": "bench"} for i in range(n)]
print(json.dumps({
    "server_config": {"relay": {"urls": ["rels://%s:8443" % svc], "token_payload": "token-payload",
                                "token_signature": ""},
                      "signal": {"uri": "http://%s:10000" % svc}},
    "network_map": {"remotePeers": peers}}))
PY

s_relay_up
h_client a "ra$H_ID" 51820 "https://$SVC:33073"
/usr/bin/python3 -c "
import json, sys
print(json.dumps([json.load(open(sys.argv[1]))['private_key']]))" "$H_DIR/a.json" >"$H_DIR/keys.json"
s_signal_up

# mgmt_up SCHEME: the mesh fake on $SVC:33073, over TLS (https) or not (http).
mgmt_up() {
  local fake=("$ROOT/testing/mgmt/fake_mgmt_sync.py")
  [ "$1" = https ] && fake=("$FAKE_MGMT_TLS" "$H_DIR/mgmt.pem" "$H_DIR/mgmt.key")
  rm -f "$H_DIR/fake.sock"
  h_bg fake h_in "$S" /usr/bin/python3 "${fake[@]}" serve --control "$H_DIR/fake.sock" \
    --host "$SVC" --port 33073 --heartbeat 1 --setup-key SK-bench --scenario "$H_DIR/scenario.json"
  MGMT_PID=$!
  h_wait 20 "the fake management service" sh -c "grep -q '^PORT' '$H_DIR/fake.log' && test -S '$H_DIR/fake.sock'"
}

# measure LABEL BINARY SCHEME RELAY_LINE: one `up` from scratch until the map is applied and
# RELAY_LINE is logged; prints its figures then and SETTLE seconds later.
measure() {
  local label=$1 bin=$2 scheme=$3 relay_line=$4 log pid
  log=up-$scheme
  sed -i "s|\"management_url\": \"[a-z]*://|\"management_url\": \"$scheme://|" "$H_DIR/a.json"
  local wrap=()
  [ -n "${HEAPTRACK_OUT:-}" ] && [ "$scheme" = https ] && wrap=(heaptrack -o "$HEAPTRACK_OUT")
  h_bg "$log" h_in "$A" env SIVEX_SETUP_KEY=SK-bench SIVEX_RELAY_CA_FOR_TEST="$H_DIR/ca.pem" \
    SIVEX_LOG=info "${wrap[@]}" "$bin" --config "$H_DIR/a.json" up
  local shell=$!
  h_wait 60 "$label: map with $PEERS peers applied" grep -q "applied network map.*peers=$PEERS" "$H_DIR/$log.log"
  h_wait 30 "$label: $relay_line" grep -q "$relay_line" "$H_DIR/$log.log"
  h_wait 10 "$label: signal stream open" grep -q "signal: stream open" "$H_DIR/$log.log"
  pid=$(pgrep -n -x sivex)  # this PID namespace's only one
  local wg_peers
  wg_peers=$(h_in "$A" wg show "ra$H_ID" peers | wc -l)
  printf '%-28s peers in wg %3s  %s\n' "$label (map applied)" "$wg_peers" "$(figures "$pid")"
  # This machine's kernel maps a program's whole text on first touch (a four-line static C
  # program shows all of its text resident), so VmRSS counts text that never runs. The pages
  # used while running steadily are the ones whose accessed bit comes back after a clear.
  echo 1 >"/proc/$pid/clear_refs"
  sleep "$SETTLE"
  printf '%-28s peers in wg %3s  %s\n' "$label (+${SETTLE}s)" "$wg_peers" "$(figures "$pid")"
  printf '%-28s used in those %ss: %s KiB (of it anonymous: %s KiB)\n' "" "$SETTLE" \
    "$(awk '/^Referenced:/ {print $2}' "/proc/$pid/smaps_rollup")" \
    "$(awk '/^Anonymous:/ {print $2}' "/proc/$pid/smaps_rollup")"
  top_mappings "$pid"
  kill "$pid"
  wait "$shell" 2>/dev/null || true
  h_in "$A" "$bin" --config "$H_DIR/a.json" down >/dev/null 2>&1 || true
}
# top_mappings PID: where the resident pages are, largest first (the program's own text and
# data, each shared library, the heap, anonymous mappings).
top_mappings() {
  awk '/^[0-9a-f]+-[0-9a-f]+ / { name = (NF >= 6 ? $6 : "[anon]") }
       /^Rss:/ { rss[name] += $2 }
       END { for (n in rss) if (rss[n] > 0) printf "    %6d KiB  %s\n", rss[n], n }' "/proc/$1/smaps" |
    sort -rn | head -8
}
figures() { awk '/^(VmRSS|VmHWM|RssAnon|RssFile):/ {printf "%s %6d KiB  ", $1, $2}' "/proc/$1/status"; }

mgmt_up https
measure "static test build, mgmt https" "$SIVEX" https "relay: connected + authed"
if [ -n "$STATIC" ]; then
  s_kill "$MGMT_PID"
  mgmt_up http
  measure "release, mgmt http" "$STATIC" http "relay: connect failed"
fi
