#!/usr/bin/env bash
# orbinel-cli.exe with --backup on a FAT drive, under Wine: a FAT32 image on a loop device,
# mounted with fusefat and given a drive letter (F:) in a Wine prefix of this test's own. FAT has
# no hard links, so the backup is a copy of the old file, flushed to the disk before verdata.mul
# is replaced: the run, a second one over the older backup and a dry run with --backup succeed,
# and the order of the flushes and renames (as strace sees Wine make them) is held to that:
# the copy's flush, then its folder's, then the rename of the new file over verdata.mul, then the
# backup's into verdata.mul.bak.
#
# Usage: cli/orbinel-cli-fat_test.sh WINE_RUN PREFIX ORBINEL_CLI   (CTest passes all three)
#
# Needs root (the loop device and the mount), /dev/loop-control, /dev/fuse, mkfs.fat, fusefat
# and strace; where one can't be had it says so and exits with 77 (skipped). The mount is made
# in a mount namespace of its own where it may make one, and is undone when the test ends; so is
# the Wine server of PREFIX, which must see it.
set -euo pipefail

wine_run=${1:?usage: orbinel-cli-fat_test.sh WINE_RUN PREFIX ORBINEL_CLI}
prefix=$(realpath -m "${2:?}")
cli=${3:?}
skipped=77

skip() {
  echo "skip: $*"
  exit "$skipped"
}

((EUID == 0)) || skip "not root (mounting an image needs root)"
[[ -c /dev/loop-control ]] || skip "no loop devices (no /dev/loop-control)"
[[ -c /dev/fuse ]] || skip "no FUSE (no /dev/fuse)"
for tool in mkfs.fat fusefat strace losetup; do
  command -v "$tool" >/dev/null || skip "$tool is missing (scripts/install-deps.sh filesystems)"
done

# No other process sees the mount, and it goes with the namespace however the test ends.
if [[ -z ${ORBINEL_FAT_TEST_NS:-} ]] && unshare --mount --propagation private true 2>/dev/null; then
  export ORBINEL_FAT_TEST_NS=1
  exec unshare --mount --propagation private "$0" "$@"
fi

export WINESERVER=/usr/lib/wine/wineserver32
work=$(mktemp -d "${ORBINEL_TEST_SCRATCH:-${TMPDIR:-/tmp}}/orbinel-cli-fat.XXXXXX")
mnt=$work/fat device=""
cleanup() {
  # The prefix's server keeps folders of the drive open; it is this test's own.
  WINEPREFIX=$prefix "$WINESERVER" -k 2>/dev/null || true
  rm -f "$prefix/dosdevices/f:"
  umount "$mnt" 2>/dev/null || umount -l "$mnt" 2>/dev/null || true
  [[ -z $device ]] || losetup -d "$device" 2>/dev/null || true
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  [[ ! -f $work/trace ]] || cp "$work/trace" "${TMPDIR:-/tmp}/orbinel-cli-fat.trace"
  exit 1
}

# shellcheck source=cli/index_files_testing.sh
source "$(dirname "$0")/index_files_testing.sh"

# The names in the game's folder, on one line.
names() {
  find "$mnt/g" -mindepth 1 -maxdepth 1 -printf '%f\n' | sort | tr '\n' ' '
}

mkdir "$mnt"
truncate -s 40M "$work/fat.img"
mkfs.fat -F 32 "$work/fat.img" >"$work/mkfs.log" 2>&1 || skip "mkfs.fat failed: $(<"$work/mkfs.log")"
device=$(losetup --find --show "$work/fat.img" 2>"$work/losetup.log") ||
  skip "no loop device: $(<"$work/losetup.log")"
# fusefat reads a file as zeros through one descriptor once another descriptor of it has been
# closed, as Wine's lookups of an open file do; the kernel's cache, kept across opens, serves
# those reads instead.
fusefat -o rw+,kernel_cache "$device" "$mnt" >"$work/mount.log" 2>&1 ||
  skip "fusefat failed: $(<"$work/mount.log")"
