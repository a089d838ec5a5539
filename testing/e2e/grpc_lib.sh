# Helpers for the end-to-end tests against the mesh fake (source after harness.sh and h_isolate).
# Needs SIVEX and FAKE (path of fake_mgmt_sync.py) set.

# h_client NAME IFACE PORT URL writes a client's configuration with fresh keys.
. "$H_TESTING_DIR/../engine/tests/e2e/lib.sh"

# g_fake_pair FAKE_ARGS...: namespace $M runs the fake on $URL (10.99.0.1:33073) and namespace
# $A reaches it over a veth; $IA names A's interface.
g_fake_pair() {
  M=$(h_netns m)
  A=$(h_netns a)
  h_veth "$M" 10.99.0.1/24 "$A" 10.99.0.2/24
  g_fake "$M" --host 10.99.0.1 --port 33073 "$@"
  URL=http://10.99.0.1:33073
  IA=ga$H_ID
}

# g_link NS1 DEV1 ADDR1 NS2 DEV2 ADDR2: a veth pair with chosen names.
g_link() {
  "$H_IP" -n "$1" link add name "$2" type veth peer name "$5" netns "$4" || h_fail "veth $1 <-> $4"
  "$H_IP" -n "$1" addr add "$3" dev "$2"
  "$H_IP" -n "$4" addr add "$6" dev "$5"
  "$H_IP" -n "$1" link set "$2" up
  "$H_IP" -n "$4" link set "$5" up
}

# g_fake NS ARGS...: starts the fake in NS (control socket $H_DIR/fake.sock), waits until it listens.
g_fake() {
  local ns=$1
  shift
  h_bg fake h_in "$ns" /usr/bin/python3 "$FAKE" serve --control "$H_DIR/fake.sock" "$@"
  h_wait 20 "the fake management service" sh -c "grep -q '^PORT' '$H_DIR/fake.log' && test -S '$H_DIR/fake.sock'"
}

# g_ctl COMMAND...: one control command; prints the JSON answer.
g_ctl() { /usr/bin/python3 "$FAKE" ctl "$H_DIR/fake.sock" "$@" || h_fail "fake command $*"; }

# g_state EXPR: evaluates a Python expression over the fake's state `s`.
g_state() {
  g_ctl state | /usr/bin/python3 -c "import json, sys; s = json.load(sys.stdin); print($1)"
}

# g_count FILE TEXT: lines of FILE containing TEXT.
g_count() { grep -cF -- "$2" "$1" || true; }

# g_wait_count SECONDS FILE TEXT N: waits until FILE has at least N lines with TEXT.
g_wait_count() {
  h_wait "$1" "$4 lines with '$3' in $2" sh -c "[ \$(grep -cF -- '$3' '$2') -ge $4 ]"
}
