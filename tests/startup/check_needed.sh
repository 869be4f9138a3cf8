#!/usr/bin/env bash
# Holds the program to a short start: it loads no shared library beyond the
# C library and the maths library, so the dynamic loader resolves no C++
# runtime, and it is linked at a fixed address, so no page is relocated.
#
# usage: check_needed.sh BINARY
set -euo pipefail

binary=$1
status=0
dynamic=$(readelf -d -W "$binary")
while read -r lib; do
  case $lib in
    libc.so.* | libm.so.* | ld-linux*.so.*) ;;
    *)
      echo "$binary loads $lib at start"
      status=1
      ;;
  esac
done < <(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$dynamic")
if ! readelf -h -W "$binary" | grep -q 'Type:[[:space:]]*EXEC'; then
  echo "$binary is position-independent: the loader relocates its pointers at every start"
  status=1
fi
exit $status
