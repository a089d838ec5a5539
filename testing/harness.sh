# Namespace harness for end-to-end tests of host networking (bash; source it).
#
#   #!/bin/bash
#   . /path/to/testing/harness.sh
#   h_isolate "$@"                 # FIRST: re-runs this script isolated (see below)
#   A=$(h_netns a); B=$(h_netns b) # network namespaces, loopback up
#   h_veth "$A" 192.168.77.1/24 "$B" 192.168.77.2/24
#   h_record ip wg killall         # record argument vectors of these programs
#   h_in "$A" sivex --config "$H_DIR/config.json" up ...   # run inside namespace A
#   h_wait 5 "handshake" h_in "$A" sh -c '...'              # bounded wait, fails the test
#   h_ready "dnsmasq" h_in "$A" dig ...                      # the same, for something coming up
#   h_argv_log                     # recorded vectors, one JSON array per line
#   h_bg dns h_in "$A" dnsmasq ... # background process, killed at exit; log in $H_DIR/dns.log
#   h_dnsmasq "$A" 5353            # dnsmasq reading /tmp/hosts, on 127.0.0.1#5353 in A
#   h_etc_overlay                  # /etc becomes writable for this test only
#   h_client a wt0 51820           # $H_DIR/a.json with fresh keys ($SIVEX), a.pub
#   h_fail "what went wrong"       # prints the message and every log, exits 1
#   h_expect_eq "what" "$actual" "$expected"
#
# What h_isolate gives every test (so tests run side by side under ctest -j):
#   * private mount and PID namespaces (unshare --mount --pid --fork --mount-proc,
#     propagation private, the child killed if unshare dies);
#   * a fresh tmpfs on /run (so `ip netns` names and /run/wireguard sockets are
#     private) and on /tmp (so /tmp/hosts exists only when the test makes it);
#     a checkout or build tree under /tmp named by the script or its arguments is
#     bound back in place;
#   * `killall` and every process started here see only this PID namespace, and
#     all of them die with the test;
#   * $H_DIR, a scratch directory (logs, configs) removed with the tmpfs;
#   * PATH starting with testing/bin: the `ip` stand-in turns
#     `ip link add [dev] X type wireguard` into wireguard-go; all else is real;
#   * an EXIT trap that kills background processes and deletes the namespaces
#     it made, on success and on failure alike.
# Namespace and interface names still carry a per-run id ($H_ID) for readable logs.

H_TESTING_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
H_BIN="$H_TESTING_DIR/bin"
# The harness's own plumbing uses the real ip, so it never shows in recorded vectors.
H_IP=${SIVEX_REAL_IP:-/usr/sbin/ip}

h_isolate() {
  if [ -z "${H_ISOLATED:-}" ]; then
    exec unshare --mount --pid --fork --mount-proc --propagation private --kill-child \
      env H_ISOLATED=1 bash "$0" "$@"
  fi
  set -u
  mount -t tmpfs -o mode=755 sivex-run /run || { echo "harness: cannot mount /run" >&2; exit 1; }
  # The host's /tmp stays reachable underneath, so a checkout or build tree that
  # lives in /tmp (a CI clone, say) is bound back where the test expects it.
  mkdir -p /run/.host-tmp && mount --bind /tmp /run/.host-tmp
  mount -t tmpfs -o mode=1777 sivex-tmp /tmp || { echo "harness: cannot mount /tmp" >&2; exit 1; }
  local p top
  for p in "$0" "$@" "$H_TESTING_DIR"; do
    case "$p" in /tmp/?*) ;; *) continue ;; esac
    top=/tmp/$(printf '%s' "${p#/tmp/}" | cut -d/ -f1)
    [ -e "$top" ] && continue
    [ -e "/run/.host-tmp/${top#/tmp/}" ] || continue
    if [ -d "/run/.host-tmp/${top#/tmp/}" ]; then mkdir -p "$top"; else touch "$top"; fi
    mount --bind "/run/.host-tmp/${top#/tmp/}" "$top"
  done
  mkdir -p /run/wireguard /run/netns
  H_DIR=/run/sivex-test
  mkdir -p "$H_DIR"
  H_ID=$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')
  H_NETNS=()
  H_PIDS=()
  export PATH="$H_BIN:$PATH"
  trap h_cleanup EXIT
}

h_cleanup() {
  local rc=$?
  local p ns
  for p in "${H_PIDS[@]}"; do kill "$p" 2>/dev/null; done
  for ns in "${H_NETNS[@]}"; do
    for p in $("$H_IP" netns pids "$ns" 2>/dev/null); do kill -9 "$p" 2>/dev/null; done
    "$H_IP" netns del "$ns" 2>/dev/null
  done
  exit $rc
}

# h_netns ROLE -> prints the namespace name (sx-ID-ROLE), made with loopback up.
h_netns() {
  local ns="sx-$H_ID-$1"
  "$H_IP" netns add "$ns" || h_fail "cannot create namespace $ns"
  H_NETNS+=("$ns")
  "$H_IP" -n "$ns" link set lo up
  echo "$ns"
}

