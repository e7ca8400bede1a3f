#!/usr/bin/env bash
# The rewrite of verdata.mul on real file systems. Small sparse images of ext4, xfs, btrfs, NTFS
# (ntfs-3g, FUSE) and FAT32 (fusefat, FUSE), each on a loop device, and a tmpfs are mounted in a
# temporary folder, and the real orbinel runs on each, in a folder of its own per scenario:
#   sample, generated, empty-patch   a pair patched: exit 0, nothing on standard error, the
#                                    summary and verdata.mul byte for byte as on ext4,
#                                    patchdata.mul unchanged, nothing left beside the two files
#   kept                             a verdata.mul owned by 1234:5678, mode 0640, with a
#                                    user.orbinel attribute and an ACL entry user:4321:r--: after
#                                    the run as root each of these that the file system keeps is
#                                    as before, and standard error is empty
#   backup                           a run with --backup over the kept scenario's verdata.mul and
#                                    an older verdata.mul.bak: the backup is the old verdata.mul
#                                    byte for byte, with each of its owner, mode, attribute and
#                                    ACL that the file system keeps; the old file itself where
#                                    the file system has hard links, else a copy; verdata.mul is
#                                    the reference's and nothing else is left beside the files
#   link                             verdata.mul a symbolic link into another folder: the link
#                                    stays, the file it names gets the new content
#   flags                            verdata.mul with the inode flags a user may set (chattr +A
#                                    +d +S +C, then +c): each the file system takes is there after
#                                    the run, which says nothing on standard error; an immutable
#                                    or append-only one (+i, +a) is refused, and stays as it was
#   power-cut, power-cut-backup      (ext4, xfs, btrfs) runs, plain and with --backup, each cut
#                                    off at a random moment by the file system's own shut-down
#                                    without writing its log, as a power cut would stop it; the
#                                    file system mounted again, verdata.mul is the new file if
#                                    the run said it succeeded, else the old or the new one,
#                                    whole; patchdata.mul is as it was; the older backup stays
#                                    until verdata.mul is replaced; nothing is left but what a
#                                    cut may leave (tools/power_cut.cc says each check). Before
#                                    them, a writer that rewrites verdata.mul in place without
#                                    a flush must be caught, which shows that the cuts stop the
#                                    disk as a power cut would
#   full                             the image filled so that the new file can't be written
#                                    whole: the run fails, verdata.mul is as before and nothing
#                                    is left beside the two files
# ext4 is the reference: its image is always mounted, and the expected results are its runs.
#
# Usage: cli/filesystems_test.sh [--cuts N] [--scenario NAME]... [FS...]
#   FS...            the file systems (all when none is named; --list names them)
#   --scenario NAME  runs only the scenarios named so (all when none is)
#   --cuts N         power cuts on each file system, half of them with --backup (default 240;
#                    `make check-power-cuts CUTS=2000` runs only the power cuts, with more)
#
# Needs root, loop devices and FUSE (/dev/loop-control, /dev/fuse) and the tools of
# `scripts/install-deps.sh filesystems`. A file system that can't be had is skipped with its
# reason ("skip: xfs: ..."), and so is a scenario that a file system can't hold ("skip: fat:
# link: ..."); the test passes then and says so. Everything it mounts and every loop device it
# attaches is undone when it ends, also when it is interrupted; the mounts are made in a mount
# namespace of its own where it may make one. Logs go to build/filesystems-test/.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
native=$root/build/native
orbinel=$native/orbinel
out=$root/build/filesystems-test

filesystems=(ext4 xfs btrfs ntfs fat tmpfs)
# The power cuts come before "full", which leaves its image full.
scenarios=(sample generated empty-patch kept backup link flags power-cut power-cut-backup full)
cuts=240

# The older verdata.mul.bak is to stay until verdata.mul is replaced: a run gives the old file
# a name of its own first and lets it take the backup's name only once verdata.mul is replaced,
# so the power cuts require it ("expected-to-fail", through ORBINEL_OLDER_BACKUP, would count
# such states as expected to fail and pass).
older_backup=${ORBINEL_OLDER_BACKUP:-required}

# What each file system is made and mounted with. Images are sparse; xfs needs 300 MB at least.
declare -A image_size=([ext4]=64M [xfs]=300M [btrfs]=128M [ntfs]=40M [fat]=40M)
declare -A make_fs=([ext4]="mkfs.ext4 -q -m 0" [xfs]="mkfs.xfs -q" [btrfs]="mkfs.btrfs -q"
                    [ntfs]="mkntfs -q -F -f" [fat]="mkfs.fat -F 32")
