# Helpers for the end-to-end tests against the mesh fake (source after harness.sh and h_isolate).
# Needs SIVEX and FAKE (path of fake_mgmt_sync.py) set.

# g_client NAME IFACE PORT URL: writes $H_DIR/NAME.json (fresh keys) and $H_DIR/NAME.pub.
g_client() {
  local keys priv
  keys=$("$SIVEX" gen-key) || h_fail "gen-key"
  priv=$(sed -n 's/^private: *//p' <<<"$keys")
  sed -n 's/^public: *//p' <<<"$keys" >"$H_DIR/$1.pub"
  printf '{"management_url": "%s", "private_key": "%s", "wg_iface": "%s", "wg_port": %s}' \
    "$4" "$priv" "$2" "$3" >"$H_DIR/$1.json"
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
