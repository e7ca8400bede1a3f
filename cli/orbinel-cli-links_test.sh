#!/usr/bin/env bash
# orbinel-cli.exe on a verdata.mul that is a symbolic link, under Wine: the run replaces the
# file that the link names (the new file made beside that file), the link stays a link, and a
# backup goes beside the real file; also where the real file's folder has a name longer than
# MAX_PATH, and a dry run finds it there as the real run does. Wine shows a Unix link to a
# Windows program as the file it leads to, and GetFinalPathNameByHandleW gives the real file's
# name, as for a link on NTFS; the link is made here, on the Unix side, since Wine's
# CreateSymbolicLinkW makes none.
#
# Usage: cli/orbinel-cli-links_test.sh WINE_RUN PREFIX ORBINEL_CLI   (CTest passes all three)
set -euo pipefail

wine_run=${1:?usage: orbinel-cli-links_test.sh WINE_RUN PREFIX ORBINEL_CLI}
prefix=${2:?}
cli=${3:?}
work=$(mktemp -d "${ORBINEL_TEST_SCRATCH:-${TMPDIR:-/tmp}}/orbinel-cli-links.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# shellcheck source=cli/index_files_testing.sh
source "$(dirname "$0")/index_files_testing.sh"

# The names in a folder, on one line.
names() {
  find "$1" -mindepth 1 -maxdepth 1 -printf '%f\n' | sort | tr '\n' ' '
}

# Runs orbinel-cli.exe on the folder $work/$1 with the further arguments.
orbinel_cli() {
  local folder="Z:${work//\//\\}\\$1"
  shift
  "$wine_run" "$prefix" "$cli" -C "$folder" "$@"
}

mkdir "$work/pair" "$work/real"
index 1 1 1 24 3 old >"$work/real/verdata.mul"
index 1 2 2 24 3 new >"$work/pair/patchdata.mul"
index 2 1 1 44 3 2 2 47 3 oldnew >"$work/expected.mul"
cp "$work/real/verdata.mul" "$work/old.mul"
ln -s "$work/real/verdata.mul" "$work/pair/verdata.mul"

orbinel_cli pair -q
expect "the link stays a link to the real file" "$(readlink "$work/pair/verdata.mul")" \
  "$work/real/verdata.mul"
cmp "$work/real/verdata.mul" "$work/expected.mul" || fail "the real file is not the result"
echo "ok: the real file holds the result"
expect "the link's folder" "$(names "$work/pair")" "patchdata.mul verdata.mul "
expect "the real file's folder" "$(names "$work/real")" "verdata.mul "

cp "$work/real/verdata.mul" "$work/first.mul"
orbinel_cli pair -q --backup
expect "the link stays a link to the real file after a run with a backup" \
  "$(readlink "$work/pair/verdata.mul")" "$work/real/verdata.mul"
expect "the real file's folder, with the backup" "$(names "$work/real")" \
  "verdata.mul verdata.mul.bak "
cmp "$work/real/verdata.mul.bak" "$work/first.mul" || fail "the backup is not the old file"
echo "ok: the backup is the file that was replaced"
expect "the link's folder" "$(names "$work/pair")" "patchdata.mul verdata.mul "

# A link to a file in a folder whose Windows name (Z: and the Unix path) is longer than
# MAX_PATH: a dry run finds the real file as the real run does, and the real run replaces it.
deep=$work/deep
while ((${#deep} + 2 < 287)); do
  room=$((287 - ${#deep} - 3))
  deep+=/$(printf 'd%.0s' $(seq $((room < 1 ? 1 : room > 40 ? 40 : room))))
done
mkdir -p "$deep" "$work/far"
index 1 1 1 24 3 old >"$deep/verdata.mul"
cp "$work/pair/patchdata.mul" "$work/far/patchdata.mul"
ln -s "$deep/verdata.mul" "$work/far/verdata.mul"
expect "a dry run through a link into a folder of $((${#deep} + 2)) characters" \
  "$(orbinel_cli far --dry-run | tr -d '\r' | tail -n 1)" "Dry run: verdata.mul left as it was."
orbinel_cli far -q
expect "the link into the deep folder stays a link" "$(readlink "$work/far/verdata.mul")" \
  "$deep/verdata.mul"
cmp "$deep/verdata.mul" "$work/expected.mul" || fail "the deep real file is not the result"
echo "ok: the deep real file holds the result"
expect "the deep folder" "$(names "$deep")" "verdata.mul "

# Two folders that link into one store: each backup is named after the file it keeps, beside
# it, and a backup of another file there stays as it is; the summary says where it went.
mkdir "$work/store" "$work/second"
index 1 1 1 24 3 old >"$work/store/b.mul"
cp "$work/store/b.mul" "$work/second.mul"
cp "$work/pair/patchdata.mul" "$work/second/patchdata.mul"
echo "another file's backup" >"$work/store/verdata.mul.bak"
ln -s "$work/store/b.mul" "$work/second/verdata.mul"
said=$(orbinel_cli second --backup | tr -d '\r')
expect "the summary says where the backup went" "$(grep '^backup: ' <<<"$said")" \
  "backup: Z:${work//\//\\}\\store\\b.mul.bak"
expect "the store, with the backup beside the file it keeps" "$(names "$work/store")" \
  "b.mul b.mul.bak verdata.mul.bak "
cmp "$work/store/b.mul.bak" "$work/second.mul" || fail "the backup is not the old file"
expect "another file's backup is left as it was" "$(cat "$work/store/verdata.mul.bak")" \
  "another file's backup"
echo "ok: the backup is the file that was replaced"

# A backup's name that is patchdata.mul (a hard link) is refused before anything is made.
mkdir "$work/same"
index 1 1 1 24 3 old >"$work/same/verdata.mul"
cp "$work/pair/patchdata.mul" "$work/same/patchdata.mul"
ln "$work/same/patchdata.mul" "$work/same/verdata.mul.bak"
status=0
said=$(orbinel_cli same --backup 2>&1 | tr -d '\r') || status=$?
expect "a backup's name that is patchdata.mul fails the run" "$status" 1
expect "and says why" "$said" "orbinel: Error writing Verdata.mul: can't keep \
Z:${work//\//\\}\\same\\verdata.mul.bak: it is the same file as patchdata.mul"
expect "nothing is made" "$(names "$work/same")" "patchdata.mul verdata.mul verdata.mul.bak "

# A link to a file whose name leaves no room beside it for the new file's (the name and "." and
# six characters, within the 255 that a name may have): a dry run says what the real run then
# fails with, before it makes anything; one character less, both go through.
for length in 249 248; do
  long=$(printf 'a%.0s' $(seq "$length"))
  rm -rf "$work/long" "$work/named"
  mkdir "$work/long" "$work/named"
  index 1 1 1 24 3 old >"$work/named/$long"
  cp "$work/pair/patchdata.mul" "$work/long/patchdata.mul"
  ln -s "$work/named/$long" "$work/long/verdata.mul"
  set +e
  dry=$(orbinel_cli long -q --dry-run 2>&1 | tr -d '\r')
  dry_status=$?
  real=$(orbinel_cli long -q 2>&1 | tr -d '\r')
  real_status=$?
  set -e
  if ((length == 249)); then
    expect "a dry run's status, for a real name of $length characters" "$dry_status" 1
    expect "a real run's status" "$real_status" 1
    reason=${real#orbinel: Error writing Verdata.mul: }
    [[ $reason == "can't create a file in "* ]] || fail "the real run said '$real'"
    expect "what the dry run says" "$dry" "orbinel: a real run would fail: $reason"
    cmp "$work/named/$long" "$work/old.mul" || fail "the real file is not the old one"
  else
    expect "a dry run, for a real name of $length characters" "$dry_status $dry" "0 "
    expect "a real run" "$real_status $real" "0 "
    cmp "$work/named/$long" "$work/expected.mul" || fail "the real file is not the result"
  fi
  expect "the real file's folder" "$(names "$work/named")" "$long "
done