declare -A mount_with=([ext4]="mount" [xfs]="mount" [btrfs]="mount" [ntfs]="ntfs-3g"
                       [fat]="fusefat -o rw+")
# The type that findmnt reports for the mounted file system.
declare -A mounted_type=([ext4]=ext4 [xfs]=xfs [btrfs]=btrfs [ntfs]=fuseblk [fat]=fuse.fusefat
                         [tmpfs]=tmpfs)
# What a file system must take: a file's owner, mode, xattr and acl, a symlink and a hard link.
# What it is not listed for is tried at run time (tmpfs's attributes and ACLs depend on how the
# kernel was built) and checked where it is taken.
declare -A must_keep=([ext4]="owner mode xattr acl symlink hardlink"
                      [xfs]="owner mode xattr acl symlink hardlink"
                      [btrfs]="owner mode xattr acl symlink hardlink"
                      [tmpfs]="owner mode symlink hardlink" [ntfs]="" [fat]="")

# ---- Helpers for the scenarios --------------------------------------------------------------
# Each scenario runs in a subshell with `set -e`: the first check that fails ends it. $fs is the
# file system, $mnt where it is mounted.

fail() {
  echo "FAIL: $*" >&2
  return 1
}

# expect WHAT ACTUAL WANTED
expect() {
  [[ $2 == "$3" ]] || fail "$1: got '$2', wanted '$3'"
  echo "ok: $1: ${2:-(empty)}"
}

# expect_same WHAT FILE WANTED-FILE WHOSE: the two files are byte-identical; WHOSE names the
# second in the log.
expect_same() {
  cmp "$2" "$3" || fail "$1 differs from $4"
  echo "ok: $1 byte-identical to $4"
}

# Ends the scenario as skipped, with the reason.
skip() {
  echo "skip: $fs: $scenario: $*"
  exit 77
}

# The names in folder $1, on one line.
names() {
  find "$1" -mindepth 1 -maxdepth 1 -printf '%f\n' | sort | tr '\n' ' '
}

# A copy of the pair $1 into the new folder $2.
copy_pair() {
  mkdir "$2"
  cp "$work/pairs/$1/verdata.mul" "$work/pairs/$1/patchdata.mul" "$2"
}

# run_orbinel DIR [ARG...]: orbinel -C DIR ARG...; its status in $status, its output in the files
# $stdout and $stderr (kept off the image, which may be full).
run_orbinel() {
  stdout=$work/logs/$fs-$scenario.stdout stderr=$work/logs/$fs-$scenario.stderr status=0
  "$orbinel" -C "$1" "${@:2}" >"$stdout" 2>"$stderr" || status=$?
  echo "orbinel -C $*: exit status $status"
  sed 's/^/  | /' "$stdout" "$stderr"
}

# expect_success NAME: the last run ended with 0, said nothing on standard error and printed the
# reference's summary of the pair NAME.
expect_success() {
  expect "exit status" "$status" 0
  expect "standard error" "$(<"$stderr")" ""
  cmp -s "$stdout" "$work/expected/$1.stdout" || fail "the summary differs from the reference's"
  echo "ok: the summary is the reference's"
}

# must_hold WHAT: whether this file system must take WHAT (owner, mode, xattr, acl, symlink).
must_hold() {
  [[ " ${must_keep[$fs]} " == *" $1 "* ]]
}

# ---- The scenarios --------------------------------------------------------------------------

# A pair patched as on the reference, and nothing left beside it.
patch_pair() {
  local dir=$mnt/$scenario
  copy_pair "$1" "$dir"
  run_orbinel "$dir"
  expect_success "$1"
  expect_same verdata.mul "$dir/verdata.mul" "$work/expected/$1.verdata" "the reference's"
  expect_same patchdata.mul "$dir/patchdata.mul" "$work/pairs/$1/patchdata.mul" "the old one"
  expect "files" "$(names "$dir")" "patchdata.mul verdata.mul "
}

scenario_sample() { patch_pair sample; }
scenario_generated() { patch_pair generated; }
scenario_empty-patch() { patch_pair empty-patch; }

