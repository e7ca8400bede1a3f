#!/usr/bin/env bash
# Runs COMMAND with the tests' scratch root: a fresh folder on a tmpfs, named to the tests by
# ORBINEL_TEST_SCRATCH, that goes when COMMAND ends (also when it fails or is interrupted), with
# whatever a test killed at its timeout left in it. The tests make their folders there
# (platform/temp_folder_testing.h), so that their flushes cost nothing; the program does the
# same flushes as anywhere. The tests whose subject is a real disk (cli/filesystems_test.sh, the
# identity of files in platform/platform-posix_test.cc) make their own folders elsewhere.
#
# Usage: scripts/scratch-root.sh COMMAND...
#
# The root goes on the first tmpfs with SCRATCH_MB (default 4096) free of /dev/shm,
# $XDG_RUNTIME_DIR and the temporary folder; as root, where none has room, on a tmpfs of its own
# mounted for the run. Where none can be had it goes in the temporary folder, and a line says
# so. It is world-writable and sticky, like /tmp, for the tests that run as other users. With
# ORBINEL_TEST_SCRATCH already set (a run inside `make check`), COMMAND runs with that one.
#
# A root of a run that was itself killed stays behind until the next run here removes it: each
# run holds a lock on its root's .lock while it lasts.
set -euo pipefail

if [[ -n ${ORBINEL_TEST_SCRATCH:-} ]]; then exec "$@"; fi

need_mb=${SCRATCH_MB:-4096}
temp=${TMPDIR:-/tmp}
candidates=(/dev/shm ${XDG_RUNTIME_DIR:+"$XDG_RUNTIME_DIR"} "$temp")

# Whether the folder $1 is a writable tmpfs with need_mb free.
roomy_tmpfs() {
  [[ -d $1 && -w $1 ]] || return 1
  [[ $(stat -f -c %T "$1" 2>/dev/null) == tmpfs ]] || return 1
  local free_mb
  free_mb=$(($(stat -f -c '%a * %S' "$1") / 1048576))
  ((free_mb >= need_mb))
}

# Detaches whatever is mounted in the folder $1, deepest first: a test that mounts a file system
# of its own there and was stopped before it could unmount it.
unmount_under() {
  local target
  { findmnt -rn -o TARGET 2>/dev/null || true; } | while read -r target; do
    target=$(printf '%b' "$target")
    if [[ $target == "$1"/* ]]; then echo "$target"; fi
  done | sort -r | while read -r target; do umount -l "$target" 2>/dev/null || true; done
}

# Removes the folder $1 with everything in it; says so where it can't, without failing the run.
remove_root() {
  unmount_under "$1"
  rm -rf "$1" 2>/dev/null || echo "scratch-root: can't remove all of $1" >&2
}

# Removes the roots of earlier runs that have ended, unmounting any tmpfs of their own.
sweep() {
  local base root
  for base in "${candidates[@]}"; do
    for root in "$base"/orbinel-scratch.*; do
      [[ -f $root/.lock ]] || continue
      # A root younger than a minute may be one whose run has not taken its lock yet.
      [[ -n $(find "$root/.lock" -maxdepth 0 -mmin +1) ]] || continue
      flock -n "$root/.lock" true 2>/dev/null || continue
      remove_root "$root"
    done
  done
}

sweep
root="" scratch=""
for base in "${candidates[@]}"; do
  if roomy_tmpfs "$base"; then
    root=$(mktemp -d "$base/orbinel-scratch.XXXXXX")
    scratch=$root
    break
  fi
done
if [[ -z $root && $(id -u) -eq 0 ]]; then
  root=$(mktemp -d "$temp/orbinel-scratch.XXXXXX")
  mkdir "$root/tmpfs"
  if mount -t tmpfs -o "size=${need_mb}m,mode=1777" orbinel-scratch "$root/tmpfs" 2>/dev/null; then
    scratch=$root/tmpfs
  else
    rm -rf "$root"
    root=""
  fi
fi
if [[ -z $root ]]; then
  root=$(mktemp -d "$temp/orbinel-scratch.XXXXXX")
  scratch=$root
  echo "scratch-root: no tmpfs with $need_mb MB free here; the tests' folders go in $temp" \
       "(slower: every flush reaches the disk)" >&2
fi
chmod 1777 "$scratch"
exec {lock}>"$root/.lock"
flock "$lock"

cleanup() {
  remove_root "$root"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

export ORBINEL_TEST_SCRATCH=$scratch
status=0
# The lock stays with this script: COMMAND and the tests get no descriptor of it.
"$@" {lock}>&- || status=$?
exit "$status"
