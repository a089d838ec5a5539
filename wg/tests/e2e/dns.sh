#!/bin/bash
# Published records resolve through a real dnsmasq; cleared ones give NXDOMAIN;
# a name with a newline publishes nothing for it.
# Usage: dns.sh HARNESS DRIVER
. "$1"
h_isolate "$@"
DRIVER=$2

A=$(h_netns a)
PORT=5353
h_dnsmasq "$A" $PORT
h_record killall

h_in "$A" "$DRIVER" publish peer-a 100.64.0.7 peer-b fd00::1 $'evil\n1.2.3.4 www.example' 100.64.0.9 \
  >"$H_DIR/publish.log" 2>&1 || h_fail "publish"
h_expect_eq "hosts file" "$(cat /tmp/hosts/sivex)" "$(printf '100.64.0.7 peer-a\nfd00::1 peer-b')"
grep -q 'WARN sivex_wg::dns: dns: skipping record with an invalid name name="evil\\n1.2.3.4 www.example"' \
  "$H_DIR/publish.log" || h_fail "no WARN for the newline name"
h_expect_eq "signals" "$(cat "$SIVEX_ARGV_LOG")" '["killall", "-HUP", "dnsmasq"]'

h_ready "peer-a to resolve" sh -c "h() { $H_IP netns exec $A dig @127.0.0.1 -p $PORT +short peer-a; }; [ \"\$(h)\" = 100.64.0.7 ]"
h_expect_eq "peer-a A" "$(h_dig "$A" $PORT peer-a A)" "$(printf 'status: NOERROR\npeer-a. A 100.64.0.7')"
h_expect_eq "peer-b AAAA" "$(h_dig "$A" $PORT peer-b AAAA)" "$(printf 'status: NOERROR\npeer-b. AAAA fd00::1')"
h_expect_eq "injected name" "$(h_dig "$A" $PORT www.example A)" "status: NXDOMAIN"

h_in "$A" "$DRIVER" clear >>"$H_DIR/publish.log" 2>&1 || h_fail "clear"
[ -e /tmp/hosts/sivex ] && h_fail "hosts file left after clear"
h_ready "peer-a to vanish" sh -c "$H_IP netns exec $A dig @127.0.0.1 -p $PORT peer-a | grep -q NXDOMAIN"
h_expect_eq "peer-a after clear" "$(h_dig "$A" $PORT peer-a A)" "status: NXDOMAIN"
echo "dns: ok"
