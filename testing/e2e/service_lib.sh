# Shared set-up of the service installer tests (bash; source after harness.sh).
# Makes the fixed paths real but private: /etc, /usr/lib, /usr/bin and /var/lib
# become overlays whose changes vanish with the test, and the stand-in systemctl
# comes first on PATH.

svc_overlay() {
  local name
  name=$(echo "$1" | tr / _)
  mkdir -p "$H_DIR/ov$name-upper" "$H_DIR/ov$name-work"
  mount -t overlay "sivex$name" -o "lowerdir=$1,upperdir=$H_DIR/ov$name-upper,workdir=$H_DIR/ov$name-work" "$1" ||
    h_fail "cannot overlay $1"
}

svc_setup() {
  h_etc_overlay
  svc_overlay /usr/lib
  svc_overlay /usr/bin
  svc_overlay /var/lib
  # Whatever this host has installed must not leak into the cases.
  rm -rf /etc/sivex /etc/netbird /var/lib/netbird /usr/lib/sivex /usr/bin/sivex /etc/systemd/system/sivex.service
  # A copy, so that a checkout other users cannot enter still serves the non-root runs.
  mkdir -p "$H_DIR/service-bin"
  cp "$H_TESTING_DIR/standins/service-bin/systemctl" "$H_DIR/service-bin/"
  chmod 755 "$H_DIR" "$H_DIR/service-bin" "$H_DIR/service-bin/systemctl"
  export PATH="$H_DIR/service-bin:$PATH"
  export SYSTEMCTL_LOG="$H_DIR/systemctl.log"
  : >"$SYSTEMCTL_LOG"
  chmod 666 "$SYSTEMCTL_LOG"
  unset SYSTEMCTL_SCRIPT SYSTEMCTL_STDIN_PROBE SIVEX_LOG
}

# svc_bind SIVEX PATH: the program reachable (and running) under PATH, without a copy.
svc_bind() {
  mkdir -p "$(dirname "$2")"
  : >"$2"
  mount --bind "$1" "$2" || h_fail "cannot bind $1 at $2"
}
