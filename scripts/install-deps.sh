#!/usr/bin/env bash
# Installs the Debian packages that the project needs, and nothing when they are all there.
# Usage: scripts/install-deps.sh GROUP...   (groups: core windows fuzz bench filesystems man format)
set -euo pipefail

declare -A groups=(
  [core]="cmake ninja-build g++ make libgtest-dev libgmock-dev"
  [windows]="g++-mingw-w64-i686-posix wine32:i386 googletest xvfb xdotool imagemagick icoutils zip unzip fonts-wine python3-fusepy"
  [fuzz]="clang libclang-rt-14-dev"
  [bench]="libbenchmark-dev gnuplot-nox time"
  [filesystems]="xfsprogs btrfs-progs ntfs-3g fusefat dosfstools attr acl e2fsprogs util-linux"
  [man]="man-db groff-base"
  [format]="clang-format-14"
)

wanted=()
for group in "${@:-core}"; do
  [[ -v "groups[$group]" ]] || { echo "install-deps: unknown group '$group'" >&2; exit 2; }
  read -r -a list <<<"${groups[$group]}"
  wanted+=("${list[@]}")
done

# A package of another architecture is named with it ("wine32:i386"), as dpkg-query knows it
# once installed.
missing=()
for package in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
# The architectures of the missing packages that dpkg does not take yet are added first; the
# update below then fetches their package lists.
for package in "${missing[@]}"; do
  [[ $package == *:* ]] || continue
  architecture=${package##*:}
  if [[ $architecture != "$(dpkg --print-architecture)" ]] &&
    ! dpkg --print-foreign-architectures | grep -qx "$architecture"; then
    echo "install-deps: adding the architecture $architecture" >&2
    "${sudo[@]}" dpkg --add-architecture "$architecture"
  fi
done
echo "install-deps: installing ${missing[*]}" >&2
"${sudo[@]}" apt-get update -q
# Another apt or dpkg may hold dpkg's lock for a while: the install waits for it.
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q -o DPkg::Lock::Timeout=600 \
  "${missing[@]}"
