#!/bin/bash
# Our agent against aioice, in each role, across a veth pair between two namespaces.
# Usage: aioice_agent.sh HARNESS ICE_TOOL
. "$1"
h_isolate "$@"
TOOL=$2
HERE=$(cd "$(dirname "$0")" && pwd)

A=$(h_netns a)
B=$(h_netns b)
h_veth "$A" 10.79.0.1/24 "$B" 10.79.0.2/24

for role in controlling controlled; do
  timeout 40 "$H_IP" netns exec "$A" /usr/bin/python3 "$HERE/aioice_peer.py" "$role" -- \
    "$H_IP" netns exec "$B" env SIVEX_LOG=sivex_ice=debug "$TOOL" >"$H_DIR/aioice-$role.log" 2>&1 ||
    h_fail "aioice $role: no path"
  grep -q '^OK$' "$H_DIR/aioice-$role.log" || h_fail "aioice $role: no OK"
done
# Each role logged its own nomination text.
grep -q 'ice: nominated (controlled)' "$H_DIR/aioice-controlling.log" || h_fail "no controlled nomination logged"
grep -q 'ice: nominated (controlling)' "$H_DIR/aioice-controlled.log" || h_fail "no controlling nomination logged"
echo PASS