# h_veth NS1 ADDR1 NS2 ADDR2: a veth pair "veth0" in NS1 and "veth1" in NS2, both up.
h_veth() {
  "$H_IP" -n "$1" link add veth0 type veth peer name veth1 netns "$3" || h_fail "veth $1 <-> $3"
  "$H_IP" -n "$1" addr add "$2" dev veth0
  "$H_IP" -n "$3" addr add "$4" dev veth1
  "$H_IP" -n "$1" link set veth0 up
  "$H_IP" -n "$3" link set veth1 up
}

# h_in NS CMD...: runs CMD inside NS with this test's PATH and environment.
h_in() {
  local ns=$1
  shift
  "$H_IP" netns exec "$ns" "$@"
}

# h_record PROG...: every later run of these programs (by PATH lookup) is
# appended to $SIVEX_ARGV_LOG as a JSON array before the real one runs.
h_record() {
  export SIVEX_ARGV_DIR="$H_DIR/argv-bin"
  export SIVEX_ARGV_LOG="$H_DIR/argv.log"
  mkdir -p "$SIVEX_ARGV_DIR"
  : >>"$SIVEX_ARGV_LOG"
  local p
  for p in "$@"; do ln -sf "$H_BIN/argv-recorder" "$SIVEX_ARGV_DIR/$p"; done
  case ":$PATH:" in *":$SIVEX_ARGV_DIR:"*) ;; *) export PATH="$SIVEX_ARGV_DIR:$PATH" ;; esac
}
h_argv_log() { cat "$SIVEX_ARGV_LOG"; }
h_argv_reset() { : >"$SIVEX_ARGV_LOG"; }

# h_bg NAME CMD...: starts CMD in the background, output in $H_DIR/NAME.log.
h_bg() {
  local name=$1
  shift
  "$@" >"$H_DIR/$name.log" 2>&1 &
  H_PIDS+=($!)
}

# h_wait SECONDS WHAT CMD...: polls CMD every 0.1 s until it succeeds.
h_wait() {
  local limit=$1 what=$2
  shift 2
  local tries=$((limit * 10))
  while [ $tries -gt 0 ]; do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
    tries=$((tries - 1))
  done
  h_fail "timed out after ${limit}s waiting for: $what"
}

# h_ready WHAT CMD...: polls CMD every 0.1 s until it succeeds, for up to H_READY_SECS of
# wall-clock time however long each try takes: for something to come up (a listener, a
# device, a handshake) or a process to go. Only readiness, never a measurement: a busy
# machine may take many seconds to get there, and a wait that ends early fails a test whose
# code is right.
H_READY_SECS=30
h_ready() {
  local what=$1 end=$((SECONDS + H_READY_SECS))
  shift
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$end" ] || h_fail "timed out after ${H_READY_SECS}s waiting for: $what"
    sleep 0.1
  done
}

# h_dnsmasq NS PORT: dnsmasq answering from /tmp/hosts only (other names: NXDOMAIN), on
# 127.0.0.1#PORT in NS.
# It drops root as usual, so it proves the hosts files are world-readable.
h_dnsmasq() {
  mkdir -p /tmp/hosts
  h_bg "dnsmasq-$1" h_in "$1" dnsmasq --keep-in-foreground --log-facility=- --pid-file= \
    --listen-address=127.0.0.1 --bind-interfaces --port="$2" \
    --no-resolv --no-hosts --addn-hosts=/tmp/hosts --local=/#/
  h_ready "dnsmasq on port $2" h_in "$1" dig @127.0.0.1 -p "$2" +time=1 +tries=1 localhost.invalid
}

# h_dig NS PORT NAME [TYPE]: prints "status: X" and the answers, one per line.
h_dig() {
  h_in "$1" dig @127.0.0.1 -p "$2" +time=2 +tries=1 "$3" "${4:-A}" +noall +comments +answer |
    awk '/status:/ { sub(/.*status: /, "status: "); sub(/,.*/, ""); print; next } !/^;/ && NF { print $1, $4, $5 }'
}

# h_client NAME IFACE PORT [URL]: $H_DIR/NAME.json, a configuration with a fresh
# key pair from `sivex gen-key` ($SIVEX), and $H_DIR/NAME.pub, its public key. The
# management URL defaults to one nothing listens on.
h_client() {
  local keys priv
  keys=$("$SIVEX" gen-key) || h_fail "gen-key"
  priv=$(sed -n 's/^private: *//p' <<<"$keys")
  sed -n 's/^public: *//p' <<<"$keys" >"$H_DIR/$1.pub"
  printf '{"management_url": "%s", "private_key": "%s", "wg_iface": "%s", "wg_port": %s}' \
    "${4:-http://127.0.0.1:9}" "$priv" "$2" "$3" >"$H_DIR/$1.json"
}

# h_etc_overlay: /etc becomes a writable overlay whose changes vanish with the test.
h_etc_overlay() {
  mkdir -p "$H_DIR/etc-upper" "$H_DIR/etc-work"
  mount -t overlay sivex-etc -o "lowerdir=/etc,upperdir=$H_DIR/etc-upper,workdir=$H_DIR/etc-work" /etc ||
    h_fail "cannot overlay /etc"
}

h_fail() {
  echo "FAIL: $*" >&2
  local f
  for f in "$H_DIR"/*.log; do
    [ -f "$f" ] || continue
    echo "---- $f" >&2
    tail -n 50 "$f" >&2
  done
  exit 1
}

h_expect_eq() {
  [ "$2" = "$3" ] || h_fail "$1: expected [$3], got [$2]"
}
