# Helpers for the signal/relay end-to-end tests and the demo (source after harness.sh and
# h_isolate; then s_begin with the script's arguments, or set SIVEX, FAKE_MGMT, FAKE_SIGNAL and
# FAKE_RELAY as the demo does).
#
# Topology: a services namespace $S holds 10.201.0.1 on its loopback and runs the fake
# management, signal and relay services there; clients $A (10.201.1.2) and $B (10.201.2.2) each
# reach it over their own cable and have no route to each other (S does not forward).

SVC=10.201.0.1

# The end-to-end scripts' common arguments: HARNESS SIVEX FAKE_MGMT FAKE_SIGNAL FAKE_RELAY.
s_begin() {
  SIVEX=$2
  FAKE_MGMT=$3
  FAKE_SIGNAL=$4
  FAKE_RELAY=$5
  h_etc_overlay
}

s_topology() {
  S=$(h_netns s)
  A=$(h_netns a)
  B=$(h_netns b)
  "$H_IP" -n "$S" addr add "$SVC/32" dev lo
  "$H_IP" -n "$S" link add sa type veth peer name ua netns "$A" || h_fail "veth s <-> a"
  "$H_IP" -n "$S" link add sb type veth peer name ub netns "$B" || h_fail "veth s <-> b"
  "$H_IP" -n "$S" addr add 10.201.1.1/24 dev sa
  "$H_IP" -n "$S" addr add 10.201.2.1/24 dev sb
  "$H_IP" -n "$A" addr add 10.201.1.2/24 dev ua
  "$H_IP" -n "$B" addr add 10.201.2.2/24 dev ub
  for l in "$S sa" "$S sb" "$A ua" "$B ub"; do
    set -- $l
    "$H_IP" -n "$1" link set "$2" up
  done
  "$H_IP" -n "$A" route add "$SVC/32" via 10.201.1.1
  "$H_IP" -n "$B" route add "$SVC/32" via 10.201.2.1
  h_in "$S" sysctl -qw net.ipv4.ip_forward=0
}

# s_pki: a test CA and the relay's certificate for $SVC.
s_pki() {
  ( cd "$H_DIR" &&
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=sivex test CA" \
      -keyout ca.key -out ca.pem &&
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=relay.test" \
      -keyout relay.key -out relay.csr &&
    printf 'subjectAltName=IP:%s\n' "$SVC" >ext.cnf &&
    openssl x509 -req -in relay.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf \
      -out relay.pem ) >/dev/null 2>&1 || h_fail "test PKI"
}

# s_relay_up [INSTANCE]: the relay, answering auth with INSTANCE (its own URL when not given).
s_relay_up() {
  h_bg relay h_in "$S" /usr/bin/python3 "$FAKE_RELAY" --host "$SVC" --port 8443 --cert "$H_DIR/relay.pem" \
    --key "$H_DIR/relay.key" --journal "$H_DIR/relay.jsonl" --instance "${1-rels://$SVC:8443}"
  RELAY_PID=$!
  h_wait 10 "fake relay listening" sh -c "grep -q listening '$H_DIR/relay.jsonl'"
}

s_signal_up() {
  h_bg signal h_in "$S" /usr/bin/python3 "$FAKE_SIGNAL" --listen "$SVC:10000" --keys "$H_DIR/keys.json" \
    --journal "$H_DIR/signal.jsonl"
  SIGNAL_PID=$!
  h_wait 10 "fake signal listening" grep -q listening "$H_DIR/signal.log"
}

# s_signal_control JSON: sets knobs of the running signal service; prints its JSON reply.
s_signal_control() {
  h_in "$S" /usr/bin/python3 "$FAKE_SIGNAL" control "$SVC:10000" "$1"
}

# s_stun_up: coturn as a STUN server (no relaying) on $SVC:3478.
s_stun_up() {
  command -v turnserver >/dev/null || h_fail "turnserver missing (Debian package coturn)"
  h_bg coturn h_in "$S" turnserver -n --stun-only --listening-ip="$SVC" --listening-port=3478 \
    --no-tls --no-dtls --no-cli --log-file=stdout --simple-log --pidfile="$H_DIR/turnserver.pid"
  h_wait 10 "coturn listening" sh -c "$H_IP netns exec $S ss -Hlun 'sport = :3478' | grep -q ."
}

# s_mgmt_up SETUP_KEY [STUN_URI]: the fake management service, handing out the relay and signal
# settings, and the STUN server when one is given.
s_mgmt_up() {
  local stuns=""
  [ -n "${2:-}" ] && stuns=", \"stuns\": [{\"uri\": \"$2\"}]"
  cat >"$H_DIR/scenario.json" <<JSON
{"server_config": {"relay": {"urls": ["rels://$SVC:8443"], "token_payload": "token-payload", "token_signature": ""},
                   "signal": {"uri": "http://$SVC:10000"}$stuns}}
JSON
  h_bg fake h_in "$S" /usr/bin/python3 "$FAKE_MGMT" serve --control "$H_DIR/fake.sock" --host "$SVC" --port 33073 \
    --heartbeat 1 --setup-key "$1" --scenario "$H_DIR/scenario.json"
  h_wait 20 "the fake management service" sh -c "grep -q '^PORT' '$H_DIR/fake.log' && test -S '$H_DIR/fake.sock'"
}

# s_clients: configurations for a and b (interfaces $IA, $IB) and keys.json for the signal journal.
s_clients() {
  IA=ra$H_ID
  IB=rb$H_ID
  h_client a "$IA" 51820 "http://$SVC:33073"
  h_client b "$IB" 51820 "http://$SVC:33073"
  PA=$(cat "$H_DIR/a.pub")
  PB=$(cat "$H_DIR/b.pub")
  /usr/bin/python3 -c "
import json, sys
print(json.dumps([json.load(open(f))['private_key'] for f in sys.argv[1:]]))" "$H_DIR/a.json" "$H_DIR/b.json" \
    >"$H_DIR/keys.json"
}

# s_up SIDE SETUP_KEY [UP_OPTIONS...]
s_up() {
  local side=$1 key=$2 ns=$A
  shift 2
  [ "$side" = b ] && ns=$B
  h_bg "up-$side" h_in "$ns" env SIVEX_SETUP_KEY="$key" SIVEX_RELAY_CA_FOR_TEST="$H_DIR/ca.pem" \
    SIVEX_LOG=sivex_engine=debug,info "$SIVEX" --config "$H_DIR/$side.json" up "$@"
}

# s_journal_ok EXPR: succeeds when EXPR over the signal journal `j` is true.
s_journal_ok() {
  /usr/bin/python3 -c "
import json, os, re, sys
path = '$H_DIR/signal.jsonl'
j = [json.loads(l) for l in open(path)] if os.path.exists(path) else []
sys.exit(0 if ($1) else 1)"
}

# s_kill PID: ends a process started with h_bg (the subshell and the program it runs).
s_kill() {
  local kids
  kids=$(pgrep -P "$1")
  kill $kids "$1" 2>/dev/null
}

# s_now_ms: the wall clock in milliseconds; s_secs MS: MS written as seconds ("12.345 s").
s_now_ms() { date +%s%3N; }
s_secs() { printf '%d.%03d s' $(($1 / 1000)) $(($1 % 1000)); }
