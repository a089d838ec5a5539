# A uci that fails on cue, as one that cannot read or write its files: faulty_uci DIR puts a
# `uci` in DIR that runs the stand-in in $STANDINS, except while $UCI_FAULTS holds a file named
# after the command and its first argument ("show_sivex.main", "commit_sivex"): that command
# then says "uci: I/O error" and exits 1 without running.
faulty_uci() {
  UCI_FAULTS="$H_DIR/uci-faults"
  mkdir -p "$1" "$UCI_FAULTS"
  cat >"$1/uci" <<EOF2
#!/bin/sh
[ -e "$UCI_FAULTS/\$1_\$2" ] && { echo "uci: I/O error" >&2; exit 1; }
exec "$STANDINS/uci" "\$@"
EOF2
  chmod +x "$1/uci"
}
