#!/bin/bash
# A release build trusts only its compiled-in public roots: a management service
# whose certificate chains to a CA made here, on loopback, must be refused.
# Usage: release_refuses_test_ca.sh <sivex binary>
set -euo pipefail
SIVEX=$(readlink -f "$1")
WORK=$(mktemp -d)
SERVER_PID=
cleanup() {
    [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT
cd "$WORK"

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=sivex test CA" \
    -keyout ca.key -out ca.pem -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout server.key -out server.csr 2>/dev/null
printf 'subjectAltName=DNS:localhost\n' > ext.cnf
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile ext.cnf -out server.pem 2>/dev/null

# A free loopback port, then a TLS server offering h2 with that chain.
PORT=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
openssl s_server -quiet -accept "127.0.0.1:$PORT" -cert server.pem -key server.key \
    -CAfile ca.pem -alpn h2 -naccept 5 </dev/null >server.log 2>&1 &
SERVER_PID=$!
for _ in $(seq 50); do
    (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && break
    sleep 0.1
done

# The test CA's own base64 must not be in the binary either.
if grep -qF "$(sed -n 2p ca.pem)" "$SIVEX"; then
    echo "FAIL: the test CA is compiled into $SIVEX"; exit 1
fi

status=0
SIVEX_LOG= timeout 60 "$SIVEX" --config "$WORK/config.json" up --once \
    --management-url "https://localhost:$PORT" >out.log 2>err.log || status=$?
if [ "$status" -ne 1 ] || ! grep -q "connecting" err.log; then
    echo "FAIL: expected exit 1 with a \"connecting\" error, got $status"
    cat out.log err.log
    exit 1
fi
grep -q "status:" out.log && { echo "FAIL: a status line was printed"; exit 1; }
echo "refused as expected:"; cat err.log
