#!/bin/bash
# Black-box import of the stock client's files through `sivex status` at the real
# default path. Runs in private mount and network namespaces (/etc and /var/lib
# become overlays with a tmpfs upper layer), so neither the host's files nor its
# interfaces are touched, also by an `up` that gets past its configuration.
# Usage: config_import_test.sh <path to sivex>
set -euo pipefail

SIVEX=$(readlink -f "$1")
if [ "${SIVEX_IMPORT_TEST_NS:-}" != 1 ]; then
    if [ "$(id -u)" != 0 ]; then
        echo "SKIP: needs root for a private mount namespace"
        exit 77
    fi
    exec unshare --mount --net --propagation private env SIVEX_IMPORT_TEST_NS=1 bash "$0" "$SIVEX"
fi

T=$(mktemp -d /tmp/sivex-import-test-XXXXXX)
cleanup() {
    umount -l /etc /var/lib "$T/layers" 2>/dev/null || true
    rm -rf "$T"
}
trap cleanup EXIT
umask 022
FAILED=0

fail() {
    echo "FAIL [$CASE]: $*"
    FAILED=1
}
expect_eq() {  # what, got, want
    if [ "$2" != "$3" ]; then fail "$1: got <$2>, want <$3>"; fi
}

# Fresh, empty /etc/sivex, /etc/netbird and /var/lib/netbird for each case.
fresh_root() {
    umount -l /etc /var/lib "$T/layers" 2>/dev/null || true
    mkdir -p "$T/layers"
    mount -t tmpfs tmpfs "$T/layers"
    mkdir -p "$T/layers"/{etc-up,etc-work,lib-up,lib-work}
    mount -t overlay overlay -o "lowerdir=/etc,upperdir=$T/layers/etc-up,workdir=$T/layers/etc-work" /etc
    mount -t overlay overlay -o "lowerdir=/var/lib,upperdir=$T/layers/lib-up,workdir=$T/layers/lib-work" /var/lib
    rm -rf /etc/sivex /etc/netbird /var/lib/netbird
    mkdir -p /etc/netbird /var/lib/netbird
}

stock_json() {  # private key, ManagementURL json
    printf '{"WgIface":"wt0","PrivateKey":"%s","ManagementURL":%s,"WgPort":51820,"SSHKey":"x"}' "$1" "$2"
}

status_lines() {  # url, iface, private key
    printf 'management: %s\ninterface:  %s\npublic key: %s' "$1" "$2" "$(echo "$3" | wg pubkey)"
}

K1=$(wg genkey)
K2=$(wg genkey)

CASE="stock format in /etc/netbird/config.json"
fresh_root
stock_json "$K1" '{"Scheme":"https","Host":"m.example:33073","Path":"/ignored","User":null}' >/etc/netbird/config.json
before=$(cat /etc/netbird/config.json)
out=$("$SIVEX" status)
expect_eq "status" "$out" "$(status_lines https://m.example:33073 wt0 "$K1")"
expect_eq "saved mode" "$(stat -c %a /etc/sivex/config.json 2>&1)" 600
expect_eq "stock file kept" "$(cat /etc/netbird/config.json 2>&1)" "$before"
# A second run reads the saved file, not the stock one.
stock_json "$K2" '{"Scheme":"http","Host":"other"}' >/etc/netbird/config.json
expect_eq "second status" "$("$SIVEX" status)" "$(status_lines https://m.example:33073 wt0 "$K1")"

CASE="own format in /etc/netbird/config.json"
fresh_root
printf '{"management_url":"https://own.example","private_key":"%s","wg_iface":"wt7","wg_port":4000,"setup_key":"SK-1","sso_refresh_token":"RT-1","ice":false}' \
    "$K2" >/etc/netbird/config.json
out=$("$SIVEX" status)
expect_eq "status" "$out" "$(status_lines https://own.example wt7 "$K2")"
[ -e /etc/netbird/config.json ] && fail "own-format source not removed"
saved=$(cat /etc/sivex/config.json 2>&1)
for want in '"wg_port": 4000' '"setup_key": "SK-1"' '"sso_refresh_token": "RT-1"' '"ice": false'; do
    [[ "$saved" == *"$want"* ]] || fail "saved file lacks $want: $saved"
done
expect_eq "saved mode" "$(stat -c %a /etc/sivex/config.json 2>&1)" 600

CASE="first unusable, second used"
fresh_root
stock_json "$K1" null >/etc/netbird/config.json
stock_json "$K2" '{"Scheme":"http","Host":"second:80"}' >/var/lib/netbird/default.json
stock_json "$K1" '{"Scheme":"http","Host":"third"}' >/etc/netbird/default.json
expect_eq "status" "$("$SIVEX" status)" "$(status_lines http://second:80 wt0 "$K2")"
[ -e /etc/netbird/config.json ] || fail "stock-format first file removed"
[ -e /var/lib/netbird/default.json ] || fail "second file removed"

