#!/usr/bin/env bash
# orbinel-cli.exe under Wine, where the write of the new file fails: a file size limit on the
# program alone (set on the Unix side, which a Windows program can't do for its child) makes the
# disk full for it at that point. The run ends with the fatal report of the system's error, after
# one line that names the new file and says what failed in Windows' words; verdata.mul is as it
# was and nothing is left beside it.
#
# Usage: cli/orbinel-cli-fatal_test.sh WINE_RUN PREFIX ORBINEL_CLI   (CTest passes all three)
set -euo pipefail
# A file size limit then ends a write with an error, not the process.
trap '' XFSZ

wine_run=${1:?usage: orbinel-cli-fatal_test.sh WINE_RUN PREFIX ORBINEL_CLI}
prefix=$(realpath -m "${2:?}")
cli=$(realpath "${3:?}")
work=$(mktemp -d "${TMPDIR:-/tmp}/orbinel-cli-fatal.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# A verdata.mul of one record whose block is 4,000 bytes, and a patch of none.
{
  printf '\1\0\0\0\1\0\0\0\1\0\0\0\30\0\0\0\240\17\0\0\0\0\0\0'
  head -c 4000 /dev/zero | tr '\0' 'x'
} >"$work/verdata.mul"
printf '\0\0\0\0' >"$work/patchdata.mul"
cp "$work/verdata.mul" "$work/old.mul"

# The session and its server are started without the limit, which they must not have, by a
# first run; the server stays for 10 s after its last program (a server that runs already
# makes this one exit), and the limited run joins it.
"$wine_run" "$prefix" "$cli" --version >/dev/null
export WINEPREFIX=$prefix WINEARCH=win32 WINEDEBUG=-all WINESERVER=/usr/lib/wine/wineserver32
"$WINESERVER" -p10 </dev/null >/dev/null 2>&1 || true
status=0
err=$(cd "$work" && prlimit --fsize=1000 /usr/lib/wine/wine "$cli" -q 2>&1 >/dev/null) ||
  status=$?
err=${err//$'\r'/}
echo "orbinel-cli said, with $status:"$'\n'"$err"

[[ $status -ne 0 && $status -ne 101 ]] || fail "the status is $status, not the system's error"
line=$(head -n 1 <<<"$err")
report=$(tail -n +2 <<<"$err")
[[ $line =~ ^orbinel:\ can\'t\ write\ Z:.*\\verdata\.mul\.[0-9A-Za-z]{6}:\ .+$ ]] ||
  fail "the first line does not name the new file and say why: $line"
[[ $report =~ ^Runtime\ error\ +$status\ at\ [0-9A-F]{8}$ ]] ||
  fail "the fatal report of $status does not follow it alone: $report"
cmp -s "$work/verdata.mul" "$work/old.mul" || fail "verdata.mul is not as it was"
left=$(cd "$work" && ls)
[[ $left == $'old.mul\npatchdata.mul\nverdata.mul' ]] || fail "the folder holds: $left"
echo "ok: the line before the fatal report names the new file and says why"
