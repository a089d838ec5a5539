#!/bin/bash
# Single sign-on end to end: `login` through the browser (headless Chromium, the fake provider's
# authorization page, the loopback redirect listener), then `up` without a setup key registers with
# the token's peer, applies its map, and its session keeper renews the sign-in at the provider.
# Usage: sso_up.sh HARNESS SIVEX FAKE_MGMT FAKE_IDP
. "$1"
h_isolate "$@"
SIVEX=$2
FAKE=$3
IDP=$4
. "$(dirname "$0")/grpc_lib.sh"
h_etc_overlay
command -v chromium >/dev/null || h_fail "chromium is not installed (tools/install-deps installs it)"

M=$(h_netns m)
A=$(h_netns a)
h_veth "$M" 10.99.0.1/24 "$A" 10.99.0.2/24
IA=ga$H_ID
URL=http://10.99.0.1:33073

# The provider lives on A's loopback, where the browser and the program run.
h_bg idp h_in "$A" /usr/bin/python3 "$IDP" serve --dir "$H_DIR/idp" --token-script \
  '[[200, {"access_token": "AT-E", "refresh_token": "RT-E"}], [200, {"access_token": "AT-E", "refresh_token": "RT-F"}]]'
h_wait 20 "the fake identity provider" grep -q '^PORT' "$H_DIR/idp.log"
read -r _ TOKEN_PORT AUTH_PORT < <(grep '^PORT' "$H_DIR/idp.log")
PROVIDER='"client_id": "sivex-e2e", "token_endpoint": "https://localhost:'$TOKEN_PORT'/token"'
g_fake "$M" --host 10.99.0.1 --port 33073 --jwt AT-E --device "{$PROVIDER}" \
  --pkce "{$PROVIDER, \"authorization_endpoint\": \"http://127.0.0.1:$AUTH_PORT/authorize\",
           \"redirect_urls\": [\"http://localhost:53682/cb\"]}"
h_client a "$IA" 51820 "$URL"
export SSL_CERT_FILE=$H_DIR/idp/ca.pem

h_in "$A" "$SIVEX" --config "$H_DIR/a.json" login --hostname router-sso >"$H_DIR/login.log" 2>&1 &
LOGIN=$!
H_PIDS+=($LOGIN)
h_wait 20 "the authorization URL" grep -q '^    http' "$H_DIR/login.log"
mkdir -p "$H_DIR/chromium"
h_in "$A" chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
  --disable-background-networking --disable-component-update --disable-sync --user-data-dir="$H_DIR/chromium" \
  --dump-dom "$(sed -n 's/^    //p' "$H_DIR/login.log")" >"$H_DIR/dom.html" 2>"$H_DIR/chromium.err"
grep -qF "Giriş başarılı" "$H_DIR/dom.html" || h_fail "no success page: $(head -c 300 "$H_DIR/dom.html")"
wait "$LOGIN" || h_fail "login failed"
grep -qF "✓ Registered." "$H_DIR/login.log" || h_fail "no registration line"
h_expect_eq "stored refresh token" \
  "$(/usr/bin/python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["sso_refresh_token"])' "$H_DIR/a.json")" \
  "RT-E"
h_expect_eq "registered by the token" "$(g_state 's["logins"][0]["jwt_token"], repr(s["logins"][0]["setup_key"])')" "AT-E ''"

h_bg up h_in "$A" "$SIVEX" --config "$H_DIR/a.json" up --hostname router-sso
h_wait 20 "the map's overlay address" sh -c \
  "\"$H_IP\" -n \"$A\" -o -4 addr show dev \"$IA\" 2>/dev/null | grep -qF 100.64.0.1/16"
grep -qF "sso: refresh token present — starting session keeper" "$H_DIR/up.log" || h_fail "keeper not started"
grep -qF "no setup key — re-authenticating as a registered peer" "$H_DIR/up.log" || h_fail "no re-auth line"
# The keeper's first renewal: a refresh grant at the provider, the rotated token stored, the session extended.
h_wait 20 "the keeper's refresh grant" grep -qF '"grant_type": "refresh_token"' "$H_DIR/idp/journal.jsonl"
grep -F '"grant_type": "refresh_token"' "$H_DIR/idp/journal.jsonl" | grep -qF '"refresh_token": "RT-E"' ||
  h_fail "the refresh grant did not carry the stored token"
h_wait 10 "the keeper to stop after the extension" grep -qF "session keeper stopping" "$H_DIR/up.log"
h_expect_eq "extension" "$(g_state 'len(s["extends"]), s["extends"][0]["jwt_token"]')" "1 AT-E"
h_expect_eq "rotated refresh token" \
  "$(/usr/bin/python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["sso_refresh_token"])' "$H_DIR/a.json")" \
  "RT-F"
h_expect_eq "config mode" "$(stat -c %a "$H_DIR/a.json")" "600"
echo "passed"