CASE="none usable"
fresh_root
echo '{"PrivateKey": ' >/etc/netbird/config.json
stock_json "short" '{"Scheme":"http","Host":"h"}' >/etc/netbird/default.json
out=$("$SIVEX" status) || fail "status exit status $?"
expect_eq "status" "$out" "no config at /etc/sivex/config.json (io error: No such file or directory (os error 2))"
[ -e /etc/sivex/config.json ] && fail "a configuration was written"

CASE="--config elsewhere does not import"
fresh_root
stock_json "$K1" '{"Scheme":"https","Host":"m"}' >/etc/netbird/config.json
out=$("$SIVEX" --config "$T/elsewhere.json" status)
expect_eq "status" "$out" "no config at $T/elsewhere.json (io error: No such file or directory (os error 2))"
[ -e /etc/sivex/config.json ] && fail "imported for a path that is not the default"
[ -e "$T/elsewhere.json" ] && fail "wrote the other path"

CASE="init writes an owner-only file, twice with different keys"
fresh_root
out1=$("$SIVEX" init --management-url https://m.example --setup-key SK)
expect_eq "init mode" "$(stat -c %a /etc/sivex/config.json 2>&1)" 600
pub1=$(sed -n 's/^public key: //p' <<<"$out1")
expect_eq "init output" "$(head -1 <<<"$out1")" "config written to /etc/sivex/config.json"
expect_eq "status after init" "$("$SIVEX" status | tail -1)" "public key: $pub1"
chmod 644 /etc/sivex/config.json
out2=$("$SIVEX" init --management-url https://m.example)
pub2=$(sed -n 's/^public key: //p' <<<"$out2")
[ "$pub1" != "$pub2" ] || fail "second init kept the key"
expect_eq "mode after overwrite of a 0644 file" "$(stat -c %a /etc/sivex/config.json 2>&1)" 600

# Only a file that is not there is "no config"; any other failure to load is an error, exit 1.
CASE="status as another user reports the permission error"
rc=0
out=$(setpriv --reuid=65534 --regid=65534 --clear-groups "$SIVEX" status 2>"$T/err") || rc=$?
expect_eq "status" "$rc|$out|$(cat "$T/err")" "1||Error: loading config from /etc/sivex/config.json

Caused by:
    0: io error: Permission denied (os error 13)
    1: Permission denied (os error 13)"

CASE="status on a configuration that is a directory"
fresh_root
mkdir -p /etc/sivex/config.json
rc=0
out=$("$SIVEX" status 2>"$T/err") || rc=$?
expect_eq "status" "$rc|$out|$(head -1 "$T/err")" "1||Error: loading config from /etc/sivex/config.json"
grep -q "Is a directory (os error 21)" "$T/err" || fail "no EISDIR in: $(cat "$T/err")"

# A stock file that is there but cannot be read may hold the device's identity: status, login and
# up stop naming it, and no configuration (no fresh key) is written. EISDIR is real; EIO and EMFILE
# are injected by strace into the opening of that one file.
for row in "/etc/netbird/config.json:dir:Is a directory (os error 21)" \
           "/var/lib/netbird/default.json:EIO:Input/output error (os error 5)" \
           "/etc/netbird/default.json:EMFILE:Too many open files (os error 24)"; do
    IFS=: read -r bad how text <<<"$row"
    CASE="stock file $bad unreadable ($how)"
    fresh_root
    stock_json "$K1" '{"Scheme":"https","Host":"m.example"}' >/etc/netbird/default.json
    if [ "$how" = dir ]; then
        mkdir -p "$bad"
        wrap=()
    else
        wrap=(strace -f -qq -o /dev/null -P "$bad" -e trace=open,openat -e inject=open,openat:error="$how")
    fi
    for cmd in "status" "login --management-url http://127.0.0.1:1" \
               "up --management-url http://127.0.0.1:1 --once --network-map $T/no-map.json"; do
        rc=0
        # shellcheck disable=SC2086
        out=$("${wrap[@]}" "$SIVEX" $cmd 2>"$T/err") || rc=$?
        expect_eq "$cmd: exit status" "$rc" 1
        grep -qF "reading stock config $bad" "$T/err" || fail "$cmd: no path in: $(cat "$T/err")"
        grep -qF "io error: $text" "$T/err" || fail "$cmd: no error in: $(cat "$T/err")"
        [ -e /etc/sivex/config.json ] && fail "$cmd: a configuration was written: $(cat /etc/sivex/config.json)"
    done
done

if [ "$FAILED" != 0 ]; then exit 1; fi
echo "all import cases passed"
