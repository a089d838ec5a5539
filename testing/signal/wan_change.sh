#!/bin/bash
# A router whose WAN changes under a running `up`: two clients ping each other over the relay;
# then client A's uplink changes and the ping must come back well before the relay's silence
# limit (45 s) would have ended A's dead connection.
# Mode "address": A's uplink address is replaced and its default route fixed, three times. After
# each change both the relayed ping and A's signal stream (seen by the signal service as coming
# from the new address) must be back within 10 s; a signal stream left on the old address would
# carry no Offer until its own keepalive gave up.
# Mode "route-loss": A's default route is gone for 60 s, then comes back; the ping must be back
# within 20 s.
# Prints the times from the change (or the route's return) until each works again; the bounds
# asserted are generous, the printed times are the measurement.
# Usage: wan_change.sh HARNESS SIVEX FAKE_MGMT FAKE_SIGNAL FAKE_RELAY address|route-loss
. "$1"
h_isolate "$@"
. "$(dirname "$0")/lib.sh"
s_begin "$@"
MODE=$6

s_topology
# A reaches the services through a default route, as a router reaches them through its WAN.
"$H_IP" -n "$A" route del "$SVC/32" via 10.201.1.1
"$H_IP" -n "$A" route add default via 10.201.1.1
s_pki
s_clients
s_relay_up
s_signal_up
s_mgmt_up SK-wan-e2e
s_up a SK-wan-e2e
s_up b SK-wan-e2e

h_wait 30 "A has B as its peer" sh -c "$H_IP netns exec $A wg show $IA peers | grep -qxF '$PB'"
IPB=$(h_in "$A" wg show "$IA" allowed-ips | awk '{ sub("/32", "", $2); print $2 }')
h_wait 40 "ping A -> B over the relay" h_in "$A" ping -c1 -W1 "$IPB"

# seen MS: MS as seconds, or how long it was watched for when empty.
seen() { if [ -n "$1" ]; then s_secs "$1"; else printf 'more than %d s' "$WATCH"; fi; }
# await_ping WHAT BOUND: polls a one-second ping until it answers, at most BOUND s after $T0;
# prints the time since $T0.
await_ping() {
  local took
  while :; do
    h_in "$A" ping -c1 -W1 "$IPB" >/dev/null 2>&1 && break
    [ $(( $(s_now_ms) - T0 )) -lt $(($2 * 1000)) ] || h_fail "$1: no ping within ${2}s"
    sleep 0.1
  done
  took=$(( $(s_now_ms) - T0 ))
  printf '%s: ping works again after %s\n' "$1" "$(s_secs $took)"
}

# stream_from ADDR: the milliseconds from $T0 to the first stream of A's the signal service saw
# coming from ADDR at or after $T0; nothing while there is none.
stream_from() {
  awk -v key="peer=$PA" -v from="from=ipv4:$1:" -v t0="$T0" '
    $1 == "stream" && $2 == "open" && $4 == key && index($5, from) == 1 {
      t = substr($3, 3) * 1000
      if (t >= t0) { printf "%d\n", t - t0; exit }
    }' "$H_DIR/signal.log"
}

stream_seen_from() { [ -n "$(stream_from "$1")" ]; }

# await_recovery WHAT ADDR: watches, for at most $WATCH s after $T0, for a relayed ping to answer
# and for A's signal stream to come from ADDR; prints both times and remembers each one over
# $BOUND s in $LATE.
await_recovery() {
  local ping_ms="" stream_ms=""
  while [ -z "$ping_ms" ] || [ -z "$stream_ms" ]; do
    [ $(( $(s_now_ms) - T0 )) -lt $((WATCH * 1000)) ] || break
    if [ -z "$ping_ms" ] && h_in "$A" ping -c1 -W1 "$IPB" >/dev/null 2>&1; then
      ping_ms=$(( $(s_now_ms) - T0 ))
    fi
    [ -n "$stream_ms" ] || stream_ms=$(stream_from "$2")
    [ -n "$ping_ms" ] && [ -n "$stream_ms" ] || sleep 0.1
  done
  printf '%s: relayed ping after %s, signal stream from %s after %s\n' "$1" "$(seen "$ping_ms")" "$2" \
    "$(seen "$stream_ms")"
  [ -n "$ping_ms" ] && [ "$ping_ms" -le $((BOUND * 1000)) ] || LATE+=("$1: relayed ping")
  [ -n "$stream_ms" ] && [ "$stream_ms" -le $((BOUND * 1000)) ] || LATE+=("$1: signal stream from $2")
}

case "$MODE" in
  address)
    BOUND=10
    # Longer than the bound, so that a late recovery is still measured.
    WATCH=40
    LATE=()
    OLD=10.201.1.2
    T0=0
    h_wait 20 "A's signal stream from $OLD" stream_seen_from "$OLD"
    for n in 3 4 5; do
      NEW=10.201.1.$n
      sleep 3
      T0=$(s_now_ms)
      "$H_IP" -n "$A" addr del "$OLD/24" dev ua
      "$H_IP" -n "$A" addr add "$NEW/24" dev ua
      "$H_IP" -n "$A" route replace default via 10.201.1.1
      await_recovery "address $OLD -> $NEW" "$NEW"
      OLD=$NEW
    done
    [ ${#LATE[@]} -eq 0 ] || h_fail "not back within ${BOUND} s: $(printf '[%s] ' "${LATE[@]}")"
    grep -q 'relay: uplink changed; reconnecting' "$H_DIR/up-a.log" || h_fail "A's relay did not reconnect at once"
    ;;
  route-loss)
    "$H_IP" -n "$A" route del default
    sleep 60
    T0=$(s_now_ms)
    "$H_IP" -n "$A" route add default via 10.201.1.1
    await_ping "default route back after 60 s" 20
    ;;
  *) h_fail "unknown mode $MODE" ;;
esac
grep -q 'uplink changed — reconnecting relay, testing streams' "$H_DIR/up-a.log" || h_fail "A did not log the uplink change"
echo "passed"
