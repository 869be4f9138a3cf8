# Sourced by the install checks: BUILD (the build folder given as $1), a
# scratch folder D removed on exit, and fail. Installing rewrites the build
# folder's list of installed files; a list left by a real install is put back.
BUILD=$(cd "$1" && pwd)
D=$(mktemp -d)
MANIFEST=$BUILD/install_manifest.txt
[ -f "$MANIFEST" ] && cp "$MANIFEST" "$D/manifest"
restore() {
  if [ -f "$D/manifest" ]; then cp "$D/manifest" "$MANIFEST"; else rm -f "$MANIFEST"; fi
  rm -rf "$D"
}
trap restore EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
