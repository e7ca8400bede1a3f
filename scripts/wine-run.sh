#!/usr/bin/env bash
# Runs a Windows console program under the 32-bit Wine: the cross build's emulator, through
# which CTest lists and runs the Windows tests.
#
# Usage: scripts/wine-run.sh PREFIX PROGRAM [ARGUMENT...]
#
# PREFIX is a 32-bit Wine prefix of the build folder's own, made on first use; when several
# programs start at once, one makes it and the others wait for it. No display is used and Wine
# says nothing of its own (WINEDEBUG=-all, unless WINEDEBUG is set). The program's exit status
# is this script's, and its standard output comes with Unix line ends, so that the lines a tool
# reads from it (the tests' names, say) don't end in a carriage return. Its standard error comes
# as it wrote it, once it has ended. The Wine session lasts until 10 s after its last program.
set -euo pipefail

prefix=$(realpath -m "${1:?usage: scripts/wine-run.sh PREFIX PROGRAM [ARGUMENT...]}")
shift
(($# > 0)) || { echo "usage: scripts/wine-run.sh PREFIX PROGRAM [ARGUMENT...]" >&2; exit 2; }

wine=/usr/lib/wine/wine  # Debian's 32-bit loader, behind the wrapper on PATH
export WINESERVER=/usr/lib/wine/wineserver32
export WINEPREFIX=$prefix WINEARCH=win32 WINEDEBUG=${WINEDEBUG:--all}
# No Mono, Gecko or menu entries: nothing but what a console program needs. A program that
# crashes ends at once, without Wine's debugger.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe,winedbg.exe=d"
unset DISPLAY WAYLAND_DISPLAY

# The prefix is whole once $prefix/.made names the Wine that made it; one left half-made (a
# start that was stopped) or made by another Wine is made anew.
version=$("$wine" --version)
made() { [[ -f $prefix/.made && $(<"$prefix/.made") == "$version" ]]; }
if ! made; then
  mkdir -p "$(dirname "$prefix")"
  exec 9>"$prefix.lock"
  flock 9
  if ! made; then
    rm -rf "$prefix"
    mkdir "$prefix"
    if ! "$wine" wineboot -i >"$prefix.log" 2>&1 || ! "$WINESERVER" -w; then
      echo "wine-run: can't make the Wine prefix $prefix; see $prefix.log" >&2
      exit 125
    fi
    echo "$version" >"$prefix/.made"
  fi
  exec 9>&-
fi

# A Wine session ends a moment after its last program, and a program that starts while it ends
# is cut off ("wine client error:0: recvmsg: Connection reset by peer"); when CTest runs only
# tests without Wine for a moment, the next one met that. So the session's server is started
# first, to outlive its last program by 10 s: a server that runs already makes this one exit
# (with 2). It keeps none of this script's output open.
"$WINESERVER" -p10 </dev/null >/dev/null 2>&1 || true

# The first program of a Wine session starts the session's own processes (services.exe and
# others), which keep its standard error open until the session ends, a second or more after
# the program: a caller that reads standard error through a pipe (CTest) would wait for them.
# So the program's standard error goes to a file, passed on once the program has ended.
errors=$(mktemp "${TMPDIR:-/tmp}/wine-run.XXXXXX")
trap 'rm -f "$errors"' EXIT
set +e
"$wine" "$@" 2>"$errors" | tr -d '\r'
status=${PIPESTATUS[0]}
set -e
cat "$errors" >&2
exit "$status"
