#!/bin/bash
# `sivex service` against a stand-in systemctl, on the real fixed paths of a
# private mount namespace: files, modes, printed lines, systemctl argument lists
# and exit statuses; the written unit checked by the real systemd-analyze.
# Usage: service.sh HARNESS SIVEX
. "$1"
h_isolate "$@"
. "$H_TESTING_DIR/e2e/service_lib.sh"
SIVEX=$2
svc_setup

UNIT=/etc/systemd/system/sivex.service
WRAPPER=/usr/lib/sivex/sivex-start
ENVF=/etc/sivex/sivex.env
NL=$'\n'
echo "operator-input" >"$H_DIR/stdin.txt"

# run NAME PROGRAM ARGS...: output in $H_DIR/NAME.out and .err, status in $RC.
run() {
  local name=$1
  shift
  "$@" <"$H_DIR/stdin.txt" >"$H_DIR/$name.out" 2>"$H_DIR/$name.err"
  RC=$?
}
out() { cat "$H_DIR/$1.out"; }
err() { cat "$H_DIR/$1.err"; }
calls() { cat "$SYSTEMCTL_LOG"; }
reset_calls() { : >"$SYSTEMCTL_LOG"; }
script() { printf '%s\n' "$@" >"$H_DIR/script"; export SYSTEMCTL_SCRIPT="$H_DIR/script"; }
noscript() { unset SYSTEMCTL_SCRIPT; }
mode() { stat -c '%a %U %F' "$1"; }
# The host's other units may draw remarks of their own; ours must draw none.
verify() {
  systemd-analyze verify "$UNIT" >"$H_DIR/verify.log" 2>&1 || h_fail "systemd-analyze verify failed: $(cat "$H_DIR/verify.log")"
  grep -q sivex "$H_DIR/verify.log" && h_fail "systemd-analyze verify complained: $(cat "$H_DIR/verify.log")"
  return 0
}
nothing_installed() {
  local f
  for f in "$UNIT" "$WRAPPER" "$ENVF" /usr/lib/sivex; do
    [ -e "$f" ] || [ -L "$f" ] && h_fail "$1: $f exists"
  done
  return 0
}

# ---- Without root: the four actions that need it touch nothing; status needs none.
mkdir -p "$H_DIR/bin" && chmod 755 "$H_DIR" "$H_DIR/bin"
svc_bind "$SIVEX" "$H_DIR/bin/sivex"
for action in install uninstall start stop; do
  run "user-$action" setpriv --reuid=65534 --regid=65534 --clear-groups "$H_DIR/bin/sivex" service "$action"
  h_expect_eq "non-root $action: status" "$RC" 1
  h_expect_eq "non-root $action: stderr" "$(err "user-$action")" "Error: \`sivex service $action\` root gerektirir (sudo ile calistirin)"
  h_expect_eq "non-root $action: stdout" "$(out "user-$action")" ""
done
h_expect_eq "non-root: systemctl runs" "$(calls)" ""
nothing_installed "non-root"
run user-status setpriv --reuid=65534 --regid=65534 --clear-groups "$H_DIR/bin/sivex" service status
h_expect_eq "non-root status: status" "$RC" 0
h_expect_eq "non-root status: systemctl runs" "$(calls)" "[status][sivex.service][--no-pager]"
reset_calls

