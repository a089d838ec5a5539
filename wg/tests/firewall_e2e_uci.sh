#!/bin/bash
# uci mode through the real program at the real paths: the uci stand-in first
# on PATH, the "/etc/init.d/firewall" stand-in and /etc/sivex in this test's
# /etc overlay. `up --once` with an advertised 192.168.1.0/24 puts the overlay
# zone, both forwardings and the masquerade in the committed firewall package
# and reloads the firewall; withdrawing the route leaves only the zone. A pass
# whose reading fails changes nothing, and the owner's masq outlives the route.
# Usage: firewall_e2e_uci.sh HARNESS SIVEX STANDINS_DIR FIXTURE_DIR
. "$1"
h_isolate "$@"
SIVEX=$2
export PATH="$3:$PATH"
. "$(dirname "$0")/firewall_e2e_lib.sh"
h_etc_overlay
R=$(h_netns r)
IR=wr$H_ID
h_client r "$IR" 51820
h_client p "wp$H_ID" 51820

export UCI_STANDIN_DIR="$H_DIR/uci"
mkdir -p "$UCI_STANDIN_DIR" /etc/init.d
cp "$4/firewall" "$4/network" "$UCI_STANDIN_DIR/"
export FIREWALL_INIT_LOG="$H_DIR/init.log"
cp "$3/firewall-init" /etc/init.d/firewall

route() { printf '[{"network": ["192.168.1.0", 24], "peer": "%s", "masquerade": true}]' "$(cat "$H_DIR/r.pub")"; }
fw_map "$H_DIR/map-r" 100.64.0.1 p 100.64.0.2 192.168.77.2:51820 "$(route)"
h_in "$R" "$SIVEX" --config "$H_DIR/r.json" up --once --network-map "$H_DIR/map-r" >"$H_DIR/up-r.log" 2>&1 ||
  h_fail "up --once"

shown=$(uci show firewall)
for line in "firewall.sivex.device='$IR'" "firewall.@forwarding[1].src='sivex'" "firewall.@forwarding[1].dest='lan'" \
  "firewall.@forwarding[2].src='lan'" "firewall.@forwarding[2].dest='sivex'" "firewall.@zone[0].masq='1'" \
  "firewall.@zone[0].masq_dest='192.168.1.0/24'"; do
  grep -qxF "$line" <<<"$shown" || h_fail "missing $line in: $shown"
done
h_expect_eq "staged changes" "$(uci changes firewall)" ""
h_expect_eq "firewall reloads (zone, route)" "$(cat "$H_DIR/init.log")" $'reload\nreload'
grep -q '"192.168.1.0/24": {' /etc/sivex/routes-fw.json || h_fail "no record: $(cat /etc/sivex/routes-fw.json)"

fw_map "$H_DIR/map-r" 100.64.0.1 p 100.64.0.2 192.168.77.2:51820 "[]"
h_in "$R" "$SIVEX" --config "$H_DIR/r.json" up --once --network-map "$H_DIR/map-r" >>"$H_DIR/up-r.log" 2>&1 ||
  h_fail "up --once (withdrawn)"
shown=$(uci show firewall)
grep -q "forwarding\[1\]\|masq_dest\|@zone\[0\].masq" <<<"$shown" && h_fail "left behind: $shown"
grep -qxF "firewall.sivex.device='$IR'" <<<"$shown" || h_fail "overlay zone gone: $shown"
h_expect_eq "state file" "$(cat /etc/sivex/routes-fw.json)" $'{\n  "routes": {},\n  "zones": {}\n}'

# The owner masquerades lan. A pass whose reading of the firewall (or of lan's masq
# alone, as a reading key by key once met it) fails with "uci: I/O error" fails and
# records nothing; the next one installs; the withdrawal after it leaves the owner's masq.
uci set firewall.@zone[0].masq=1 && uci commit firewall
owners=$(uci show firewall)
fw_map "$H_DIR/map-r" 100.64.0.1 p 100.64.0.2 192.168.77.2:51820 "$(route)"
UCI_STANDIN_FAIL='^(show firewall|-q get firewall\.@zone\[0\]\.masq)$' UCI_STANDIN_FAIL_STATUS=2 UCI_STANDIN_FAIL_TEXT='uci: I/O error' \
  h_in "$R" "$SIVEX" --config "$H_DIR/r.json" up --once --network-map "$H_DIR/map-r" >>"$H_DIR/up-r.log" 2>&1 &&
  h_fail "a pass whose reading failed succeeded"
grep -q 'uci show firewall.*uci: I/O error' "$H_DIR/up-r.log" || h_fail "the failed reading is not reported"
h_expect_eq "state file after the failed reading" "$(cat /etc/sivex/routes-fw.json)" $'{\n  "routes": {},\n  "zones": {}\n}'
h_expect_eq "firewall after the failed reading" "$(uci show firewall)" "$owners"
h_in "$R" "$SIVEX" --config "$H_DIR/r.json" up --once --network-map "$H_DIR/map-r" >>"$H_DIR/up-r.log" 2>&1 ||
  h_fail "up --once (owner's masq)"
grep -q '"masq": false' /etc/sivex/routes-fw.json || h_fail "owner's masq recorded as ours: $(cat /etc/sivex/routes-fw.json)"
fw_map "$H_DIR/map-r" 100.64.0.1 p 100.64.0.2 192.168.77.2:51820 "[]"
h_in "$R" "$SIVEX" --config "$H_DIR/r.json" up --once --network-map "$H_DIR/map-r" >>"$H_DIR/up-r.log" 2>&1 ||
  h_fail "up --once (owner's masq, withdrawn)"
h_expect_eq "firewall after the withdrawal" "$(uci show firewall)" "$owners"
echo "passed"
