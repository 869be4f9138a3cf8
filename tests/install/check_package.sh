#!/usr/bin/env bash
# The Debian package that `./dev package` makes: its control data (the
# dependencies computed from the linked libraries), its files under /usr,
# and the program run from a temporary root it was unpacked into.
#   check_package.sh BUILD_DIR
set -euo pipefail
. "$(dirname "$0")/scratch.sh"

cpack -G DEB --config "$BUILD/CPackConfig.cmake" -B "$D/out" >"$D/cpack.log" 2>&1 || { cat "$D/cpack.log" >&2; fail "cpack"; }
debs=("$D"/out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "one .deb expected, got: ${debs[*]}"
deb=${debs[0]}

info=$(dpkg-deb --info "$deb")
field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = quorvell ] || fail "Package: $(field Package)"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture: $(field Architecture)"
depends=$(field Depends)
# dpkg-shlibdeps names the C library and the libraries the program links.
[[ $depends == *"libc6 (>= "* ]] || fail "Depends lacks libc6: $depends"
[[ $(field Description) == *"Mirrowen"* ]] || fail "Description: $(field Description)"
grep -q '^ Description:' <<<"$info" || fail "no Description in --info"

files=$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print $6}' | sort)
want=$(printf '%s\n' ./usr/bin/quorvell ./usr/share/bash-completion/completions/quorvell \
  ./usr/share/doc/quorvell/README.md ./usr/share/doc/quorvell/changelog.gz ./usr/share/doc/quorvell/copyright \
  ./usr/share/fish/vendor_completions.d/quorvell.fish ./usr/share/man/man1/quorvell.1.gz \
  ./usr/share/zsh/vendor-completions/_quorvell | sort)
[ "$files" = "$want" ] || fail "package files:"$'\n'"$files"$'\n'"wanted:"$'\n'"$want"
owners=$(dpkg-deb --contents "$deb" | awk '{print $2}' | sort -u)
[ "$owners" = root/root ] || fail "owners: $owners"

dpkg-deb -x "$deb" "$D/root"
mkdir "$D/home"
version=$(env -i HOME="$D/home" "$D/root/usr/bin/quorvell" version 2>&1)
[[ $version == "quorvell "[0-9]* ]] || fail "quorvell version from the unpacked root printed: $version"
zcat "$D/root/usr/share/man/man1/quorvell.1.gz" | head -1 | grep -q '^\.TH QUORVELL 1 ' || fail "manual page"
echo "package: $(basename "$deb"), Depends: $depends"
