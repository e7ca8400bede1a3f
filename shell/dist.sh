#!/usr/bin/env bash
# Packs the zip for Windows users: a folder named like the zip (orbinel-VERSION-win32/) holding
# Orbinel.exe and orbinel-cli.exe without their symbols and README.txt, so that unpacking it
# into a game's folder puts nothing over the game's own files; and beside the zip its SHA-256
# sum (ZIP.sha256, as sha256sum writes it). The same programs and the same time give the same
# bytes: every file and the folder carry EPOCH as their time (also in the PE headers, which
# strip rewrites), in a fixed order, with fixed permissions and no extra fields (owner, other
# times).
#
# Usage: shell/dist.sh STRIP EPOCH ZIP README ORBINEL_EXE ORBINEL_CLI_EXE
set -euo pipefail

usage="usage: shell/dist.sh STRIP EPOCH ZIP README ORBINEL_EXE ORBINEL_CLI_EXE"
(($# == 6)) || { echo "$usage" >&2; exit 2; }
strip=$1 epoch=$2 zip=$(realpath -m "$3") readme=$4 window=$5 cli=$6
[[ $epoch =~ ^[0-9]+$ ]] || { echo "dist: EPOCH '$epoch' is not a number of seconds" >&2; exit 2; }
command -v zip >/dev/null || { echo "dist: zip is missing (scripts/install-deps.sh windows)" >&2; exit 2; }

name=$(basename "$zip" .zip)
stage=$(mktemp -d "${TMPDIR:-/tmp}/orbinel-dist.XXXXXX")
trap 'rm -rf "$stage"' EXIT
folder=$stage/$name
mkdir "$folder"
SOURCE_DATE_EPOCH=$epoch "$strip" -o "$folder/Orbinel.exe" "$window"
SOURCE_DATE_EPOCH=$epoch "$strip" -o "$folder/orbinel-cli.exe" "$cli"
cp "$readme" "$folder/README.txt"
chmod 0755 "$folder" "$folder/Orbinel.exe" "$folder/orbinel-cli.exe"
chmod 0644 "$folder/README.txt"
touch -d "@$epoch" "$folder"/* "$folder"

# A zip keeps local times: in UTC they are the same everywhere. -X leaves out the extra fields.
mkdir -p "$(dirname "$zip")"
rm -f "$zip" "$zip.sha256"
(cd "$stage" && TZ=UTC zip -q -X "$stage/out.zip" "$name/" "$name/Orbinel.exe" \
  "$name/orbinel-cli.exe" "$name/README.txt")
mv "$stage/out.zip" "$zip"
(cd "$(dirname "$zip")" && sha256sum "$(basename "$zip")" >"$(basename "$zip").sha256")