# property WHAT FILE: what the file has of WHAT, as a text to compare before and after.
property() {
  case $1 in
    owner) stat -c %u:%g "$2" ;;
    mode) stat -c %a "$2" ;;
    xattr) getfattr --absolute-names --only-values -n user.orbinel "$2" 2>&1 || true ;;
    acl) getfacl -c -p "$2" 2>&1 | paste -s -d ' ' || true ;;
  esac
}

# What a user or an admin may have set on verdata.mul, and what each looks like once set.
declare -A set_with=([owner]="chown 1234:5678" [mode]="chmod 0640"
                     [xattr]="setfattr -n user.orbinel -v shard-7" [acl]="setfacl -m u:4321:r--")
declare -A looks=([owner]="1234:5678" [mode]="640" [xattr]="shard-7" [acl]="*user:4321:r--*")

# Whether this process can give a file away (a process in a user namespace may be root there and
# still unable to).
can_give_away() {
  : >"$work/logs/$fs-$scenario-owner"
  chown 1234:5678 "$work/logs/$fs-$scenario-owner" 2>&1
}

# set_properties FILE WHAT...: sets each WHAT (owner, mode, xattr, acl) on FILE, and records in
# the caller's `before` what FILE has of each that the file system keeps.
set_properties() {
  local file=$1 what
  # In this order: chmod after chown, which may clear bits; setfacl last, as it sets the mask.
  for what in "${@:2}"; do
    # shellcheck disable=SC2086 # the command and its arguments
    ${set_with[$what]} "$file" 2>&1 || true
    before[$what]=$(property "$what" "$file")
    # shellcheck disable=SC2053 # a pattern
    if [[ ${before[$what]} == ${looks[$what]} ]]; then
      echo "kept by $fs: $what: ${before[$what]}"
    elif must_hold "$what"; then
      fail "$fs does not take $what: ${before[$what]}"
    else
      echo "not kept by $fs, not checked: $what (${set_with[$what]}: ${before[$what]})"
      unset "before[$what]"
    fi
  done
}

