# Helpers for the engine's end-to-end tests (source after testing/harness.sh and h_isolate).
# Clients come from the harness's h_client; files live in $H_DIR.

# two_clients: namespaces $A and $B joined by a veth (192.168.77.1 and .2), and
# clients a and b for them on interfaces $IA and $IB, both on port 51820.
two_clients() {
  A=$(h_netns a)
  B=$(h_netns b)
  h_veth "$A" 192.168.77.1/24 "$B" 192.168.77.2/24
  IA=wa$H_ID
  IB=wb$H_ID
  h_client a "$IA" 51820
  h_client b "$IB" 51820
}

# write_map FILE LOCAL_ADDR PEER_PUB PEER_ADDR PEER_ENDPOINT [ROUTES_JSON]: a map
# with one peer (a /32 overlay address) and optional routes (a JSON array).
write_map() {
  printf '{"local_address": {"addr": "%s", "prefix": 16},
  "peers": [{"public_key": "%s", "allowed_ips": [{"addr": "%s", "prefix": 32}],
             "endpoint": "%s", "keepalive_secs": 5}],
  "routes": %s}\n' "$2" "$3" "$4" "$5" "${6:-[]}" >"$1.tmp"
  mv "$1.tmp" "$1"
}

# count_lines FILE REGEX: how many lines of FILE match.
count_lines() { grep -cE "$2" "$1" || true; }
