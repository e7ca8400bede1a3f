#!/usr/bin/env bash
# The tests of scripts/scratch-root.sh: COMMAND's status is the run's; the root is world-writable
# and sticky while COMMAND runs and gone after it, also when COMMAND left a file system mounted
# in it that something still uses (as root only: mounting needs it).
set -euo pipefail
script=$(cd "$(dirname "$0")" && pwd)/scratch-root.sh
unset ORBINEL_TEST_SCRATCH
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

fail() {
  echo "FAIL: $*"
  failed=1
}

# run STATUS SHELL-COMMAND: runs SHELL-COMMAND under the script, which must end with STATUS;
# $root is the scratch root it was given.
run() {
  local wanted=$1 status=0
  "$script" bash -c "echo \"\$ORBINEL_TEST_SCRATCH\" >'$work/root'; $2" >"$work/out" 2>&1 ||
    status=$?
  root=$(<"$work/root")
  ((status == wanted)) || fail "status $status, not $wanted, for: $2 ($(<"$work/out"))"
  [[ ! -e $root ]] || fail "$root is left after: $2"
  ! grep -qF " $root" /proc/mounts || fail "something of $root is still mounted after: $2"
}

run 0 'true'
run 3 'exit 3'
run 0 '[[ $(stat -c %a "$ORBINEL_TEST_SCRATCH") == 1777 ]] || exit 9'
run 0 'mkdir "$ORBINEL_TEST_SCRATCH/made" && touch "$ORBINEL_TEST_SCRATCH/made/file"'
if ((EUID == 0)); then
  # A mount left behind, still in use by a process that outlives the command.
  run 0 'mkdir "$ORBINEL_TEST_SCRATCH/disk" &&
    mount -t tmpfs scratch-root-test "$ORBINEL_TEST_SCRATCH/disk" &&
    mkdir "$ORBINEL_TEST_SCRATCH/disk/deeper" &&
    mount -t tmpfs scratch-root-test "$ORBINEL_TEST_SCRATCH/disk/deeper" &&
    { cd "$ORBINEL_TEST_SCRATCH/disk/deeper" && exec sleep 5 >/dev/null 2>&1 & }'
  ((failed == 0)) || exit 1
  echo "scratch-root_test: ok"
else
  ((failed == 0)) || exit 1
  echo "SKIP: a mount left in the root needs root to be made"
  exit 77
fi
