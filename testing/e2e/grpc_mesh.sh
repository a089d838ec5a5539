#!/bin/bash
# Two long-running clients against the fake management service, each in its own namespace and
# reaching the fake over its own veth link: both register with a setup key and get each other
# as a peer; with underlay endpoints set by hand a ping crosses the tunnel; a route added to the
# scenario file reaches A's interface. Then the fake removes a peer: the other prunes it, and the
# removed one is refused ("needs-login", retried every 5 s).
# Usage: grpc_mesh.sh HARNESS SIVEX FAKE
. "$1"
h_isolate "$@"
SIVEX=$2
FAKE=$3
. "$(dirname "$0")/grpc_lib.sh"
h_etc_overlay

M=$(h_netns m)
A=$(h_netns a)
B=$(h_netns b)
h_veth "$A" 192.168.77.1/24 "$B" 192.168.77.2/24
g_link "$M" mesh-a 10.99.1.1/24 "$A" up-a 10.99.1.2/24
g_link "$M" mesh-b 10.99.2.1/24 "$B" up-b 10.99.2.2/24
g_fake "$M" --host 0.0.0.0 --port 33073 --heartbeat 1 --setup-key SK-mesh-e2e --scenario "$H_DIR/scenario.json"
IA=ga$H_ID
IB=gb$H_ID
h_client a "$IA" 51820 http://10.99.1.1:33073
h_client b "$IB" 51820 http://10.99.2.1:33073
PA=$(cat "$H_DIR/a.pub")
PB=$(cat "$H_DIR/b.pub")

for side in a b; do
  ns=$A; [ $side = b ] && ns=$B
  h_bg "up-$side" h_in "$ns" env SIVEX_SETUP_KEY=SK-mesh-e2e "$SIVEX" --config "$H_DIR/$side.json" up
done

h_wait 30 "A has B as its peer" sh -c "$H_IP netns exec $A wg show $IA peers | grep -qxF '$PB'"
h_wait 30 "B has A as its peer" sh -c "$H_IP netns exec $B wg show $IB peers | grep -qxF '$PA'"
h_expect_eq "both registered with the setup key" \
  "$(g_state 'sorted((l["setup_key"], l["meta_fields"] == [1, 2, 6, 7, 8], l["peer_keys_ok"]) for l in s["logins"])[0]')" \
  "('SK-mesh-e2e', True, True)"
h_expect_eq "registered keys" "$(g_state '" ".join(sorted(s["peers"]))')" "$(printf '%s\n%s\n' "$PA" "$PB" | sort | tr '\n' ' ' | sed 's/ $//')"
IPA=$(g_state "s['peers']['$PA']")
IPB=$(g_state "s['peers']['$PB']")

# No relay yet: the test gives each side the other's underlay endpoint.
h_in "$A" wg set "$IA" peer "$PB" endpoint 192.168.77.2:51820
h_in "$B" wg set "$IB" peer "$PA" endpoint 192.168.77.1:51820
h_wait 20 "ping A -> B over the tunnel" h_in "$A" ping -c1 -W1 "$IPB"
h_wait 10 "ping B -> A over the tunnel" h_in "$B" ping -c1 -W1 "$IPA"

# A changed scenario file is pushed: A gets a route through B, installed on its interface.
printf '{"peers": {"%s": {"network_map": {"routes": [{"network": "198.51.100.0/24", "peer": "%s", "metric": -3}]}}}}' \
  "$PA" "$PB" >"$H_DIR/scenario.tmp"
mv "$H_DIR/scenario.tmp" "$H_DIR/scenario.json"
h_wait 20 "route through B on A" sh -c "$H_IP -n $A -o route show dev $IA | grep -q '^198\.51\.100\.0/24 '"
h_in "$A" wg show "$IA" allowed-ips | grep -qF "198.51.100.0/24" || h_fail "route not merged into B's allowed networks"

# The service removes B: A prunes it; B is refused and keeps retrying every 5 s.
g_ctl remove "$PB" >/dev/null
h_wait 15 "A pruned B" sh -c "[ -z \"\$($H_IP netns exec $A wg show $IA peers)\" ]"
g_wait_count 20 "$H_DIR/up-b.log" "login rejected — authentication required retry_in=5s" 2
for side in a b; do
  grep -qF "SK-mesh-e2e" "$H_DIR/up-$side.log" && h_fail "the setup key was logged by $side"
done
echo "passed"
