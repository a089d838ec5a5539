#!/bin/bash
# Two namespaces bring up WireGuard through interface_up and sync_peers, ping
# across the overlay, prune a stale peer, and install/replace/remove routes.
# Usage: overlay.sh HARNESS DRIVER
. "$1"
h_isolate "$@"
DRIVER=$2

A=$(h_netns a)
B=$(h_netns b)
h_veth "$A" 192.168.77.1/24 "$B" 192.168.77.2/24
KA=$(wg genkey); PA=$(echo "$KA" | wg pubkey)
KB=$(wg genkey); PB=$(echo "$KB" | wg pubkey)
KC=$(wg genkey); PC=$(echo "$KC" | wg pubkey)
IA=wga$H_ID
IB=wgb$H_ID
h_record ip wg

h_in "$A" "$DRIVER" up "$IA" "$KA" 100.64.0.1/16 51820 >"$H_DIR/up-a.log" 2>&1 || h_fail "up in A"
h_in "$B" "$DRIVER" up "$IB" "$KB" 100.64.0.2/16 51821 51820 >"$H_DIR/up-b.log" 2>&1 || h_fail "up in B"

# The key went through the pipe and never onto a command line.
h_expect_eq "A's public key" "$(h_in "$A" wg show "$IA" public-key)" "$PA"
h_expect_eq "B's fwmark" "$(h_in "$B" wg show "$IB" fwmark)" "0xca6c"
grep -qF "$KA" "$SIVEX_ARGV_LOG" && h_fail "a private key appears in an argument vector"
grep -qxF "[\"wg\", \"set\", \"$IA\", \"listen-port\", \"51820\", \"private-key\", \"/proc/self/fd/0\"]" "$SIVEX_ARGV_LOG" ||
  h_fail "wg set vector without fwmark"
grep -qxF "[\"wg\", \"set\", \"$IB\", \"listen-port\", \"51821\", \"private-key\", \"/proc/self/fd/0\", \"fwmark\", \"51820\"]" \
  "$SIVEX_ARGV_LOG" || h_fail "wg set vector with fwmark"

# A second interface_up on the existing interface succeeds (exists, address present).
h_in "$A" "$DRIVER" up "$IA" "$KA" 100.64.0.1/16 51820 >>"$H_DIR/up-a.log" 2>&1 || h_fail "second up in A"

# A wants B and a stale C; B wants A.
h_in "$A" "$DRIVER" peers "$IA" "$PB" 100.64.0.2/32 192.168.77.2:51821 0 "$PC" 100.64.0.3/32 - 25 ||
  h_fail "peers in A"
h_in "$B" "$DRIVER" peers "$IB" "$PA" 100.64.0.1/32,10.50.0.0/24 192.168.77.1:51820 0 || h_fail "peers in B"

h_ready "ping over the overlay" h_in "$A" ping -c1 -W1 100.64.0.2
h_in "$B" ping -c1 -W2 100.64.0.1 >/dev/null || h_fail "ping back from B"

# Pruning: C is no longer wanted.
h_expect_eq "A's peers before" "$(h_in "$A" wg show "$IA" peers | sort)" "$(printf '%s\n%s\n' "$PB" "$PC" | sort)"
h_in "$A" "$DRIVER" peers "$IA" "$PB" 100.64.0.2/32 192.168.77.2:51821 0 || h_fail "prune in A"
h_expect_eq "A's peers after" "$(h_in "$A" wg show "$IA" peers)" "$PB"
# An empty allowed-ips list is passed as one empty argument.
h_in "$A" "$DRIVER" peers "$IA" "$PB" - 192.168.77.2:51821 0 || h_fail "empty allowed-ips"
h_expect_eq "allowed-ips" "$(h_in "$A" wg show "$IA" allowed-ips | cut -f2)" "(none)"
grep -qxF "[\"wg\", \"set\", \"$IA\", \"peer\", \"$PB\", \"allowed-ips\", \"\"]" \
  "$SIVEX_ARGV_LOG" || h_fail "empty allowed-ips vector"

# Routes: add (one bad network only warns), replace, remove.
routes() { h_in "$A" ip -o route show dev "$IA" | awk '{print $1}' | grep -v '^100\.64\.' | sort | tr '\n' ' '; }
h_in "$A" "$DRIVER" routes-add "$IA" 10.9.0.0/24 10.0.0.0/40 10.8.0.0/16 >"$H_DIR/routes.log" 2>&1 ||
  h_fail "routes-add"
grep -q 'WARN sivex_wg::command: route atlandi iface="'"$IA"'" route=10.0.0.0/40' "$H_DIR/routes.log" ||
  h_fail "no WARN for the bad route"
h_expect_eq "routes after add" "$(routes)" "10.8.0.0/16 10.9.0.0/24 "
h_in "$A" "$DRIVER" routes-add "$IA" 10.9.0.0/24 >/dev/null || h_fail "routes replace"
h_expect_eq "routes after replace" "$(routes)" "10.8.0.0/16 10.9.0.0/24 "
h_in "$A" "$DRIVER" routes-del "$IA" 10.9.0.0/24 10.7.0.0/16 >/dev/null || h_fail "routes-del"
h_expect_eq "routes after del" "$(routes)" "10.8.0.0/16 "

# Local networks: the veth address, never the overlay's.
h_in "$A" ip addr add 10.60.1.9/20 dev veth0
h_expect_eq "local networks" "$(h_in "$A" "$DRIVER" local "$IA" | sort | tr '\n' ' ')" \
  "addr 10.60.1.9 addr 127.0.0.1 addr 192.168.77.1 net 10.60.0.0/20 net 127.0.0.0/8 net 192.168.77.0/24 "

# interface_down removes the link and wireguard-go exits; a second down is quiet.
h_in "$A" "$DRIVER" down "$IA" >"$H_DIR/down.log" 2>&1 || h_fail "down"
h_in "$A" ip link show dev "$IA" >/dev/null 2>&1 && h_fail "interface still there"
h_ready "wireguard-go to exit" sh -c "! pgrep -x wireguard-go -a | grep -q ' $IA\$'"
h_in "$A" "$DRIVER" down "$IA" >"$H_DIR/down2.log" 2>&1 || h_fail "second down"
grep -q WARN "$H_DIR/down2.log" && h_fail "down of a missing interface warned"
echo "overlay: ok"