[[ $(findmnt -n -o FSTYPE --mountpoint "$mnt") == fuse.fusefat ]] ||
  skip "nothing is mounted at $mnt (fusefat: $(tail -n 1 "$work/mount.log"))"

# The prefix is made on first use; its server, if one runs, is ended, so that the one that
# starts next sees the mount.
"$wine_run" "$prefix" "$cli" --version >/dev/null
WINEPREFIX=$prefix "$WINESERVER" -k 2>/dev/null || true
WINEPREFIX=$prefix "$WINESERVER" -w 2>/dev/null || true
ln -sfn "$mnt" "$prefix/dosdevices/f:"

mkdir "$mnt/g"
index 1 1 1 24 3 old >"$mnt/g/verdata.mul"
index 1 2 2 24 3 new >"$mnt/g/patchdata.mul"
index 2 1 1 44 3 2 2 47 3 oldnew >"$work/expected.mul"
cp "$mnt/g/verdata.mul" "$work/old.mul"

# The first run, traced: the flushes and renames of every Wine process, the server's too, with
# the names of the files that descriptors stand for.
status=0
strace -f -qq -y -o "$work/trace" -e trace=fsync,fdatasync,rename,renameat,renameat2 \
  "$wine_run" "$prefix" "$cli" -q --backup -C 'F:\g' >"$work/out" 2>"$work/err" || status=$?
expect "the run with a backup ends with" "$status" 0
expect "it says" "$(cat "$work/out" "$work/err")" ""
cmp "$mnt/g/verdata.mul" "$work/expected.mul" || fail "verdata.mul is not the result"
cmp "$mnt/g/verdata.mul.bak" "$work/old.mul" || fail "verdata.mul.bak is not the old file"
echo "ok: verdata.mul is the result, and verdata.mul.bak a copy of the old file"
expect "the folder" "$(names)" "patchdata.mul verdata.mul verdata.mul.bak "

# line REGEX: the number of the first line of the trace after line $after that matches REGEX.
line() {
  local found
  found=$(tail -n "+$((after + 1))" "$work/trace" | grep -m 1 -n -E "$1" | cut -d: -f1) || true
  [[ -z $found ]] || echo $((found + after))
}
new='verdata\.mul\.[0-9A-F]{6}' copy='verdata\.mul\.bak\.[0-9A-F]{6}'
after=0
copied=$(line "fsync\([0-9]+<[^>]*/$copy>\) = 0")
[[ -n $copied ]] || fail "the backup's copy was not flushed (the trace: ${TMPDIR:-/tmp}/orbinel-cli-fat.trace)"
after=$copied
folder=$(line "fsync\\([0-9]+<$mnt/g>\\) = 0")
[[ -n $folder ]] || fail "the folder was not flushed after the backup's copy"
after=0
commit=$(line "rename[a-z0-9]*\\(.*/$new\", \".*/verdata\\.mul\"")
named=$(line "rename[a-z0-9]*\\(.*/$copy\", \".*/verdata\\.mul\\.bak\"")
[[ -n $commit && -n $named ]] || fail "the trace shows no rename of the new file or the backup"
((folder < commit)) || fail "verdata.mul was replaced before the backup's copy was on the disk"
((commit < named)) || fail "the backup took its name before verdata.mul was replaced"
echo "ok: the copy flushed (line $copied), its folder (line $folder), then verdata.mul" \
  "replaced (line $commit), then the backup named (line $named)"

# A second run gives way to the older backup, and a dry run with a backup finds nothing wrong.
cp "$mnt/g/verdata.mul" "$work/first.mul"
"$wine_run" "$prefix" "$cli" -q --backup -C 'F:\g'
cmp "$mnt/g/verdata.mul.bak" "$work/first.mul" || fail "the second backup is not the first result"
expect "the folder after a second run" "$(names)" "patchdata.mul verdata.mul verdata.mul.bak "
"$wine_run" "$prefix" "$cli" -q --dry-run --backup -C 'F:\g'
echo "ok: a second run and a dry run with a backup"
