#!/bin/bash
# The installed start wrapper, run as systemd runs it (by its #!/bin/sh, dash on
# Debian) with a stand-in program that prints its arguments and environment:
# each setting alone and together, the defaults, the management-URL and host-name
# fallbacks, and secrets kept off the argument list.
# Usage: service_wrapper.sh HARNESS SIVEX
. "$1"
h_isolate "$@"
. "$H_TESTING_DIR/e2e/service_lib.sh"
SIVEX=$2
svc_setup
h_expect_eq "/bin/sh" "$(readlink -f /bin/sh)" /usr/bin/dash
"$SIVEX" service install </dev/null >"$H_DIR/install.log" 2>&1 || h_fail "install"
WRAPPER=/usr/lib/sivex/sivex-start

REC="$H_DIR/rec"
cat >"$REC" <<'SH'
#!/bin/sh
line=
for a in "$@"; do line="$line[$a]"; done
printf '%s\n' "$line"
printf 'SIVEX_LOG=%s SIVEX_WEB_PASSWORD=%s SIVEX_SETUP_KEY=%s\n' \
  "${SIVEX_LOG-unset}" "${SIVEX_WEB_PASSWORD-unset}" "${SIVEX_SETUP_KEY-unset}"
SH
chmod 755 "$REC"
# A `hostname` that answers with a name of its own, so the rows see where the name came from.
mkdir -p "$H_DIR/hn"
printf '#!/bin/sh\necho from-command.test\n' >"$H_DIR/hn/hostname" && chmod 755 "$H_DIR/hn/hostname"
# A PATH with no `hostname` at all.
mkdir -p "$H_DIR/nohn" && ln -s /usr/bin/cat "$H_DIR/nohn/cat"
BASE=(SIVEX_BIN="$REC" SIVEX_MANAGEMENT_URL=https://mgmt.example SIVEX_HOSTNAME=box.test)
URLARGS="[up][--hostname][box.test][--management-url][https://mgmt.example]"
QUIET="SIVEX_LOG=info SIVEX_WEB_PASSWORD=unset SIVEX_SETUP_KEY=unset"

# wrap VAR=VALUE...: the wrapper's output (both streams) and status, in a UTS
# namespace whose kernel host name is from-proc.test.
wrap() {
  unshare --uts sh -c 'hostname from-proc.test && exec "$@"' sh \
    env -i PATH="${WRAP_PATH:-$H_DIR/hn:/usr/bin:/bin}" "$@" "$WRAPPER" 2>&1
  echo "status=$?"
}
# row NAME EXPECTED VAR=VALUE...
row() {
  local name=$1 expected=$2
  shift 2
  h_expect_eq "$name" "$(wrap "$@")" "$expected"
}
ok() { printf '%s\n%s\nstatus=0' "$1" "${2:-$QUIET}"; }

row "defaults" "$(ok "$URLARGS")" "${BASE[@]}"
row "every setting" "$(ok "$URLARGS[--wg-port][51821][--no-ice][--acl][--lazy][--web][--web-port][9000]" \
  "SIVEX_LOG=debug SIVEX_WEB_PASSWORD=pw-secret SIVEX_SETUP_KEY=sk-secret")" \
  "${BASE[@]}" SIVEX_WG_PORT=51821 SIVEX_ICE=0 SIVEX_ACL=1 SIVEX_LAZY=1 SIVEX_WEB=1 SIVEX_WEB_PORT=9000 \
  SIVEX_WEB_PASSWORD=pw-secret SIVEX_SETUP_KEY=sk-secret SIVEX_LOG_LEVEL=debug
row "template defaults" "$(ok "$URLARGS" "SIVEX_LOG=info SIVEX_WEB_PASSWORD= SIVEX_SETUP_KEY=")" \
  "${BASE[@]}" SIVEX_LOG_LEVEL=info SIVEX_WG_PORT= SIVEX_ICE=1 SIVEX_ACL=0 SIVEX_LAZY=0 SIVEX_WEB=0 \
  SIVEX_WEB_PORT=8088 SIVEX_WEB_PASSWORD= SIVEX_SETUP_KEY=
row "wg port" "$(ok "$URLARGS[--wg-port][51821]")" "${BASE[@]}" SIVEX_WG_PORT=51821
row "ice 0" "$(ok "$URLARGS[--no-ice]")" "${BASE[@]}" SIVEX_ICE=0
for v in 1 "" yes; do row "ice '$v'" "$(ok "$URLARGS")" "${BASE[@]}" SIVEX_ICE="$v"; done
row "acl 1" "$(ok "$URLARGS[--acl]")" "${BASE[@]}" SIVEX_ACL=1
row "acl yes" "$(ok "$URLARGS")" "${BASE[@]}" SIVEX_ACL=yes
row "lazy 1" "$(ok "$URLARGS[--lazy]")" "${BASE[@]}" SIVEX_LAZY=1
row "web without a port" "$(ok "$URLARGS[--web][--web-port][8088]")" "${BASE[@]}" SIVEX_WEB=1
row "web with an empty port" "$(ok "$URLARGS[--web][--web-port][8088]")" "${BASE[@]}" SIVEX_WEB=1 SIVEX_WEB_PORT=
row "web password stays in the environment" \
  "$(ok "$URLARGS[--web][--web-port][8088]" "SIVEX_LOG=info SIVEX_WEB_PASSWORD=pw-secret SIVEX_SETUP_KEY=unset")" \
  "${BASE[@]}" SIVEX_WEB=1 SIVEX_WEB_PASSWORD=pw-secret
row "web off ignores port and password" "$(ok "$URLARGS" "SIVEX_LOG=info SIVEX_WEB_PASSWORD=x SIVEX_SETUP_KEY=unset")" \
  "${BASE[@]}" SIVEX_WEB=0 SIVEX_WEB_PORT=9 SIVEX_WEB_PASSWORD=x
row "log level" "$(ok "$URLARGS" "SIVEX_LOG=trace SIVEX_WEB_PASSWORD=unset SIVEX_SETUP_KEY=unset")" \
  "${BASE[@]}" SIVEX_LOG_LEVEL=trace
row "operator's log filter kept" "$(ok "$URLARGS" "SIVEX_LOG=sivex=warn SIVEX_WEB_PASSWORD=unset SIVEX_SETUP_KEY=unset")" \
  "${BASE[@]}" SIVEX_LOG=sivex=warn SIVEX_LOG_LEVEL=debug
row "empty log filter replaced" "$(ok "$URLARGS" "SIVEX_LOG=debug SIVEX_WEB_PASSWORD=unset SIVEX_SETUP_KEY=unset")" \
  "${BASE[@]}" SIVEX_LOG= SIVEX_LOG_LEVEL=debug

# The program: unexecutable, absent, and the default path.
printf '#!/bin/sh\n' >"$H_DIR/noexec" && chmod 644 "$H_DIR/noexec"
row "unexecutable program" "sivex: calistirilabilir bulunamadi: $H_DIR/noexec
status=1" SIVEX_BIN="$H_DIR/noexec" SIVEX_MANAGEMENT_URL=https://mgmt.example
row "absent program" "sivex: calistirilabilir bulunamadi: /usr/bin/sivex
status=1" SIVEX_MANAGEMENT_URL=https://mgmt.example
cp "$REC" /usr/bin/sivex
row "default program path" "$(ok "$URLARGS")" SIVEX_BIN= SIVEX_MANAGEMENT_URL=https://mgmt.example SIVEX_HOSTNAME=box.test
rm /usr/bin/sivex

# The management URL: none anywhere stops; a stored configuration lets up use its own.
row "no URL, no configuration" "sivex: SIVEX_MANAGEMENT_URL bos — /etc/sivex/sivex.env dosyasini duzenleyin
status=1" SIVEX_BIN="$REC" SIVEX_MANAGEMENT_URL= SIVEX_HOSTNAME=box.test
mkdir -p /etc/sivex/config.json
row "a directory is no configuration" "sivex: SIVEX_MANAGEMENT_URL bos — /etc/sivex/sivex.env dosyasini duzenleyin
status=1" SIVEX_BIN="$REC" SIVEX_HOSTNAME=box.test
rmdir /etc/sivex/config.json
for f in /etc/sivex/config.json /etc/netbird/config.json /var/lib/netbird/default.json /etc/netbird/default.json; do
  mkdir -p "$(dirname "$f")" && echo '{}' >"$f"
  row "no URL, $f present" "$(ok "[up][--hostname][box.test]")" SIVEX_BIN="$REC" SIVEX_HOSTNAME=box.test
  rm "$f"
done

# The host name: the setting, else `hostname`, else the kernel's, else "sivex";
# never the option's own default. A name with blanks and shell text stays one word.
echo '{}' >/etc/sivex/config.json
row "host name from hostname" "$(ok "[up][--hostname][from-command.test]")" SIVEX_BIN="$REC" SIVEX_HOSTNAME=
WRAP_PATH="$H_DIR/nohn" row "host name from the kernel" "$(ok "[up][--hostname][from-proc.test]")" SIVEX_BIN="$REC"
: >"$H_DIR/empty-name"
mount --bind "$H_DIR/empty-name" /proc/sys/kernel/hostname || h_fail "cannot hide the kernel host name"
WRAP_PATH="$H_DIR/nohn" row "host name fallback" "$(ok "[up][--hostname][sivex]")" SIVEX_BIN="$REC"
umount /proc/sys/kernel/hostname
rm /etc/sivex/config.json
row "host name is one word" "$(ok '[up][--hostname][a b;$(touch /tmp/pwn)][--management-url][https://mgmt.example]')" \
  SIVEX_BIN="$REC" SIVEX_MANAGEMENT_URL=https://mgmt.example SIVEX_HOSTNAME='a b;$(touch /tmp/pwn)'
[ -e /tmp/pwn ] && h_fail "the host name ran a command"
echo "service wrapper: ok"
