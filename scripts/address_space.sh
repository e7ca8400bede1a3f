#!/usr/bin/env bash
# The 32-bit programs' address space: how many records orbinel-cli.exe can patch under Wine
# (which gives a large-address-aware 32-bit program 4 GB, as 64-bit Windows does) before its
# tables no longer fit, and what a run beyond that does: "Runtime error 203", verdata.mul as it
# was and nothing beside it. The pairs are orbinel-gen's: N records of a byte's block each in
# verdata.mul and a tenth as many in patchdata.mul, half of them new keys.
#
# Usage: scripts/address_space.sh measure WINDOWS NATIVE WORK MARKDOWN [LOW HIGH]
#          finds the largest N that works, to 250,000 records, between LOW (which must work;
#          35,000,000 by default) and HIGH (which must not; 41,000,000), and writes what it
#          found to MARKDOWN
#        scripts/address_space.sh check WINDOWS NATIVE WORK WORKS FAILS
#          a run of WORKS records writes what the native orbinel writes; one of FAILS records
#          ends with 203 and loses nothing
# WINDOWS and NATIVE are the build folders (orbinel-cli.exe; orbinel and orbinel-gen); WORK
# takes the generated files, up to 2.5 GB, and is emptied afterwards.
set -euo pipefail

usage="usage: scripts/address_space.sh measure WINDOWS NATIVE WORK MARKDOWN [LOW HIGH]
       scripts/address_space.sh check WINDOWS NATIVE WORK WORKS FAILS"
mode=${1:-}
(($# >= 4)) || { echo "$usage" >&2; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd)
windows=$(realpath "$2") native=$(realpath "$3") work=$(realpath -m "$4")
cli=$windows/orbinel-cli.exe
for file in "$cli" "$native/orbinel" "$native/orbinel-gen"; do
  [[ -x $file || -f $file ]] || { echo "address_space: $file is missing" >&2; exit 2; }
done
mkdir -p "$work"
trap 'rm -rf "$work/pair"' EXIT

# N with a comma between each three digits.
thousands() {
  sed ':a;s/\B[0-9]\{3\}\>/,&/;ta' <<<"$1"
}

# try N: patches a generated pair of N records under Wine; sets $status and $seconds, and fails
# (the script ends) if a run that did not succeed changed verdata.mul or left anything beside it.
try() {
  local n=$1 before after names begin
  rm -rf "$work/pair"
  "$native/orbinel-gen" --seed 1 --entries "$n" --data-bytes "$n" "$work/pair" >/dev/null
  before=$(md5sum <"$work/pair/verdata.mul")
  begin=$EPOCHREALTIME
  status=0
  (cd "$work/pair" && "$root/scripts/wine-run.sh" "$windows/wine-prefix" "$cli" -q \
    2>"$work/err") || status=$?
  seconds=$(awk -v a="$begin" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.0f", b - a}')
  names=$(cd "$work/pair" && ls | tr '\n' ' ')
  echo "$n records: exit code $status in $seconds s$( ((status == 0)) || echo ": $(<"$work/err")")"
  ((status == 0)) && return 0
  after=$(md5sum <"$work/pair/verdata.mul")
  [[ $after == "$before" ]] || { echo "FAIL: a run that failed changed verdata.mul" >&2; exit 1; }
  [[ $names == "patchdata.mul verdata.mul " ]] ||
    { echo "FAIL: a run that failed left $names" >&2; exit 1; }
}

case $mode in
  measure)
    (($# == 5 || $# == 7)) || { echo "$usage" >&2; exit 2; }
    markdown=$5 low=${6:-35000000} high=${7:-41000000} step=250000
    lines=()
    try "$low"
    ((status == 0)) || { echo "address_space: $low records do not work" >&2; exit 1; }
    lines+=("$low	| $(thousands "$low") | $status | $seconds |")
    try "$high"
    ((status == 203)) || { echo "address_space: $high records end with $status, not 203" >&2; exit 1; }
    lines+=("$high	| $(thousands "$high") | $status | $seconds |")
    while ((high - low > step)); do
      mid=$(((low + high) / 2 / step * step))
      try "$mid"
      lines+=("$mid	| $(thousands "$mid") | $status | $seconds |")
      case $status in
        0) low=$mid ;;
        203) high=$mid ;;
        *) echo "address_space: $mid records end with $status" >&2; exit 1 ;;
      esac
    done
    {
      echo "The largest verdata.mul that \`orbinel-cli.exe\` patches in its 4 GB of address space"
      echo "holds $(thousands "$low") records (with a patch of a tenth as many, one byte a block);"
      echo "$(thousands "$high") records end with \`Runtime error 203\`, \`verdata.mul\` as it was"
      echo "and nothing beside it. The runs of the search:"
      echo
      echo "| records of verdata.mul | exit code | time (s) |"
      echo "|---|---|---|"
      printf '%s\n' "${lines[@]}" | sort -n | cut -f 2-
    } >"$markdown"
    cat "$markdown"
    ;;
  check)
    (($# == 6)) || { echo "$usage" >&2; exit 2; }
    works=$5 fails=$6
    try "$works"
    ((status == 0)) || { echo "FAIL: $works records end with $status, not 0" >&2; exit 1; }
    mv "$work/pair/verdata.mul" "$work/windows.mul"
    rm -rf "$work/pair"
    "$native/orbinel-gen" --seed 1 --entries "$works" --data-bytes "$works" "$work/pair" >/dev/null
    "$native/orbinel" -q -C "$work/pair"
    cmp "$work/pair/verdata.mul" "$work/windows.mul" ||
      { echo "FAIL: orbinel-cli.exe wrote other bytes than orbinel" >&2; exit 1; }
    rm -f "$work/windows.mul"
    echo "ok: $works records: the bytes that orbinel writes"
    try "$fails"
    ((status == 203)) || { echo "FAIL: $fails records end with $status, not 203" >&2; exit 1; }
    echo "ok: $fails records: Runtime error 203, verdata.mul as it was, nothing beside it"
    ;;
  *)
    echo "$usage" >&2
    exit 2
    ;;
esac
