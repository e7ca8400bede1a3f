#!/usr/bin/env bash
# The headers of a Windows program as its users' Windows reads them: 32-bit (PE32, i386) and
# large-address-aware; the subsystem it is for (the window's GUI or the console); Windows Vista
# (6.0) as the oldest subsystem and system version, since the programs call Vista's functions
# and an older Windows then refuses them with its own message instead of failing on a missing
# function; aware of terminal servers; and only DLLs that Windows ships.
#
# Usage: shell/pe_headers_test.sh OBJDUMP PROGRAM SUBSYSTEM DLL...
#        SUBSYSTEM is gui or console; the DLLs are the ones PROGRAM may import, in any order.
set -euo pipefail

objdump=${1:?usage: shell/pe_headers_test.sh OBJDUMP PROGRAM SUBSYSTEM DLL...}
program=${2:?}
subsystem=${3:?}
shift 3

failed=0
# expect WHAT ACTUAL WANTED
expect() {
  if [[ $2 == "$3" ]]; then
    echo "ok: $1: $2"
  else
    echo "FAIL: $1: got '$2', wanted '$3'" >&2
    failed=1
  fi
}

headers=$("$objdump" -p "$program")
value() {
  sed -n "s/^$1[[:space:]]*//p" <<<"$headers" | head -n 1
}
# Whether the flag list that follows the line NAME holds FLAG.
has_flag() {
  sed -n "/^$1/,/^[^[:space:]]/p" <<<"$headers" | grep -q "^[[:space:]]*$2\$" && echo yes || echo no
}

expect "format" "$(value Magic)" "010b	(PE32)"
# The machine field follows the "PE\0\0" signature, whose place the DOS header holds at 0x3C.
pe=$(od -An -t u4 -j 60 -N 4 "$program" | tr -d ' ')
expect "machine" "$(od -An -t x2 -j $((pe + 4)) -N 2 "$program" | tr -d ' ')" 014c
expect "large address aware" "$(has_flag Characteristics 'large address aware')" yes
case $subsystem in
  gui) expect "subsystem" "$(value Subsystem)" "00000002	(Windows GUI)" ;;
  console) expect "subsystem" "$(value Subsystem)" "00000003	(Windows CUI)" ;;
  *) echo "pe_headers_test: SUBSYSTEM is gui or console, not '$subsystem'" >&2; exit 2 ;;
esac
expect "subsystem version" "$(value MajorSubsystemVersion).$(value MinorSubsystemVersion)" 6.0
expect "system version" "$(value MajorOSystemVersion).$(value MinorOSystemVersion)" 6.0
expect "terminal server aware" "$(has_flag DllCharacteristics TERMINAL_SERVICE_AWARE)" yes
dlls=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers" | tr '[:upper:]' '[:lower:]' | sort |
  tr '\n' ' ')
expect "DLLs" "$dlls" "$(printf '%s\n' "$@" | tr '[:upper:]' '[:lower:]' | sort | tr '\n' ' ')"
exit "$failed"
