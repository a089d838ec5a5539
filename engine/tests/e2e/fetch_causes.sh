#!/bin/bash
# Why a fetch failed, as a router owner reads it in the log: a refused connection, a certificate
# that does not verify, a name that does not resolve and a URL without a scheme all log
# "fetch failed error=connecting", and each one's `cause` field names its own fault.
# Usage: fetch_causes.sh HARNESS SIVEX
. "$1"
h_isolate "$@"
SIVEX=$2
h_etc_overlay

A=$(h_netns a)
# Names resolve through a server that knows none (NXDOMAIN at once, never a time-out).
echo "nameserver 127.0.0.1" >/etc/resolv.conf
h_dnsmasq "$A" 53
# A TLS server whose certificate nobody vouches for.
( cd "$H_DIR" && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj "/CN=self-signed" -addext "subjectAltName=IP:127.0.0.1" -keyout self.key -out self.pem ) \
  >/dev/null 2>&1 || h_fail "self-signed certificate"
h_bg tls h_in "$A" openssl s_server -quiet -accept 8443 -cert "$H_DIR/self.pem" -key "$H_DIR/self.key"
h_wait 10 "the TLS server" h_in "$A" sh -c "ss -ltn | grep -q ':8443 '"

# case | management URL | what the cause must hold
while IFS='|' read -r name url want; do
  [ -n "$name" ] || continue
  h_client "$name" "w$name" 51820 "$url"
  log=$H_DIR/up-$name.log
  h_in "$A" "$SIVEX" --config "$H_DIR/$name.json" up >"$log" 2>&1 &
  pid=$!
  h_wait 20 "$name: a failed fetch" grep -q 'fetch failed' "$log"
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  line=$(grep -m1 'fetch failed' "$log")
  case "$line" in
    *"WARN sivex_engine: fetch failed error=connecting cause=\"connecting: "*"$want"*"\" retry_in=1s") ;;
    *) h_fail "$name: expected a cause holding [$want], got: $line" ;;
  esac
  echo "$name: ${line#*cause=}"
done <<EOF_CASES
refused|http://127.0.0.1:9|Connection refused
untrusted|https://127.0.0.1:8443|tls handshake: certificate verify failed
unresolved|https://mgmt.sivex-test.invalid:443|dns error for mgmt.sivex-test.invalid: Host not found
noscheme|127.0.0.1:33073|missing scheme
EOF_CASES
echo "passed"