# ---- install from outside /usr/bin: three files, two systemctl runs with stdin closed.
export SYSTEMCTL_STDIN_PROBE=1
run install "$H_DIR/bin/sivex" service install
unset SYSTEMCTL_STDIN_PROBE
h_expect_eq "install: status" "$RC" 0
h_expect_eq "install: stdout" "$(out install)" "$ENVF olusturuldu — SIVEX_MANAGEMENT_URL doldurun
servis kuruldu ve etkinlestirildi
simdi: $ENVF duzenleyin, sonra \`sivex service start\`"
h_expect_eq "install: stderr" "$(err install)" ""
h_expect_eq "install: systemctl runs" "$(calls)" "[daemon-reload] stdin=${NL}[enable][sivex.service] stdin="
h_expect_eq "wrapper mode" "$(mode "$WRAPPER")" "755 root regular file"
h_expect_eq "unit mode" "$(mode "$UNIT")" "644 root regular file"
h_expect_eq "environment file mode" "$(mode "$ENVF")" "600 root regular file"
h_expect_eq "wrapper first line" "$(head -n1 "$WRAPPER")" "#!/bin/sh"
h_expect_eq "unit: first line of [Service]" "$(sed -n '/^\[Service\]$/{n;p}' "$UNIT")" "Environment=\"SIVEX_BIN=$H_DIR/bin/sivex\""
h_expect_eq "unit: SIVEX_BIN lines" "$(grep -c SIVEX_BIN= "$UNIT")" 1
verify
cp "$UNIT" "$H_DIR/unit-elsewhere"
# The template as systemd and the shell read it: exactly these names and values.
h_expect_eq "environment template entries" "$(grep -v '^#' "$ENVF" | grep -v '^$')" "SIVEX_MANAGEMENT_URL=
SIVEX_SETUP_KEY=
SIVEX_HOSTNAME=
SIVEX_LOG_LEVEL=info
SIVEX_WG_PORT=
SIVEX_ICE=1
SIVEX_ACL=0
SIVEX_LAZY=0
SIVEX_WEB=0
SIVEX_WEB_PORT=8088
SIVEX_WEB_PASSWORD=
SIVEX_AUTO_UPDATE=1"
h_expect_eq "environment template headings" "$(grep -c -E '^# --- (Zorunlu|İlk kayıt|İsteğe bağlı) -+$' "$ENVF")" 3
reset_calls

# ---- install again from /usr/bin/sivex, over symbolic links: the unit is the
# built-in text, links are replaced with their targets untouched, a present
# environment file is kept byte for byte with its mode.
svc_bind "$SIVEX" /usr/bin/sivex
printf 'victim unit\n' >"$H_DIR/victim-unit" && chmod 600 "$H_DIR/victim-unit"
printf 'victim wrapper\n' >"$H_DIR/victim-wrapper" && chmod 600 "$H_DIR/victim-wrapper"
ln -sf "$H_DIR/victim-unit" "$UNIT"
ln -sf "$H_DIR/victim-wrapper" "$WRAPPER"
printf 'SIVEX_MANAGEMENT_URL=https://mgmt.example\n# own\n' >"$ENVF" && chmod 640 "$ENVF"
cp -p "$ENVF" "$H_DIR/env-before"
run reinstall /usr/bin/sivex service install
h_expect_eq "reinstall: status" "$RC" 0
h_expect_eq "reinstall: stdout" "$(out reinstall)" "$ENVF zaten var — korundu
servis kuruldu ve etkinlestirildi
simdi: $ENVF duzenleyin, sonra \`sivex service start\`"
h_expect_eq "reinstall: systemctl runs" "$(calls)" "[daemon-reload]${NL}[enable][sivex.service]"
cmp -s "$ENVF" "$H_DIR/env-before" || h_fail "environment file changed"
h_expect_eq "kept environment file mode" "$(mode "$ENVF")" "640 root regular file"
h_expect_eq "unit replaces the link" "$(mode "$UNIT")" "644 root regular file"
h_expect_eq "wrapper replaces the link" "$(mode "$WRAPPER")" "755 root regular file"
h_expect_eq "link target of the unit" "$(cat "$H_DIR/victim-unit") $(mode "$H_DIR/victim-unit")" "victim unit 600 root regular file"
h_expect_eq "link target of the wrapper" "$(cat "$H_DIR/victim-wrapper") $(mode "$H_DIR/victim-wrapper")" "victim wrapper 600 root regular file"
h_expect_eq "unit from /usr/bin/sivex" "$(cat "$UNIT")" "$(grep -v '^Environment="SIVEX_BIN=' "$H_DIR/unit-elsewhere")"
h_expect_eq "first line of [Service] from /usr/bin/sivex" "$(sed -n '/^\[Service\]$/{n;p}' "$UNIT")" "Type=simple"
verify
ls -A /etc/systemd/system /usr/lib/sivex | grep -q '^\.' && h_fail "temporary files left behind"
reset_calls

# ---- A program path with a blank, a specifier, quotes and a dollar: systemd's
# parser accepts the line, and the value it yields under systemd's rules (%%
# is %, a lone % starts a specifier, a backslash inside double quotes takes the
# next character as it is, an unescaped quote ends the word) is the path.
ODD="$H_DIR/my dir/50%n \"odd\" \$HOME\\x/sivex"
svc_bind "$SIVEX" "$ODD"
run odd "$ODD" service install
h_expect_eq "odd path install: status" "$RC" 0
verify
line=$(sed -n '/^\[Service\]$/{n;p}' "$UNIT")
value=$(/usr/bin/python3 -c 'import sys
l = sys.argv[1]
assert l.startswith("Environment=\"") and l.endswith("\""), l
body, out, i = l[len("Environment=\""):-1], "", 0
while i < len(body):
    c = body[i]
    if c == "%":
        assert body[i + 1] == "%", "specifier %" + body[i + 1]
        i += 1
    elif c == "\\":
        i += 1
        c = body[i]
    elif c == "\"":
        raise SystemExit("quote ends the word early")
    out += c
    i += 1
print(out)' "$line") || h_fail "systemd would not read $line as the path"
h_expect_eq "SIVEX_BIN as systemd reads it" "$value" "SIVEX_BIN=$ODD"
# The wrapper execs exactly that path.
umount "$ODD"
printf '#!/bin/sh\nprintf "%%s|" "$0" "$@"\n' >"$ODD" && chmod 755 "$ODD"
h_expect_eq "the wrapper reaches the program" \
  "$(env -i PATH=/usr/bin:/bin SIVEX_BIN="$ODD" SIVEX_MANAGEMENT_URL=https://mgmt.example SIVEX_HOSTNAME=h.test "$WRAPPER")" \
  "$ODD|up|--hostname|h.test|--management-url|https://mgmt.example|"
# A path that a unit line cannot carry is refused (the wrapper was written first).
NLDIR="$H_DIR/new${NL}line"
svc_bind "$SIVEX" "$NLDIR/sivex"
run newline "$NLDIR/sivex" service install
h_expect_eq "newline path: status" "$RC" 1
case "$(err newline)" in "Error: kendi yolu birim dosyasina yazilamaz"*) ;; *) h_fail "newline path: $(err newline)" ;; esac
grep -q 'new' "$UNIT" && h_fail "newline path reached the unit"
run back /usr/bin/sivex service install   # back to the plain unit for the cases below
reset_calls

# ---- A stat of the environment file that fails (EIO, injected by strace) is no "absent": the
# install stops with the path and the error, and the operator's file is left as it was.
printf 'SIVEX_MANAGEMENT_URL=https://mgmt.example\nSIVEX_SETUP_KEY=SK-1\nSIVEX_WEB_PASSWORD=pw\n' >"$ENVF"
chmod 600 "$ENVF"
cp -p "$ENVF" "$H_DIR/env-before"
run stat-eio strace -f -qq -o /dev/null -P "$ENVF" -e trace=%%stat -e inject=%%stat:error=EIO /usr/bin/sivex service install
h_expect_eq "install after a failed stat" "$RC|$(out stat-eio)|$(err stat-eio)|$(calls)" "1||Error: denetlenemedi: $ENVF

Caused by:
    Input/output error (os error 5)|"
cmp -s "$ENVF" "$H_DIR/env-before" || h_fail "install after a failed stat changed the environment file: $(cat "$ENVF")"
h_expect_eq "environment file mode after a failed stat" "$(mode "$ENVF")" "600 root regular file"
reset_calls

# ---- An environment file that is a link to a file not there (its storage not mounted yet) is the
# operator's: the install keeps the link, and no template replaces it or lands at its target.
mv "$ENVF" "$H_DIR/env-kept"
ln -s "$H_DIR/unmounted/sivex.env" "$ENVF"
run env-link /usr/bin/sivex service install
h_expect_eq "install over a link to a missing file" "$RC|$(head -n1 "$H_DIR/env-link.out")|$(err env-link)" \
  "0|$ENVF zaten var — korundu|"
h_expect_eq "the link is kept" "$(readlink "$ENVF")" "$H_DIR/unmounted/sivex.env"
[ -e "$H_DIR/unmounted" ] && h_fail "install wrote through the link"
rm "$ENVF" && mv "$H_DIR/env-kept" "$ENVF"
reset_calls

# ---- start, stop and status; failures of systemctl.
run start "$SIVEX" service start
h_expect_eq "start: status, stdout, runs" "$RC|$(out start)|$(calls)" "0|servis baslatildi|[start][sivex.service]"
reset_calls
run stop "$SIVEX" service stop
h_expect_eq "stop: status, stdout, runs" "$RC|$(out stop)|$(calls)" "0|servis durduruldu|[stop][sivex.service]"
reset_calls
script "start exit 1   Job for sivex.service failed.  "
run start-fail "$SIVEX" service start
h_expect_eq "failed start" "$RC|$(out start-fail)|$(err start-fail)" "1||Error: systemctl start sivex.service basarisiz: Job for sivex.service failed."
script "stop signal TERM"
run stop-signal "$SIVEX" service stop
h_expect_eq "stop ended by a signal" "$RC|$(out stop-signal)|$(err stop-signal)" "1||Error: systemctl stop sivex.service basarisiz: signal: 15 (SIGTERM)"
script "daemon-reload exit 1 reload refused"
reset_calls
run install-fail "$SIVEX" service install
h_expect_eq "install with a failing reload" "$RC|$(err install-fail)|$(calls)" \
  "1|Error: systemctl daemon-reload basarisiz: reload refused|[daemon-reload]"
noscript
reset_calls

export SYSTEMCTL_STDIN_PROBE=1
for row in ":0" "status exit 3:3" "status exit 4:4" "status exit 1 failed:1" "status signal TERM:3" "status signal KILL:3"; do
  if [ "${row%%:*}" ]; then script "${row%%:*}"; else noscript; fi
  reset_calls
  run status "$SIVEX" service status
  h_expect_eq "status ($row): exit status" "$RC" "${row##*:}"
  h_expect_eq "status ($row): systemctl's own output" "$(out status)" "systemctl stand-in: status sivex.service --no-pager"
  h_expect_eq "status ($row): run with stdin inherited" "$(calls)" "[status][sivex.service][--no-pager] stdin=operator-input "
done
unset SYSTEMCTL_STDIN_PROBE
noscript
mkdir -p "$H_DIR/empty"
for action in status start; do
  run "nosystemd-$action" env PATH="$H_DIR/empty" "$SIVEX" service "$action"
  h_expect_eq "no systemctl ($action)" "$RC|$(err "nosystemd-$action")" "1|Error: systemctl calistirilamadi (systemd yok mu?)

Caused by:
    No such file or directory (os error 2)"
done
reset_calls

# ---- uninstall whose disable fails for another reason than an unknown unit: the daemon may still
# run, so its unit and wrapper stay for the operator to manage it; nothing is removed or reloaded.
# A systemctl that says nothing (ended by a signal) still tells why.
for row in "exit 1 Failed to disable unit: Connection timed out|Failed to disable unit: Connection timed out" \
           "signal KILL|signal: 9 (SIGKILL)"; do
  script "disable ${row%%|*}"
  reset_calls
  run disable-fail "$SIVEX" service uninstall
  h_expect_eq "uninstall, disable ${row%%|*}" "$RC|$(out disable-fail)|$(err disable-fail)|$(calls)" \
    "1||Error: systemctl disable --now sivex.service basarisiz: ${row#*|}|[disable][--now][sivex.service]"
  for f in "$UNIT" "$WRAPPER"; do [ -f "$f" ] || h_fail "uninstall, disable ${row%%|*}: removed $f"; done
done
noscript
run disable-nostart env PATH="$H_DIR/empty" "$SIVEX" service uninstall
h_expect_eq "uninstall without systemctl" "$RC|$(err disable-nostart)" "1|Error: systemctl calistirilamadi (systemd yok mu?)

Caused by:
    No such file or directory (os error 2)"
for f in "$UNIT" "$WRAPPER"; do [ -f "$f" ] || h_fail "uninstall without systemctl removed $f"; done
reset_calls

# ---- uninstall: the unit, the wrapper and its directory go, /etc/sivex stays.
echo '{"kept": true}' >/etc/sivex/config.json
cp -p "$ENVF" "$H_DIR/env-before"
run uninstall "$SIVEX" service uninstall
h_expect_eq "uninstall: status" "$RC" 0
h_expect_eq "uninstall: stdout" "$(out uninstall)" "servis kaldirildi
NOT: /etc/sivex korundu (cihaz kimligi + ayarlar).
     Tamamen silmek icin: rm -rf /etc/sivex"
h_expect_eq "uninstall: systemctl runs" "$(calls)" "[disable][--now][sivex.service]${NL}[daemon-reload]"
for f in "$UNIT" "$WRAPPER" /usr/lib/sivex; do [ -e "$f" ] && h_fail "uninstall left $f"; done
cmp -s "$ENVF" "$H_DIR/env-before" || h_fail "uninstall changed the environment file"
h_expect_eq "uninstall keeps the configuration" "$(cat /etc/sivex/config.json)" '{"kept": true}'
reset_calls
# Nothing installed, systemd saying in its ways that it does not know the unit: still a success.
# A foreign file keeps the directory.
mkdir -p /usr/lib/sivex && echo mine >/usr/lib/sivex/operator-file
for answer in "exit 1 Failed to disable unit: Unit file sivex.service does not exist." \
              "exit 5 Failed to stop sivex.service: Unit sivex.service not loaded." "exit 5"; do
  script "disable $answer"
  reset_calls
  run uninstall-again "$SIVEX" service uninstall
  h_expect_eq "uninstall on a clean host ($answer)" "$RC|$(calls)" "0|[disable][--now][sivex.service]${NL}[daemon-reload]"
done
h_expect_eq "foreign file kept" "$(cat /usr/lib/sivex/operator-file)" mine
script "daemon-reload exit 1 no bus"
run uninstall-fail "$SIVEX" service uninstall
h_expect_eq "uninstall with a failing reload" "$RC|$(err uninstall-fail)" "1|Error: systemctl daemon-reload basarisiz: no bus"
echo "service: ok"
