#!/bin/bash
# `up --once` against the fake management service in a namespace: registration with a setup
# key prints "status: connected" after the source's three events; a registered peer logs in
# again without a key; an unknown peer without a key is refused.
# Usage: grpc_once.sh HARNESS SIVEX FAKE
. "$1"
h_isolate "$@"
SIVEX=$2
FAKE=$3
. "$(dirname "$0")/grpc_lib.sh"
h_etc_overlay

g_fake_pair --setup-key SK-once-e2e
h_client a "$IA" 51820 "$URL"
h_client c "gc$H_ID" 51821 "$URL"

h_in "$A" "$SIVEX" --config "$H_DIR/a.json" up --once --setup-key SK-once-e2e \
  >"$H_DIR/once1.log" 2>"$H_DIR/once1.err" || h_fail "first up --once: $(cat "$H_DIR/once1.err")"
h_expect_eq "status line" "$(tail -n1 "$H_DIR/once1.log")" "status: connected"
h_expect_eq "source events in order" \
  "$(grep -o 'grpc_source: grpc: [a-z ]*[a-z]' "$H_DIR/once1.log" | sed 's/^grpc_source: //; s/ url$//; s/ hostname$//' | tr '\n' '|')" \
  "grpc: connecting to management|grpc: login ok|grpc: sync stream open|"
grep -qF "url=$URL" "$H_DIR/once1.log" || h_fail "no url field"
grep -qF "registering with setup key" "$H_DIR/once1.log" || h_fail "no registration line"
grep -qF "SK-once-e2e" "$H_DIR/once1.log" "$H_DIR/once1.err" && h_fail "the setup key was logged"
h_expect_eq "what Login carried" \
  "$(g_state 's["logins"][0]["setup_key"], s["logins"][0]["hostname"], s["logins"][0]["meta_fields"], s["logins"][0]["peer_keys_ok"]')" \
  "SK-once-e2e sivex-rs [1, 2, 6, 7, 8] True"
h_expect_eq "registered key" "$(g_state 'list(s["peers"])[0]')" "$(cat "$H_DIR/a.pub")"
h_expect_eq "overlay address" "$(h_in "$A" ip -o -4 addr show dev "$IA" | awk '{print $4}')" "100.64.0.1/16"

# A registered peer logs in without a setup key.
h_in "$A" "$SIVEX" --config "$H_DIR/a.json" down >"$H_DIR/down.log" 2>&1 || h_fail "down"
h_in "$A" "$SIVEX" --config "$H_DIR/a.json" up --once \
  >"$H_DIR/once2.log" 2>"$H_DIR/once2.err" || h_fail "registered-peer up --once: $(cat "$H_DIR/once2.err")"
h_expect_eq "status line (registered peer)" "$(tail -n1 "$H_DIR/once2.log")" "status: connected"
grep -qF "no setup key — re-authenticating as a registered peer" "$H_DIR/once2.log" || h_fail "no re-auth line"
h_expect_eq "second login's setup key" "$(g_state 'repr(s["logins"][1]["setup_key"])')" "''"

# An unknown peer without a setup key: needs login, exit status 1, no status line.
set +e
h_in "$A" "$SIVEX" --config "$H_DIR/c.json" up --once >"$H_DIR/once3.log" 2>"$H_DIR/once3.err"
rc=$?
set -e
h_expect_eq "exit status when refused" "$rc" "1"
grep -q '^status:' "$H_DIR/once3.log" && h_fail "a status line after a refused login"
h_expect_eq "report" "$(head -n1 "$H_DIR/once3.err")" "Error: source: authentication required"
echo "passed"
