#!/bin/bash
# The compiled-in roots' generator on bundles that are not what a distribution ships: each either
# gives, certificate by certificate, the DER that openssl writes for it, or fails the build.
# Usage: gen_roots_test.sh GEN_ROOTS_CMAKE OPENSSL BASE64
set -u
GEN=$1 OPENSSL=$2 BASE64=$3
DIR=$(mktemp -d)
trap 'rm -rf "$DIR"' EXIT
cd "$DIR" || exit 1
failed=0

for i in 1 2 3; do
  "$OPENSSL" req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout key$i.pem -out c$i.pem \
    -days 30 -subj "/CN=root $i" 2>/dev/null || { echo "cannot make a certificate"; exit 1; }
  "$OPENSSL" x509 -in c$i.pem -outform DER -out c$i.der
done
# Bytes as hex, and PEM of DER bytes given as hex, 64 characters a line.
hex() { od -An -v -tx1 "$@" | tr -d ' \n'; }
pem_of_hex() { python3 -c 'import sys; sys.stdout.buffer.write(bytes.fromhex(sys.argv[1]))' "$1" | "$BASE64" -w 64 | sed '1i -----BEGIN CERTIFICATE-----' | sed '$a -----END CERTIFICATE-----'; }
hex2=$(hex c2.der)
# The outer SEQUENCE's length in a longer form than DER allows: 30 82 LLLL -> 30 83 00 LLLL.
[ "${hex2:0:4}" = 3082 ] || { echo "a certificate of an unexpected size"; exit 1; }
ber2="308300${hex2:4}"
"$OPENSSL" x509 -in c2.pem -trustout -addtrust serverAuth -out trusted2.pem

# name @ bundle @ expected: DER of these certificates, or "fails"
cases=(
  "plain@cat c1.pem c2.pem c3.pem@c1 c2 c3"
  "CRLF line ends@cat c1.pem c2.pem c3.pem | sed 's/\$/\r/'@c1 c2 c3"
  "text around the blocks@{ echo 'Certificate: x'; cat c1.pem; echo between; cat c3.pem; }@c1 c3"
  "a private key among them@cat c1.pem key1.pem c2.pem@c1 c2"
  "a TRUSTED CERTIFICATE among them@cat c1.pem trusted2.pem c3.pem@fails"
  "empty@true@fails"
  "a body cut short@{ cat c1.pem; head -n -2 c2.pem; echo '-----END CERTIFICATE-----'; cat c3.pem; }@fails"
  "bytes after a certificate@{ cat c1.pem; pem_of_hex \"${hex2}000000\"; cat c3.pem; }@c1 c2 c3"
  "a length in a longer form@{ cat c1.pem; pem_of_hex \"$ber2\"; cat c3.pem; }@c1 c2 c3"
)
for case in "${cases[@]}"; do
  IFS='@' read -r name make want <<<"$case"
  eval "$make" >bundle.pem
  rm -f out.cpp
  if cmake -DBUNDLE=bundle.pem -DOUT=out.cpp -DOPENSSL="$OPENSSL" -DBASE64="$BASE64" -DFUNC=f -DCOUNT=kCount \
       -P "$GEN" >log 2>&1; then
    got=$(grep -o '\\x[0-9a-f][0-9a-f]' out.cpp | tr -d '\\x\n')
    count=$(sed -n 's/.*kCount = \([0-9]*\);/\1/p' out.cpp)
  else
    got=fails count=""
    grep -q "CMake Error" log || got="fails without a message"
  fi
  expect=fails expect_count=""
  if [ "$want" != fails ]; then
    expect="" expect_count=0
    for c in $want; do expect+=$(hex $c.der); expect_count=$((expect_count + 1)); done
  fi
  if [ "$got" = "$expect" ] && [ "$count" = "$expect_count" ]; then
    echo "ok: $name"
  else
    echo "FAIL: $name: wanted ${want}, got ${got:0:40}... (count '$count')"; cat log; failed=1
  fi
done
exit $failed
