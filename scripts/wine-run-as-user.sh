#!/usr/bin/env bash
# Runs a Windows console program under the 32-bit Wine as an ordinary user, for the tests that
# need the system's checks of a user: Wine run as root opens a read-only file for writing all
# the same, as root may on Linux.
#
# Usage: scripts/wine-run-as-user.sh FOLDER PROGRAM [ARGUMENT...]
#
# Run by an ordinary user, it runs nothing and exits with 77: the tests have run as that user
# already. Run as root, it runs the program as the user nobody, with FOLDER (made for it and given to it) as its home and FOLDER/wine-prefix as its
# Wine prefix: Wine takes only a prefix of the user's own, so the build folder's prefix can't
# serve. The program and what it reads must be readable by everyone. Exits with 77, saying why,
# where there is no ordinary user to run as.
set -euo pipefail

usage="usage: scripts/wine-run-as-user.sh FOLDER PROGRAM [ARGUMENT...]"
folder=$(realpath -m "${1:?$usage}")
shift
(($# > 0)) || { echo "$usage" >&2; exit 2; }
wine_run=$(dirname "$(realpath "$0")")/wine-run.sh
cannot=77

if ((EUID != 0)); then
  echo "wine-run-as-user: run by an ordinary user, whose tests have run as such" >&2
  exit "$cannot"
fi

user=nobody
if ! id "$user" >/dev/null 2>&1; then
  echo "wine-run-as-user: no user '$user' to run as" >&2
  exit "$cannot"
fi
command -v setpriv >/dev/null || { echo "wine-run-as-user: no setpriv" >&2; exit "$cannot"; }
group=$(id -gn "$user")
mkdir -p "$folder"
chown "$user:$group" "$folder"
# The user must be able to reach the program and its folder.
if ! setpriv --reuid="$user" --regid="$group" --clear-groups test -r "$1"; then
  echo "wine-run-as-user: $user can't read $1" >&2
  exit "$cannot"
fi
exec setpriv --reuid="$user" --regid="$group" --clear-groups \
  env HOME="$folder" USER="$user" LOGNAME="$user" TMPDIR="$folder" "$wine_run" \
  "$folder/wine-prefix" "$@"
