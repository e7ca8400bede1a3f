#!/usr/bin/env bash
# Installs the Debian packages that the project needs, and nothing when they are all there.
# Usage: scripts/install-deps.sh GROUP...   (groups: core windows fuzz bench filesystems man)
set -euo pipefail

declare -A groups=(
  [core]="cmake ninja-build g++ make libgtest-dev libgmock-dev"
  [windows]="g++-mingw-w64-x86-64-posix wine64 xvfb xdotool imagemagick icoutils zip"
  [fuzz]="clang libclang-rt-14-dev"
  [bench]="libbenchmark-dev gnuplot-nox time"
  [filesystems]="xfsprogs btrfs-progs ntfs-3g fusefat dosfstools attr acl e2fsprogs util-linux"
  [man]="man-db groff-base"
)

wanted=()
for group in "${@:-core}"; do
  [[ -v "groups[$group]" ]] || { echo "install-deps: unknown group '$group'" >&2; exit 2; }
  read -r -a list <<<"${groups[$group]}"
  wanted+=("${list[@]}")
done

missing=()
for package in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
echo "install-deps: installing ${missing[*]}" >&2
"${sudo[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q "${missing[@]}"
