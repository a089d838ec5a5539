#!/bin/bash
# tools/build-wolfssl's configure options per target: the ARMv8 assembly, which does not ask the
# CPU, only on request; the x86_64 assembly, which does, always.
#   build_wolfssl_options.sh TOOL
set -u
TOOL=${1:?usage: build_wolfssl_options.sh TOOL}
SHIM=$(mktemp -d)
trap 'rm -rf "$SHIM"' EXIT
# A native build asks `uname -m`: this one answers for an ARMv8 machine.
printf '#!/bin/sh\necho aarch64\n' >"$SHIM/uname"
chmod +x "$SHIM/uname"

# label | wanted: present or absent | option | environment
CASES="
aarch64 cross, default            |absent |--enable-armasm |CROSS_COMPILE=aarch64-linux-gnu-
aarch64 cross, asked for          |present|--enable-armasm |CROSS_COMPILE=aarch64-linux-gnu- SIVEX_WOLFSSL_ARMASM=1
aarch64 cross, any other value    |absent |--enable-armasm |CROSS_COMPILE=aarch64-linux-gnu- SIVEX_WOLFSSL_ARMASM=yes
aarch64 native, default           |absent |--enable-armasm |PATH=$SHIM:$PATH
aarch64 native, asked for         |present|--enable-armasm |PATH=$SHIM:$PATH SIVEX_WOLFSSL_ARMASM=1
x86_64, default                   |present|--enable-intelasm|CROSS_COMPILE=x86_64-linux-gnu-
x86_64, the request changes nothing|absent|--enable-armasm |CROSS_COMPILE=x86_64-linux-gnu- SIVEX_WOLFSSL_ARMASM=1
mipsel, asked for                 |absent |--enable-armasm |CROSS_COMPILE=mipsel-linux-gnu- SIVEX_WOLFSSL_ARMASM=1
"
passed=0 failed=0
while IFS='|' read -r label want option environment; do
  [ -n "$label" ] || continue
  label=$(echo $label) want=$(echo $want) option=$(echo $option)
  # shellcheck disable=SC2086
  options=$(env -u CROSS_COMPILE -u SIVEX_WOLFSSL_ARMASM $environment sh "$TOOL" --print-options)
  case " $options " in *" $option "*) got=present ;; *) got=absent ;; esac
  if [ "$got" = "$want" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL $label: $option $got, wanted $want, in: $options"
  fi
done <<<"$CASES"
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
