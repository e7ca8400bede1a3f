#!/usr/bin/env bash
# The zip for Windows users, as `make dist` makes it: everything in a folder named like the zip,
# a SHA-256 sum beside it that holds, and the same bytes from a second build. The second build
# links both programs anew from the same sources at a later time (at least 2 s later, more than
# the zip's 2 s steps of time) and packs them again: the programs, the zip and its sum must be
# the same bytes, so the time of a build is in none of them.
#
# Usage: shell/dist_test.sh [BUILD]   (the Windows build folder; build/windows by default)
# Needs zip and unzip (scripts/install-deps.sh windows).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build/windows}")
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[[ -n $version ]] || { echo "dist_test: no project version in $build/CMakeCache.txt" >&2; exit 2; }
name=orbinel-$version-win32
dist=$(sed -n 's/^ORBINEL_DIST_DIR:PATH=//p' "$build/CMakeCache.txt")
zip=$dist/$name.zip
again=$build/again
for tool in unzip sha256sum; do
  command -v "$tool" >/dev/null ||
    { echo "dist_test: $tool is missing (scripts/install-deps.sh windows)" >&2; exit 2; }
done

failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}
# expect WHAT ACTUAL WANTED
expect() {
  if [[ $2 == "$3" ]]; then echo "ok: $1"; else fail "$1: got '$2', wanted '$3'"; fi
}

cmake --build "$build" --target dist >/dev/null

expect "the zip's entries" "$(unzip -Z1 "$zip" | tr '\n' ' ')" \
  "$name/ $name/Orbinel.exe $name/orbinel-cli.exe $name/README.txt "
expect "the sum beside it" "$(cd "$dist" && sha256sum -c "$name.zip.sha256" 2>&1)" "$name.zip: OK"

# The second build comes at least 2 s after the first, so that a time of the build would show.
newest=$(stat -c %Y "$build/Orbinel.exe" "$build/orbinel-cli.exe" "$zip" | sort -n | tail -n 1)
deadline=$((SECONDS + 10))
until (($(date +%s) >= newest + 3)); do
  ((SECONDS < deadline)) || { fail "the clock did not move on"; exit 1; }
  sleep 0.1
done
rm -f "$again/Orbinel.exe" "$again/orbinel-cli.exe" "$again/$name.zip" "$again/$name.zip.sha256"
cmake --build "$build" --target dist-again >/dev/null

for file in Orbinel.exe orbinel-cli.exe; do
  cmp -s "$build/$file" "$again/$file" && echo "ok: $file is the same bytes when linked again" ||
    fail "$file differs when linked again: $(cmp "$build/$file" "$again/$file" 2>&1 || true)"
done
cmp -s "$zip" "$again/$name.zip" && echo "ok: the zip is the same bytes when made again" ||
  fail "the zip differs when made again: $(cmp "$zip" "$again/$name.zip" 2>&1 || true)"
expect "the sum, made again" "$(<"$again/$name.zip.sha256")" "$(<"$dist/$name.zip.sha256")"
exit "$failed"
