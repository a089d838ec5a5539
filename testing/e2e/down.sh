#!/bin/bash
# `sivex down` removes a wireguard-go interface and the published records;
# without a configuration it fails and removes nothing.
# Usage: down.sh HARNESS SIVEX DRIVER
. "$1"
h_isolate "$@"
SIVEX=$2
DRIVER=$3

A=$(h_netns a)
CONFIG="$H_DIR/config.json"
"$SIVEX" --config "$CONFIG" init --management-url http://127.0.0.1:9 >"$H_DIR/init.log" 2>&1 || h_fail "init"
IF=$(sed -n 's/^interface: *//p' < <("$SIVEX" --config "$CONFIG" status))
h_expect_eq "configured interface" "$IF" wt0

mkdir -p /tmp/hosts
h_in "$A" "$DRIVER" up "$IF" "$(wg genkey)" 100.64.0.1/16 51820 >"$H_DIR/up.log" 2>&1 || h_fail "up"
h_in "$A" "$DRIVER" publish peer-a 100.64.0.7 >>"$H_DIR/up.log" 2>&1 || h_fail "publish"
echo "100.64.9.9 stale" >/tmp/hosts/netbird

# Without a configuration: the error report, exit 1, nothing removed.
h_in "$A" "$SIVEX" --config "$H_DIR/missing.json" down >"$H_DIR/missing.out" 2>"$H_DIR/missing.err"
h_expect_eq "exit status without config" "$?" 1
h_expect_eq "first line of the report" "$(head -n1 "$H_DIR/missing.err")" "Error: loading config from $H_DIR/missing.json"
h_in "$A" ip link show dev "$IF" >/dev/null 2>&1 || h_fail "interface removed without a config"
[ -e /tmp/hosts/sivex ] || h_fail "records removed without a config"

h_record killall
h_in "$A" "$SIVEX" --config "$CONFIG" down >"$H_DIR/down.out" 2>&1 || h_fail "down"
grep -qx "interface $IF down" "$H_DIR/down.out" || h_fail "down output"
h_in "$A" ip link show dev "$IF" >/dev/null 2>&1 && h_fail "interface still there"
[ -e /tmp/hosts/sivex ] && h_fail "records still published"
[ -e /tmp/hosts/netbird ] && h_fail "the stock client's records still there"
h_expect_eq "dnsmasq signalled" "$(cat "$SIVEX_ARGV_LOG")" '["killall", "-HUP", "dnsmasq"]'

# Idempotent: a second down succeeds quietly.
h_in "$A" "$SIVEX" --config "$CONFIG" down >"$H_DIR/down2.out" 2>&1 || h_fail "second down"
grep -q WARN "$H_DIR/down2.out" && h_fail "second down warned"
echo "down: ok"
