#!/usr/bin/env bash
# Holds the program to the way Debian links programs: a position-independent
# executable, full RELRO with immediate binding, stack protection compiled
# in, and OpenSSL and the other libraries loaded from the system at start
# rather than copied into the program.
#
# usage: check_linked.sh BINARY
set -euo pipefail

binary=$1
status=0
fail() {
  echo "$binary: $*"
  status=1
}

header=$(readelf -h -W "$binary")
dynamic=$(readelf -d -W "$binary")
segments=$(readelf -l -W "$binary")
symbols=$(readelf --dyn-syms -W "$binary")

grep -q 'Type:[[:space:]]*DYN' <<<"$header" || fail "is not position-independent (not a PIE)"
grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$dynamic" || fail "binds lazily (no BIND_NOW)"
grep -q 'GNU_RELRO' <<<"$segments" || fail "has no read-only relocations segment (RELRO)"
grep -q 'GNU_STACK.*RW ' <<<"$segments" || fail "has an executable stack"
grep -q '__stack_chk_fail' <<<"$symbols" || fail "calls no stack protector (__stack_chk_fail)"

needed=$(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$dynamic")
for lib in libssl.so libcrypto.so libsecp256k1.so libsimdjson.so libisal.so libyaml-cpp.so libstdc++.so; do
  grep -q "^$lib" <<<"$needed" || fail "does not load $lib at start"
done
# OpenSSL's entry points come from the system's library, not from a copy inside.
defined=$(readelf -s -W "$binary" | awk '$7 != "UND" { print $8 }')
if grep -Eq '^(SSL_new|EVP_DigestInit_ex|OPENSSL_init_ssl)(@.*)?$' <<<"$defined"; then
  fail "holds a copy of OpenSSL"
fi
resolved=$(ldd "$binary")
for lib in libssl.so libcrypto.so; do
  path=$(awk -v lib="$lib" 'index($1, lib) == 1 { print $3 }' <<<"$resolved")
  case $path in
    /lib/* | /usr/lib/*) ;;
    *) fail "takes $lib from '${path:-nowhere}', not from the system" ;;
  esac
done
exit $status