# expect_properties FILE: FILE has each property recorded in the caller's `before`; each is
# checked, so that the log shows all that was lost.
expect_properties() {
  local what after lost=()
  for what in owner mode xattr acl; do
    [[ -v "before[$what]" ]] || continue
    after=$(property "$what" "$1")
    if [[ $after == "${before[$what]}" ]]; then
      echo "ok: $what: $after"
    else
      echo "FAIL: $what: got '$after', wanted '${before[$what]}'" >&2
      lost+=("$what")
    fi
  done
  ((${#lost[@]} == 0)) || fail "$(basename "$1") did not keep: ${lost[*]}"
}

# Owner, group, mode, an extended attribute and an ACL entry: each that the file system keeps
# when it is set is the same after a run as root, and the run says nothing on standard error.
scenario_kept() {
  local dir=$mnt/$scenario
  local -A before=()
  can_give_away || skip "this process can't give a file to 1234:5678, not even in $work"
  copy_pair sample "$dir"
  set_properties "$dir/verdata.mul" owner mode xattr acl
  run_orbinel "$dir"
  expect_success sample
  expect_same verdata.mul "$dir/verdata.mul" "$work/expected/sample.verdata" "the reference's"
  expect "files" "$(names "$dir")" "patchdata.mul verdata.mul "
  expect_properties "$dir/verdata.mul"
}

# --backup, with an older backup in the way: verdata.mul.bak is the old verdata.mul byte for
# byte, with what it had of owner, mode, attribute and ACL; the old file itself where the file
# system has hard links, else a copy. The run says nothing on standard error, and leaves nothing
# but the three files.
scenario_backup() {
  local dir=$mnt/$scenario probe=$mnt/$scenario-links made old
  local -A before=()
  local whats=(owner mode xattr acl)
  if ! can_give_away; then
    echo "not checked: owner (this process can't give a file to 1234:5678, not even in $work)"
    whats=(mode xattr acl)
  fi
  copy_pair sample "$dir"
  echo "an older backup" >"$dir/verdata.mul.bak"
  set_properties "$dir/verdata.mul" "${whats[@]}"
  old=$(stat -c %i "$dir/verdata.mul")
  run_orbinel "$dir" --backup
  expect_success sample
  expect_same verdata.mul "$dir/verdata.mul" "$work/expected/sample.verdata" "the reference's"
  expect_same verdata.mul.bak "$dir/verdata.mul.bak" "$work/pairs/sample/verdata.mul" \
    "the old verdata.mul"
  expect "files" "$(names "$dir")" "patchdata.mul verdata.mul verdata.mul.bak "
  expect_properties "$dir/verdata.mul.bak"
  # Where a second link can be made, the backup is the old file itself.
  mkdir "$probe"
  : >"$probe/file"
  if made=$(ln "$probe/file" "$probe/link" 2>&1); then
    expect "verdata.mul.bak's inode (the old verdata.mul's)" "$(stat -c %i "$dir/verdata.mul.bak")" \
      "$old"
  else
    must_hold hardlink && fail "ln: $made"
    echo "ok: no hard links on $fs ($made): the backup is a copy"
  fi
}

# verdata.mul a relative symbolic link to the file in another folder: the link stays as it was
# and the file it names gets the new content; nothing is left beside either.
scenario_link() {
  local dir=$mnt/$scenario real=$mnt/$scenario-real made
  copy_pair generated "$dir"
  mkdir "$real"
  mv "$dir/verdata.mul" "$real/verdata.mul"
  if ! made=$(ln -s "../$scenario-real/verdata.mul" "$dir/verdata.mul" 2>&1); then
    must_hold symlink && fail "ln -s: $made"
    skip "no symbolic links ($made)"
  fi
  run_orbinel "$dir"
  expect_success generated
  [[ -L $dir/verdata.mul ]] || fail "verdata.mul is no longer a symbolic link"
  expect "link" "$(readlink "$dir/verdata.mul")" "../$scenario-real/verdata.mul"
  expect_same "the file the link names" "$real/verdata.mul" "$work/expected/generated.verdata" \
    "the reference's verdata.mul"
  expect "files beside the link" "$(names "$dir")" "patchdata.mul verdata.mul "
  expect "files beside the file" "$(names "$real")" "verdata.mul "
}

# The inode flags of FILE, as lsattr shows them.
flags_of() {
  lsattr "$1" | cut -d ' ' -f 1
}

# The inode flags a user may set, each that the file system takes set on verdata.mul (while it
# is empty, as btrfs takes no-copy-on-write only then; compression, which does not go with it,
# in a round of its own): after the run verdata.mul has the same flags and the reference's
# content, and nothing is said. An immutable or append-only verdata.mul can't be opened for
# writing: the run is refused, and the file keeps its content and flags.
scenario_flags() {
  local dir flags flag made before after
  for flags in "A d S C" "c"; do
    dir=$mnt/$scenario-${flags// /}
    copy_pair sample "$dir"
    : >"$dir/verdata.mul"
    made=$(lsattr "$dir/verdata.mul" 2>&1) || skip "no inode flags (lsattr: $made)"
    for flag in $flags; do
      if made=$(chattr "+$flag" "$dir/verdata.mul" 2>&1); then
        echo "taken by $fs: +$flag"
      else
        echo "not taken by $fs, not checked: +$flag ($made)"
      fi
    done
    cat "$work/pairs/sample/verdata.mul" >>"$dir/verdata.mul"
    before=$(flags_of "$dir/verdata.mul")
    run_orbinel "$dir"
    expect_success sample
    expect_same verdata.mul "$dir/verdata.mul" "$work/expected/sample.verdata" "the reference's"
    expect "flags" "$(flags_of "$dir/verdata.mul")" "$before"
    expect "files" "$(names "$dir")" "patchdata.mul verdata.mul "
  done
  for flag in i a; do
    dir=$mnt/$scenario-$flag
    copy_pair sample "$dir"
    if ! made=$(chattr "+$flag" "$dir/verdata.mul" 2>&1); then
      echo "not taken by $fs, not checked: +$flag ($made)"
      continue
    fi
    before=$(flags_of "$dir/verdata.mul")
    run_orbinel "$dir"
    after=$(flags_of "$dir/verdata.mul")
    chattr "-$flag" "$dir/verdata.mul"
    expect "exit status" "$status" 1
    expect "standard error" "$(<"$stderr")" \
      "orbinel: Error opening Verdata.mul: Operation not permitted"
    expect "flags" "$after" "$before"
    expect_same verdata.mul "$dir/verdata.mul" "$work/pairs/sample/verdata.mul" "the old one"
    expect "files" "$(names "$dir")" "patchdata.mul verdata.mul "
  done
}

# power_cuts CUTS [ARG...]: CUTS runs in the folder $scenario, each cut off at a random moment
# by orbinel-power-cut with ARG..., which mounts the file system again after each and checks
# what it holds. Skips where the file system can't be shut down so.
power_cuts() {
  local device status=0 said=$work/logs/$fs-$scenario.cuts
  [[ $fs == ext4 || $fs == xfs || $fs == btrfs ]] ||
    skip "no shut-down of its own on $fs (FUSE and tmpfs have none)"
  device=$(findmnt -n -o SOURCE --mountpoint "$mnt")
  # btrfs may name its subvolume after the device ("/dev/loop2[/]").
  device=${device%%\[*}
  "$native/orbinel-power-cut" --orbinel "$orbinel" --device "$device" --type "$fs" \
    --mount "$mnt" --folder "$scenario" --pair "$work/pairs/power-cut" --cuts "$1" "${@:2}" \
    >"$said" 2>&1 || status=$?
  cat "$said"
  ((status != 77)) || skip "$(tail -n 1 "$said")"
  ((status == 0)) || fail "orbinel-power-cut ended with $status"
}

scenario_power-cut() {
  power_cuts 5 --unguarded
  power_cuts $((cuts - cuts / 2))
}

scenario_power-cut-backup() {
  power_cuts $((cuts / 2)) --backup --older-backup "$older_backup"
}

# fill DIR KEEP: fills the file system of DIR with files in DIR but for about KEEP bytes.
# Room is taken with fallocate where the file system has it (instant, and the image stays
# sparse), else written with zeros, each in smaller pieces until none fits.
fill() {
  local dir=$1 keep=$2 i=0 size
  mkdir "$dir"
  # The room to give back at the end, written in full.
  head -c "$keep" /dev/zero >"$dir/reserve"
  if fallocate -l 64K "$dir/trial" 2>/dev/null; then
    for size in 64M 4M 256K 16K 4K; do
      while fallocate -l "$size" "$dir/room.$i" 2>/dev/null; do i=$((i + 1)); done
      rm -f "$dir/room.$i"
    done
  else
    for size in 1M 64K 4K 512; do
      dd if=/dev/zero of="$dir/room.$i" bs="$size" status=none 2>/dev/null || true
      i=$((i + 1))
    done
  fi
  rm -f "$dir/trial" "$dir/reserve"
  # Deleted room is free once it is committed (btrfs).
  sync -f "$dir"
}

# The image so full that the new file can't be written whole: the run fails, whatever it says,
# and leaves verdata.mul as it was and nothing beside the two files.
scenario_full() {
  local dir=$mnt/$scenario size
  copy_pair generated "$dir"
  size=$(stat -c %s "$work/expected/generated.verdata")
  fill "$mnt/$scenario-fill" $((size / 2))
  # The image can't take a file of that size (nor can it tell its free room: fusefat says 0).
  if head -c "$size" /dev/zero 2>/dev/null >"$mnt/$scenario-fill/probe"; then
    fail "the image could not be filled: it takes a file of $size bytes"
  fi
  echo "ok: the image takes $(stat -c %s "$mnt/$scenario-fill/probe" 2>/dev/null || echo 0)" \
    "bytes more, not $size"
  rm -f "$mnt/$scenario-fill/probe"
  sync -f "$mnt"
  run_orbinel "$dir"
  [[ $status != 0 ]] || fail "the run succeeded on a full image"
  echo "ok: exit status $status"
  expect_same verdata.mul "$dir/verdata.mul" "$work/pairs/generated/verdata.mul" "the old one"
  expect_same patchdata.mul "$dir/patchdata.mul" "$work/pairs/generated/patchdata.mul" "the old one"
  expect "files" "$(names "$dir")" "patchdata.mul verdata.mul "
}

# ---- Images, mounts and loop devices --------------------------------------------------------

# The first line that the last step of set_up wrote to its log, without its indentation.
said() {
  sed -n '/[^[:space:]]/{s/^[[:space:]]*//;p;q}' "$log"
}

# set_up FS: makes FS's image and mounts it at $work/FS. When it can't, prints why and fails.
set_up() {
  local fs=$1 mnt=$work/$1 image=$work/$1.img log=$work/logs/$1-setup.log device tool type
  ((EUID == 0)) || { echo "not root (mounting needs root)"; return 1; }
  mkdir "$mnt"
  if [[ $fs == tmpfs ]]; then
    mount -t tmpfs -o size=48M orbinel-test "$mnt" >"$log" 2>&1 ||
      { echo "mount -t tmpfs failed: $(said)"; return 1; }
  else
    [[ -c /dev/loop-control ]] || { echo "no loop devices (no /dev/loop-control)"; return 1; }
    if [[ ${mount_with[$fs]} != mount ]]; then
      [[ -c /dev/fuse ]] || { echo "no FUSE (no /dev/fuse)"; return 1; }
    fi
    for tool in "${make_fs[$fs]%% *}" "${mount_with[$fs]%% *}"; do
      command -v "$tool" >/dev/null ||
        { echo "$tool is missing (scripts/install-deps.sh filesystems)"; return 1; }
    done
    truncate -s "${image_size[$fs]}" "$image"
    # shellcheck disable=SC2086 # the command and its options
    ${make_fs[$fs]} "$image" >"$log" 2>&1 || { echo "${make_fs[$fs]} failed: $(said)"; return 1; }
    device=$(losetup --find --show "$image" 2>"$log") ||
      { echo "no loop device: $(said)"; return 1; }
    # shellcheck disable=SC2086 # the command and its options
    ${mount_with[$fs]} "$device" "$mnt" >"$log" 2>&1 ||
      { echo "${mount_with[$fs]%% *} failed: $(said)"; return 1; }
  fi
  type=$(findmnt -n -o FSTYPE --mountpoint "$mnt") ||
    { echo "nothing is mounted at $mnt (${mount_with[$fs]%% *}: $(tail -n 1 "$log"))"; return 1; }
  [[ $type == "${mounted_type[$fs]}" ]] ||
    { echo "mounted as $type, not ${mounted_type[$fs]}"; return 1; }
}

# Undoes every mount under $work (the deepest first) and detaches the loop devices of its
# images, then removes $work unless something is still mounted there.
cleanup() {
  trap '' INT TERM HUP
  local target image device i left=0
  while read -r target; do
    umount "$target" 2>/dev/null || umount -l "$target" ||
      echo "filesystems_test: could not unmount $target" >&2
  done < <(findmnt -rn -o TARGET | grep -F "$work/" | sort -r)
  for image in "$work"/*.img; do
    [[ -e $image ]] || continue
    while read -r device; do
      losetup -d "$device" 2>/dev/null || true
    done < <(losetup -n -O NAME -j "$image")
    # A FUSE driver ends after its unmount; the device goes once it has let go of it.
    for ((i = 0; i < 100; i++)); do
      [[ -z $(losetup -n -O NAME -j "$image") ]] && break
      sleep 0.1
    done
    if [[ -n $(losetup -n -O NAME -j "$image") ]]; then
      echo "filesystems_test: $(losetup -n -O NAME -j "$image") still holds $image" >&2
      left=1
    fi
  done
  if findmnt -rn -o TARGET | grep -qF "$work/"; then
    echo "filesystems_test: something is still mounted under $work; it stays" >&2
  elif ((left == 0)); then
    rm -rf --one-file-system "$work"
  fi
}

# ---- Setting up, running, reporting ---------------------------------------------------------

# The images are mounted in a mount namespace of the test's own, where it can: no other process
# sees the mounts, nor keeps a copy of one (as a namespace made meanwhile would) that holds a
# file system past its unmount; and they all go when the test ends, however it ends.
if [[ -z ${ORBINEL_FILESYSTEMS_TEST_NS:-} ]] && unshare --mount --propagation private true \
  2>/dev/null; then
  export ORBINEL_FILESYSTEMS_TEST_NS=1
  exec unshare --mount --propagation private -- "$0" "$@"
fi

chosen_scenarios=()
while (($# > 0)); do
  case $1 in
    --list) printf '%s\n' "${filesystems[@]}"; exit 0 ;;
    --cuts) cuts=${2:?--cuts needs a number}; shift 2 ;;
    --scenario) chosen_scenarios+=("${2:?--scenario needs a name}"); shift 2 ;;
    --*) echo "unknown option: $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
if [[ ! $cuts =~ ^[0-9]+$ ]] || ((cuts < 2)); then
  echo "--cuts wants a number, 2 or more" >&2
  exit 2
fi
for scenario in "${chosen_scenarios[@]}"; do
  [[ " ${scenarios[*]} " == *" $scenario "* ]] || { echo "unknown scenario: $scenario" >&2; exit 2; }
done
((${#chosen_scenarios[@]} == 0)) || scenarios=("${chosen_scenarios[@]}")
chosen=("${@:-${filesystems[@]}}")
for fs in "${chosen[@]}"; do
  [[ -v "mounted_type[$fs]" ]] || { echo "unknown file system: $fs" >&2; exit 2; }
done
if [[ ! -x $orbinel || ! -x $native/orbinel-gen || ! -x $native/orbinel-power-cut ]]; then
  (cd "$root" && cmake --preset native && cmake --build --preset native)
fi

started=$SECONDS
mkdir -p "$out"
rm -f "$out"/*.log
work=$(mktemp -d "${TMPDIR:-/tmp}/orbinel-filesystems.XXXXXX")
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
mkdir "$work/logs" "$work/pairs" "$work/expected"

# The pairs: the demo's sample, a generated pair of a few MB, and a patch without records.
"$native/orbinel-gen" --sample "$work/pairs/sample" >/dev/null
"$native/orbinel-gen" --seed 17 --entries 4000 --data-bytes 4000000 "$work/pairs/generated" \
  >/dev/null
"$native/orbinel-gen" --seed 5 --entries 500 --data-bytes 200000 "$work/pairs/empty-patch" \
  >/dev/null
printf '\0\0\0\0' >"$work/pairs/empty-patch/patchdata.mul"
# The power cuts' pair: small, so that each cut is quick and the renames and flushes take a
# good part of a run.
"$native/orbinel-gen" --seed 23 --entries 2000 --data-bytes 1000000 "$work/pairs/power-cut" \
  >/dev/null

# ext4 is set up first, whether chosen or not: its runs are the reference. Without it the
# reference runs in the temporary folder, on whatever holds that.
declare -A reason=() ready=()
reference=$work/reference
if reason[ext4]=$(set_up ext4); then
  ready[ext4]=1
  reference=$work/ext4/reference
else
  echo "filesystems_test: no ext4 (${reason[ext4]}); the reference runs in $work" \
    "($(findmnt -n -o FSTYPE --target "$work"))"
fi
mkdir "$reference"
for pair in sample generated empty-patch; do
  cp -r "$work/pairs/$pair" "$reference/$pair"
  "$orbinel" -C "$reference/$pair" >"$work/expected/$pair.stdout" ||
    { echo "filesystems_test: the reference run of $pair failed" >&2; exit 1; }
  cp "$reference/$pair/verdata.mul" "$work/expected/$pair.verdata"
done

failed=() skipped=() ran=0
for fs in "${chosen[@]}"; do
  if [[ ! -v "reason[$fs]" ]] && reason[$fs]=$(set_up "$fs"); then ready[$fs]=1; fi
  if [[ ! -v "ready[$fs]" ]]; then
    echo "skip: $fs: ${reason[$fs]}"
    skipped+=("$fs")
    continue
  fi
  mnt=$work/$fs
  echo "filesystems_test: $fs: $(findmnt -n -o SOURCE,FSTYPE --mountpoint "$mnt")"
  for scenario in "${scenarios[@]}"; do
    log=$out/$fs-$scenario.log
    begin=$SECONDS
    ran=$((ran + 1))
    # A scenario that mounts the image again may have left it unmounted: the next one would
    # then write into the folder under it, on the file system that holds $work.
    if [[ $(findmnt -n -o FSTYPE --mountpoint "$mnt") != "${mounted_type[$fs]}" ]]; then
      echo "filesystems_test: FAIL  $fs $scenario: $fs is no longer mounted at $mnt"
      failed+=("$fs/$scenario")
      continue
    fi
    set +e
    (
      set -eEuo pipefail
      trap 'echo "FAIL: at line $LINENO: $BASH_COMMAND" >&2' ERR
      "scenario_$scenario"
    ) >"$log" 2>&1
    result=$?
    set -e
    if ((result == 0)); then
      echo "filesystems_test: ok    $fs $scenario ($((SECONDS - begin)) s)"
      sed -n 's/^summary: /    /p' "$log"
    elif ((result == 77)); then
      grep '^skip: ' "$log"
      skipped+=("$fs/$scenario")
    else
      echo "filesystems_test: FAIL  $fs $scenario ($((SECONDS - begin)) s); log: $log"
      sed 's/^/    /' "$log"
      failed+=("$fs/$scenario")
    fi
  done
done

echo "filesystems_test: $ran scenarios on ${chosen[*]} in $((SECONDS - started)) s," \
  "${#skipped[@]} skipped${skipped:+ (${skipped[*]})}, ${#failed[@]} failed${failed:+: ${failed[*]}}"
((${#failed[@]} == 0))
