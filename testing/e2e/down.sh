#!/bin/bash
# `sivex down` removes a wireguard-go interface and the published records;
# without a configuration it fails and removes nothing; when a step fails it exits
# 1 naming what it left.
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

# A teardown whose steps fail: `ip link del` refused, the hosts file not removable (a
# directory holding a file). It exits 1 naming both, and both stay for the next down.
mkdir -p "$H_DIR/refuse"
cat >"$H_DIR/refuse/ip" <<EOF
#!/bin/sh
[ "\$1 \$2" = "link del" ] && { echo "RTNETLINK answers: Operation not permitted" >&2; exit 2; }
exec "$H_BIN/ip" "\$@"
EOF
chmod +x "$H_DIR/refuse/ip"
mv /tmp/hosts/sivex "$H_DIR/sivex.hosts"
mkdir -p /tmp/hosts/sivex/held
h_in "$A" env PATH="$H_DIR/refuse:$PATH" "$SIVEX" --config "$CONFIG" down >"$H_DIR/refused.out" 2>"$H_DIR/refused.err"
h_expect_eq "exit status of a failed down" "$?" 1
h_expect_eq "what the report names" "$(head -n1 "$H_DIR/refused.err")" \
  "Error: down left interface $IF and DNS records in /tmp/hosts in place"
grep -q "Operation not permitted" "$H_DIR/refused.err" || h_fail "the interface's error is not in the report"
grep -q "remove /tmp/hosts/sivex" "$H_DIR/refused.err" || h_fail "the records' error is not in the report"
grep -q "interface $IF down" "$H_DIR/refused.out" && h_fail "a failed down printed success"
h_in "$A" ip link show dev "$IF" >/dev/null 2>&1 || h_fail "interface gone though its removal failed"
rm -r /tmp/hosts/sivex
mv "$H_DIR/sivex.hosts" /tmp/hosts/sivex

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
