#!/usr/bin/env bash
# The tests of Orbinel.exe under Wine. Each scenario starts the real program in a folder of its
# own and uses it as a user would, with clicks and keys (xdotool) on a private X server; what
# the user sees is read by orbinel-probe, a program that asks the system from another process
# under the same Wine server (window styles and sizes, a message box's text, owner and icon).
# The files are compared with what the native orbinel makes of the same pair.
#
# Usage: shell/wine_test.sh [SCENARIO...]     (all when none is named; --list names them)
#        shell/wine_test.sh --group N          the scenarios of group 1 or 2: two runs of about
#                                             the same length, which `make check` runs side
#                                             by side
#        WINE_TEST_DEBUG=+seh,+win shell/wine_test.sh ...
#                                             Wine's debug channels for Orbinel.exe, besides
#                                             its errors and message boxes, into its log
#
# Needs build/windows (make windows); builds build/native's orbinel and orbinel-gen if they are
# missing. Starts its own Xvfb and Wine server with a prefix in a temporary folder, and stops
# only those. Every wait is for a state, with a deadline. Each run keeps its logs and
# screenshots in a folder of its own, build/wine-test/DATE-TIME-PID (build/wine-test/last is
# the newest); a later run removes it only if every scenario of it passed. A scenario that
# fails adds to its log every window there is, and a screenshot, SCENARIO-failed.png.
set -euo pipefail
# A file size limit then ends a write with an error (EFBIG), not the process.
trap '' XFSZ

root=$(cd "$(dirname "$0")/.." && pwd)
windows=$root/build/windows
native=$root/build/native
results=$root/build/wine-test
exe=$windows/Orbinel.exe
probe_exe=$windows/shell/orbinel-probe.exe
hook_dll=$windows/shell/orbinel-refuse-window.dll
wine=/usr/lib/wine/wine  # Debian's 32-bit loader, behind the wrapper on PATH
export WINESERVER=/usr/lib/wine/wineserver32
# The font of the caption buttons' symbols (fonts-wine), which Wine does not find by itself.
caption_font=/usr/share/wine/fonts/marlett.ttf

scenarios=(exe window keys arguments go verdata-missing patchdata-missing read-only-verdata
           short-verdata negative-offset held-for-writing held-for-reading disk-full
           file-size-limit out-of-memory crash fault-in-run fault-in-sent-run no-window)
# The two groups (--group), each scenario in one of them: about 50 s each.
groups=("exe window keys arguments go verdata-missing short-verdata negative-offset crash
         fault-in-sent-run no-window out-of-memory"
        "patchdata-missing read-only-verdata held-for-writing held-for-reading disk-full
         file-size-limit fault-in-run")

# The longest that one call of the probe, xdotool or import may take, whatever it waits for.
call_limit=90

# ---- Helpers for the scenarios --------------------------------------------------------------
# Each scenario runs in a subshell with `set -e`, in its own folder: the first check that fails
# ends it.

fail() {
  echo "FAIL: $*" >&2
  return 1
}

# The status of a scenario that can't run on this machine.
skipped=77

# skip WHY: ends the scenario without a verdict, saying why.
skip() {
  echo "SKIP: $*"
  exit "$skipped"
}

# expect WHAT ACTUAL WANTED
expect() {
  [[ $2 == "$3" ]] || fail "$1: got '$2', wanted '$3'"
  echo "ok: $1: $2"
}

# expect_match WHAT ACTUAL REGEX
expect_match() {
  [[ $2 =~ $3 ]] || fail "$1: got '$2', wanted a match of '$3'"
  echo "ok: $1: $2"
}

# field NAME TEXT: the value of the line "NAME: value" of the probe's output TEXT.
field() {
  sed -n "s/^$1: //p" <<<"$2" | head -n 1
}

# The time in milliseconds, for deadlines.
now_ms() {
  local now=${EPOCHREALTIME/[.,]/}
  echo $((now / 1000))
}

# Whether the process PID has ended (a zombie has).
ended() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  stat=${stat##*) }
  [[ ${stat%% *} == Z ]]
}

# wait_until SECONDS WHAT COMMAND...: runs COMMAND until it succeeds; fails saying WHAT once
# SECONDS have passed.
wait_until() {
  local end=$(($(now_ms) + $1 * 1000)) what=$2
  shift 2
  until "$@"; do
    (($(now_ms) < end)) || fail "$what"
    sleep 0.05
  done
}

# ended_within SECONDS PID WHAT: waits until the process PID has ended; fails saying WHAT
# otherwise.
ended_within() {
  wait_until "$1" "$3" ended "$2"
}

probe() {
  local status=0
  timeout -k 5 "$call_limit" "$wine" "$probe_exe" "$@" </dev/null || status=$?
  ((status == 0)) || fail "orbinel-probe $1 ended with $status"
}

xdo() {
  timeout -k 5 "$call_limit" xdotool "$@" </dev/null
}

# The screen as it is now, as <scenario>[-NAME].png in the run's folder.
shot() {
  timeout -k 5 "$call_limit" import -window root "$out/$scenario${1:+-$1}.png"
}

# click X,Y: a left click at that point of the screen.
click() {
  xdo mousemove "${1%,*}" "${1#*,}" click 1
}

# A pair of index files, the same for the same seed, into the folder $1.
make_pair() {
  mkdir -p "$1"
  "$native/orbinel-gen" --seed "$2" --entries "$3" --data-bytes "$4" "$1" >/dev/null
  # An old timestamp, so that a rewrite shows in the last write time.
  touch -d 2001-01-01 "$1"/*.mul
}

# What the native orbinel writes for the pair in the folder $1, as $work/$scenario.expected.
expect_result_of() {
  local ref=$work/$scenario.reference
  rm -rf "$ref" && mkdir "$ref" && cp "$1"/*.mul "$ref"
  "$native/orbinel" -q -C "$ref"
  cp "$ref/verdata.mul" "$work/$scenario.expected"
}

# Every file of the current folder with a checksum of its content, to compare before and after.
files() {
  local name
  for name in $(find . -mindepth 1 -maxdepth 1 -printf '%f\n' | sort); do
    echo "$name $(md5sum <"$name" | cut -c1-32)"
  done
}

# The names in the current folder, on one line.
names() {
  find . -mindepth 1 -maxdepth 1 -printf '%f\n' | sort | tr '\n' ' '
}

# Shows a probe's output in the scenario's log.
show() {
  sed 's/^/  | /' <<<"$1"
}

# Notes a process that a scenario starts in the background, to be ended if the scenario fails.
started() {
  echo "$1" >>"$work/$scenario.pids"
}

# Starts Orbinel.exe in the current folder with the given arguments; $orbinel is its process
# here, $process its process id under Wine once wait_for_window has seen its window. The text of
# each message box it shows, and any error that Wine reports, go to its log through a pipe: a
# file size limit ($file_limit, in bytes, which makes the disk full at that point for
# Orbinel.exe alone) then does not apply to the log.
start_orbinel() {
  log=$out/$scenario.orbinel${file_limit:+-$file_limit}.log
  process=""
  local fifo=$work/$scenario.fifo limit=()
  [[ -z ${file_limit:-} ]] || limit=(prlimit "--fsize=$file_limit" --)
  rm -f "$fifo" && mkfifo "$fifo"
  cat "$fifo" >"$log" &
  log_reader=$!
  started "$log_reader"
  WINEDEBUG=-all,err+all,+msgbox${WINE_TEST_DEBUG:+,$WINE_TEST_DEBUG} \
    "${limit[@]}" "$wine" "$exe" "$@" >"$fifo" 2>&1 &
  orbinel=$!
  started "$orbinel"
}

# Whether the X server shows a window named Orbinel.
window_mapped() {
  xdo search --onlyvisible --name '^Orbinel$' >/dev/null
}

# Waits for the main window of the Orbinel.exe under test, also on the X server; sets $main to
# what the probe sees of it and $process to its process id.
wait_for_window() {
  main=$(probe window ${process:+"$process"})
  process=$(field process "$main")
  [[ -n $process ]] || fail "the probe gave no process for the main window"
  wait_until 10 "the X server shows no Orbinel window" window_mapped
}

# Waits for Orbinel.exe to end; sets $exit_code.
wait_for_exit() {
  ended_within 30 "$orbinel" "Orbinel.exe did not end"
  exit_code=0
  wait "$orbinel" || exit_code=$?
  # The log is complete once nothing has it open any more.
  ended_within 5 "$log_reader" "another process still holds Orbinel.exe's output open"
}

# Whether Orbinel.exe is still running.
running() {
  ! ended "$orbinel"
}

# The texts of every message box Orbinel.exe has shown, one a line.
boxes_shown() {
  sed -n 's/.*MSGBOX_OnInit L"\(.*\)"$/\1/p' "$log"
}

press_go() {
  click "$(field button-centre "$main")"
}

# Waits for a message box of the Orbinel.exe under test, and until what it shows has settled;
# sets $box to what the probe sees of it.
wait_for_box() {
  local status=0
  box=$(probe box 15 ${process:+"$process"}) || status=$?
  show "$box"
  return "$status"
}

# Clicks the box's OK and waits until the box has gone and the main window, unless it has gone
# too, is enabled and answers again.
click_ok() {
  click "$(field box-ok "$box")"
  probe box-closed "$(field box-handle "$box")" 10
}

# expect_box CAPTION TEXT OWNER ICON: the box's caption, text, owner (main or none) and icon.
expect_box() {
  expect "box caption" "$(field box-caption "$box")" "$1"
  expect "box text" "$(field box-text "$box")" "$2"
  expect "box owner" "$(field box-owner "$box")" "$3"
  expect "box icon" "$(field box-icon "$box")" "$4"
  expect "box buttons" "$(field box-buttons "$box")" OK
}

# expect_fatal_box NUMBER-REGEX: the fatal report, with no owner and no icon.
expect_fatal_box() {
  expect "box caption" "$(field box-caption "$box")" Error
  # The number stands right-aligned in three places before " at".
  expect_match "box text" "$(field box-text "$box")" "^Runtime error +($1) at [0-9A-F]{8}$"
  expect "box text's length" "$(field box-text "$box" | tr -d '\n' | wc -c)" 29
  expect "box owner" "$(field box-owner "$box")" none
  expect "box icon" "$(field box-icon "$box")" none
  expect "box buttons" "$(field box-buttons "$box")" OK
}

# go_to_done WHAT: Go! gives "Done.", OK closes the window with exit code 0, and verdata.mul
# is what the native orbinel wrote for the scenario; says WHAT.
go_to_done() {
  press_go
  wait_for_box
  expect_box Orbinel Done. main information
  click_ok
  wait_for_exit
  expect "exit code" "$exit_code" 0
  cmp verdata.mul "$work/$scenario.expected"
  echo "ok: $1"
}

# After a failed run: no second box, the window still there and ready for another run.
expect_window_stays() {
  probe no-box 1 "$process"
  wait_for_window
  expect "main window" "$(field enabled "$main")" yes
  running || fail "Orbinel.exe has ended"
}

# start_probe NAME READY ARGUMENTS...: starts the probe in the background with ARGUMENTS, its
# output in <scenario>.NAME.log; waits until it prints the line "READY: ...", and fails if it
# ends or takes longer than 30 s. $helper is its process, $helper_log its output.
start_probe() {
  local name=$1 ready=$2
  shift 2
  helper_log=$out/$scenario.$name.log
  "$wine" "$probe_exe" "$@" </dev/null >"$helper_log" 2>&1 &
  helper=$!
  started "$helper"
  local end=$(($(now_ms) + 30000))
  until grep -q "^$ready:" "$helper_log"; do
    if ended "$helper" || (($(now_ms) >= end)); then
      grep -q "^$ready:" "$helper_log" && return 0
      show "$(<"$helper_log")"
      fail "the probe ($*) did not get ready"
    fi
    sleep 0.05
  done
}

# Waits at most SECONDS for the probe of start_probe to end, and fails unless it succeeded.
finish_probe() {
  ended_within "$1" "$helper" "the probe did not end" || { show "$(<"$helper_log")"; return 1; }
  wait "$helper" || { show "$(<"$helper_log")"; fail "the probe failed"; }
}

# Starts a probe that runs until $work/$scenario.stop exists (hold, refuse-window); waits for
# the line it prints once it is in place.
start_helper() {
  local ready=$1 && shift
  rm -f "$work/$scenario.stop"
  start_probe "$1" "$ready" "$@" "Z:$work/$scenario.stop"
}

stop_helper() {
  touch "$work/$scenario.stop"
  finish_probe 10
}

# ---- The scenarios --------------------------------------------------------------------------

# The executable itself: only the A forms of the window manager's calls, and no resource but the
# icon. Its headers (32-bit, the GUI subsystem, Vista, the DLLs) are shell/pe_headers_test.sh's.
scenario_exe() {
  local headers user32 resources icon
  headers=$(i686-w64-mingw32-objdump -p "$exe")
  user32=$(sed -n '/DLL Name: USER32.dll/,/^$/p' <<<"$headers" | awk 'NR > 2 && NF == 3 {print $3}')
  show "$user32"
  [[ -n $user32 ]] || fail "no USER32 imports found"
  ! grep -q 'W$' <<<"$user32" || fail "a wide-character USER32 call is imported"
  resources=$(wrestool -l "$exe" | sed 's/ \[.*//')
  expect "resources" "$resources" "--type=3 --name=1 --language=1033
--type=14 --name='MAINICON' --language=1033"
  wrestool -x --type=14 --name=MAINICON "$exe" >"$work/icon.ico"
  icon=$(icotool -l "$work/icon.ico")
  expect "icon" "$icon" "--icon --index=1 --width=32 --height=32 --bit-depth=8 --palette-size=256"
}

# The window: caption, size, styles, colour, the button; it stays above an ordinary window; the
# caption's close box closes it. The screenshot of the window alone is
# window-alone.png in the run's folder.
scenario_window() {
  start_orbinel
  wait_for_window
  show "$main"
  expect "class" "$(field class "$main")" Orbinel
  expect "caption" "$(field caption "$main")" Orbinel
  expect "extended style" "$(field ex-style "$main")" 0x00000188
  expect "style" "$(field style "$main")" 0x10C80000
  expect "outer size" "$(field size "$main")" 150x80
  expect "owner" "$(field owner "$main")" none
  expect "focus" "$(field focus "$main")" main
  expect "class style" "$(field class-style "$main")" 0x0
  expect "client colour (light grey)" "$(field client-colour "$main")" C0C0C0
  expect "sizing border" "$(field sizing-border "$main")" no
  expect "minimise/maximise boxes" "$(field min-max-boxes "$main")" no
  expect_match "close box" "$(field close-box "$main")" '^[0-9]+,[0-9]+$'
  expect "button class" "$(field button-class "$main")" Button
  expect "button text" "$(field button-text "$main")" 'Go!'
  expect "button style" "$(field button-style "$main")" 0x50000C00
  expect "button extended style" "$(field button-ex-style "$main")" 0x00000000
  expect "button id" "$(field button-id "$main")" 0
  expect "button position" "$(field button-position "$main")" 10,5
  expect "button size" "$(field button-size "$main")" 125x40
  shot
  local at
  at=$(field position "$main")
  convert "$out/$scenario.png" -crop "150x80+${at%,*}+${at#*,}" +repage "$out/window-alone.png"
  expect "stays above an ordinary window" \
    "$(field above-ordinary-windows "$(probe on-top "$process")")" yes
  click "$(field close-box "$main")"
  wait_for_exit
  expect "exit code after the close box" "$exit_code" 0
  probe gone 5 "$process"
  expect "boxes" "$(boxes_shown)" ""
}

# Keys other than Escape do nothing; Escape with the main window focused closes it.
scenario_keys() {
  start_orbinel
  wait_for_window
  local id
  id=$(xdo search --onlyvisible --name '^Orbinel$' | head -n 1)
  xdo windowfocus --sync "$id"
  expect "focus" "$(field focus "$(probe window "$process")")" main
  xdo key a Return space Tab F1 Delete Left BackSpace shift+a ctrl+c
  expect_window_stays
  shot
  expect "focus" "$(field focus "$main")" main
  xdo key Escape
  wait_for_exit
  expect "exit code" "$exit_code" 0
  probe gone 5 "$process"
  expect "boxes" "$(boxes_shown)" ""
}

# Arguments on the command line change nothing: the same window, the same run.
scenario_arguments() {
  make_pair . 11 500 40000
  expect_result_of .
  start_orbinel --help /? -C "C:\\" verdata.mul "two words"
  wait_for_window
  expect "caption" "$(field caption "$main")" Orbinel
  expect "outer size" "$(field size "$main")" 150x80
  expect "style" "$(field style "$main")" 0x10C80000
  expect "button position" "$(field button-position "$main")" 10,5
  go_to_done "verdata.mul as the native orbinel writes it"
}

# Go! on a real pair: verdata.mul as the native orbinel writes it, patchdata.mul untouched;
# nothing is shown for 2.5 s after the write, then "Done.", and after OK the window closes. The
# pause counts from verdata.mul's replacement as the file system recorded it (its change time)
# to the moment the probe saw the box.
scenario_go() {
  make_pair . 5 4000 2000000
  expect_result_of .
  local patch
  patch=$(md5sum <patchdata.mul)
  start_orbinel
  wait_for_window
  start_probe watch ready watch verdata.mul "$process"
  press_go
  finish_probe 60
  local pause
  pause=$(field replaced-to-box-ms "$(<"$helper_log")")
  echo "ok: the box showed up $pause ms after verdata.mul was replaced"
  ((pause >= 2450 && pause < 5000)) || fail "the pause was $pause ms, not 2500"
  wait_for_box
  expect_box Orbinel Done. main information
  expect "main window while the box is open" "$(field main-window "$box")" disabled
  shot
  cmp verdata.mul "$work/$scenario.expected"
  echo "ok: verdata.mul as the native orbinel writes it"
  expect "patchdata.mul" "$(md5sum <patchdata.mul)" "$patch"
  expect "files" "$(names)" "patchdata.mul verdata.mul "
  click_ok
  wait_for_exit
  expect "exit code" "$exit_code" 0
  probe gone 5 "$process"
  expect "boxes" "$(boxes_shown)" Done.
}

# missing NAME TEXT: Go! without NAME shows TEXT and nothing else, changes no file and leaves
# the window open; once NAME is there, a second Go! does the run.
missing() {
  make_pair "$work/$scenario.pair" 9 800 100000
  cp "$work/$scenario.pair"/*.mul .
  rm "$1"
  local before
  before=$(files)
  start_orbinel
  wait_for_window
  press_go
  wait_for_box
  expect_box Orbinel "$2" main error
  shot
  click_ok
  expect_window_stays
  expect "files" "$(files)" "$before"
  cp "$work/$scenario.pair/$1" .
  expect_result_of .
  go_to_done "the second run wrote verdata.mul as the native orbinel does"
  expect "boxes" "$(boxes_shown)" "$2
Done."
}

scenario_verdata-missing() {
  missing verdata.mul "Error opening Verdata.mul"
}

scenario_patchdata-missing() {
  missing patchdata.mul "Error opening Patchdata.mul"
}

# A read-only verdata.mul, as a file copied from a disc keeps it, for an administrator (the
# scenarios run as root, whom Wine would let write it): Go! says "Error opening Verdata.mul", as
# README.txt has it, changes nothing and leaves nothing beside; once it may be written, Go!
# does the run.
scenario_read-only-verdata() {
  make_pair . 5 800 100000
  expect_result_of .
  chmod a-w verdata.mul
  local before
  before=$(files)
  start_orbinel
  wait_for_window
  press_go
  wait_for_box
  expect_box Orbinel "Error opening Verdata.mul" main error
  shot
  click_ok
  expect_window_stays
  expect "files" "$(files)" "$before"
  chmod u+w verdata.mul
  go_to_done "verdata.mul, writable again, as the native orbinel writes it"
  expect "boxes" "$(boxes_shown)" "Error opening Verdata.mul
Done."
}

# fatal NUMBER-REGEX [COMMAND...]: Go! ends with the fatal report; after OK the exit code is its
# number (also in $fatal_number), and the files are as they were, with nothing left beside them.
# COMMAND, if given, runs once the window is there, before Go!.
fatal() {
  local before number
  before=$(files)
  start_orbinel
  wait_for_window
  "${@:2}"
  press_go
  wait_for_box
  expect_fatal_box "$1"
  # The main window takes no input meanwhile, so no other run can start.
  expect "main window while the box is open" "$(field main-window "$box")" disabled
  shot "${shot_name:-}"
  click_ok
  wait_for_exit
  number=$(field box-text "$box" | awk '{print $3}')
  expect "exit code" "$exit_code" "$number"
  expect "files" "$(files)" "$before"
  expect "boxes" "$(boxes_shown)" "$(field box-text "$box")"
  fatal_number=$number
}

# A verdata.mul shorter than its records claim: a short read.
scenario_short-verdata() {
  make_pair "$work/$scenario.pair" 2 3000 300000
  cp "$work/$scenario.pair/patchdata.mul" .
  head -c 1000 "$work/$scenario.pair/verdata.mul" >verdata.mul
  fatal 100
}

# A record with a negative Offset: the system refuses the seek with ERROR_NEGATIVE_SEEK.
scenario_negative-offset() {
  # One record (GroupId 1, ItemId 1, Offset -5, Length 4, Extra 0) and its 4 bytes; no patch.
  printf '\1\0\0\0\1\0\0\0\1\0\0\0\373\377\377\377\4\0\0\0\0\0\0\0data' >verdata.mul
  printf '\0\0\0\0' >patchdata.mul
  fatal 131
}

# Another process has verdata.mul open for writing: it can't be opened (a sharing violation).
scenario_held-for-writing() {
  make_pair . 4 800 100000
  local before
  before=$(files)
  start_helper holding hold verdata.mul write
  start_orbinel
  wait_for_window
  press_go
  wait_for_box
  expect_box Orbinel "Error opening Verdata.mul" main error
  shot
  click_ok
  expect_window_stays
  stop_helper
  expect "files" "$(files)" "$before"
  click "$(field close-box "$main")"
  wait_for_exit
  expect "exit code" "$exit_code" 0
  expect "boxes" "$(boxes_shown)" "Error opening Verdata.mul"
}

# Another process has verdata.mul open for reading, sharing neither delete nor replace: the run
# reads it, but can't put the new file in its place. verdata.mul stays as it was and nothing is
# left behind; once the other process lets go, Go! does the run.
scenario_held-for-reading() {
  make_pair . 6 800 100000
  expect_result_of .
  local before
  before=$(files)
  start_helper holding hold verdata.mul read
  start_orbinel
  wait_for_window
  press_go
  wait_for_box
  expect_box Orbinel "Error writing Verdata.mul" main error
  shot
  click_ok
  expect_window_stays
  expect "files" "$(files)" "$before"
  stop_helper
  go_to_done "verdata.mul as the native orbinel writes it"
  expect "boxes" "$(boxes_shown)" "Error writing Verdata.mul
Done."
}

# A full disk. One that can't take the new verdata.mul is known before anything is written:
# the pair lies on a tmpfs of 512 KiB, which has room for the two files but not for the new one
# beside them, and Go! says "Error writing Verdata.mul", changes nothing, leaves nothing beside
# and leaves the window open. One that fills up during the write can't be known before: on a
# disk that tells more free room than it takes (tools/filling_disk.py, as a network share or a
# thin-provisioned disk may), the write meets the full disk part-way, also after one that came
# up short, and fails with ERROR_DISK_FULL: the fatal report says 112, and after it verdata.mul
# is whole and nothing is left beside it. Needs root, for the mounts, and FUSE.
scenario_disk-full() {
  ((EUID == 0)) || skip "mounting a small tmpfs needs root"
  mkdir disk
  mount -t tmpfs -o size=512k,mode=0777 tmpfs disk 2>"$work/$scenario.mount" ||
    skip "can't mount a tmpfs: $(<"$work/$scenario.mount")"
  echo "$PWD/disk" >>"$work/$scenario.mounts"
  cd disk
  make_pair . 12 2000 250000
  local before
  before=$(files)
  start_orbinel
  wait_for_window
  press_go
  wait_for_box
  expect_box Orbinel "Error writing Verdata.mul" main error
  shot known
  click_ok
  expect_window_stays
  expect "files" "$(files)" "$before"
  click "$(field close-box "$main")"
  wait_for_exit
  expect "exit code" "$exit_code" 0
  cd ..
  echo "-- a disk that fills up during the write"
  [[ -c /dev/fuse ]] || skip "no FUSE (/dev/fuse) for a disk that fills up"
  mkdir filling filling-disk
  make_pair filling-disk 12 2000 250000
  /usr/bin/python3 "$root/tools/filling_disk.py" filling-disk filling 100000 \
    2>"$out/$scenario.filling.log" &
  started $!
  wait_until 10 "the filling disk was not mounted" mountpoint -q filling
  echo "$PWD/filling" >>"$work/$scenario.mounts"
  cd filling
  fatal 112
}

# Writes that fail part-way at chosen points of the new verdata.mul: a file size limit on
# Orbinel.exe alone. Its 64,000 records or so make more than one output request: the limits
# fall 4 and 1,000 bytes into the first request, in the blocks, and a byte before the end. The
# write that meets the limit comes up short and the one for the rest fails, wherever the limit
# falls: each time the fatal report gives the same number, the system's error for a write past
# the limit (never 101, the short write), and after it verdata.mul is whole and nothing is left
# beside it.
scenario_file-size-limit() {
  make_pair . 8 60000 200000
  local size limit first=""
  expect_result_of .
  size=$(stat -c %s "$work/$scenario.expected")
  for limit in 4 1000 $((size - 100000)) $((size - 1)); do
    echo "-- the file size limit is $limit of $size bytes"
    file_limit=$limit shot_name=$limit fatal '[0-9]+'
    [[ $fatal_number != 101 ]] || fail "a write past the limit ended as a short write (101)"
    expect "the number at $limit bytes" "$fatal_number" "${first:=$fatal_number}"
  done
}

# Memory that runs out in a Go! run, as it does at the 32-bit limit: the probe leaves Orbinel.exe
# 32 MB of address space in one piece, too little for the tables of a pair of a million records.
# The C++ exception (std::bad_alloc) that the run meets ends it with the fatal report 203, not
# silently, however little memory is left for the box; verdata.mul is as it was and nothing is
# left beside it.
scenario_out-of-memory() {
  make_pair . 5 1000000 0
  fatal 203 leave_address_space 32
}

# leave_address_space MEGABYTES: leaves the Orbinel.exe under test no more address space to take.
leave_address_space() {
  probe leave-address-space "$1" "$process"
}

# A fault that nothing in the program handles (the probe starts a thread in Orbinel.exe at an
# address where there is no code): the last-chance handler ends the process through the fatal
# report with 217, and the fault's own description is never shown.
scenario_crash() {
  start_orbinel
  wait_for_window
  probe crash "$process"
  wait_for_box
  expect_fatal_box 217
  shot
  click_ok
  wait_for_exit
  expect "exit code" "$exit_code" 217
  expect "boxes" "$(boxes_shown)" "$(field box-text "$box")"
}

# fault_in_run START: a fault on the window thread inside a run that START begins. Once the run
# has replaced verdata.mul and pauses before "Done.", the probe stops Orbinel.exe's window
# thread, points it at an address with no code and lets it go on: the fault happens inside
# RunPatch, in the window procedure. The fatal report comes with 217, "Done." never does, and
# verdata.mul keeps the content the run wrote, with nothing left beside it.
fault_in_run() {
  make_pair . 3 4000 2000000
  expect_result_of .
  start_orbinel
  wait_for_window
  start_probe fault ready fault-in-pause verdata.mul "$process"
  "$1"
  finish_probe 60
  show "$(<"$helper_log")"
  wait_for_box
  expect_fatal_box 217
  expect "main window while the box is open" "$(field main-window "$box")" disabled
  shot
  click_ok
  wait_for_exit
  expect "exit code" "$exit_code" 217
  cmp verdata.mul "$work/$scenario.expected"
  echo "ok: verdata.mul as the run wrote it"
  expect "files" "$(names)" "patchdata.mul verdata.mul "
  expect "boxes" "$(boxes_shown)" "$(field box-text "$box")"
}

# The run of a click on Go!. WinMain's DispatchMessageA calls the button's procedure, and the
# button's WM_COMMAND to the main window, a message within the thread, user32 hands to the
# window procedure itself: from the fault down to the thread's start there are only frames of
# the program and of user32, none of which handles an exception, so the fault reaches the
# thread start's handler and through it the program's unhandled-exception filter (Wine 8,
# 32-bit and 64-bit alike).
scenario_fault-in-run() {
  fault_in_run press_go
}

# Another program sends the main window the command (SendMessage across processes, as a tool
# that drives the window would). The thread takes it up inside GetMessageA, and the system
# calls the window procedure back from its own side: under Wine through
# KiUserCallbackDispatcher, whose frame catches every exception ("ignoring exception") and
# returns 0 from the call, as 64-bit Windows suppresses exceptions in such callbacks of 32-bit
# programs. No unhandled-exception filter ever sees that fault; the vectored handler that
# InstallLastChanceHandler adds, called before any frame's handler, does.
scenario_fault-in-sent-run() {
  fault_in_run send_command
}

# Sends the main window Go!'s command from the probe, in the background; the probe waits for
# the answer, which does not come once the fault has ended the process.
send_command() {
  probe send-command "$process" >"$out/$scenario.send.log" 2>&1 &
  started $!
}

# The main window can't be created (a hook makes its creation fail): "Error!", then exit 1.
scenario_no-window() {
  start_helper refusing refuse-window "Z:$hook_dll"
  start_orbinel
  wait_for_box
  expect_box Orbinel Error! none error
  shot
  click_ok
  wait_for_exit
  expect "exit code" "$exit_code" 1
  stop_helper
  expect "boxes" "$(boxes_shown)" Error!
}

# ---- Setting up, running, reporting ---------------------------------------------------------

if [[ ${1:-} == --list ]]; then
  printf '%s\n' "${scenarios[@]}"
  exit 0
fi
# Every scenario is in exactly one group.
grouped=$(printf '%s\n' ${groups[0]} ${groups[1]} | sort)
[[ $grouped == "$(printf '%s\n' "${scenarios[@]}" | sort)" ]] ||
  { echo "wine_test: the groups do not hold each scenario once" >&2; exit 2; }
if [[ ${1:-} == --group ]]; then
  [[ ${2:-} == [12] ]] || { echo "wine_test: --group 1 or --group 2" >&2; exit 2; }
  read -r -d '' -a chosen <<<"${groups[$2 - 1]}" || true
else
  chosen=("${@:-${scenarios[@]}}")
fi
for scenario in "${chosen[@]}"; do
  declare -F "scenario_$scenario" >/dev/null || { echo "unknown scenario: $scenario" >&2; exit 2; }
done

for file in "$exe" "$probe_exe" "$hook_dll"; do
  [[ -f $file ]] || { echo "wine_test: $file is missing; run make windows" >&2; exit 2; }
done
[[ -f $caption_font ]] ||
  { echo "wine_test: $caption_font is missing; run scripts/install-deps.sh windows" >&2; exit 2; }
if [[ ! -x $native/orbinel || ! -x $native/orbinel-gen ]]; then
  (cd "$root" && cmake --preset native && cmake --build --preset native)
fi

# This run's folder. Earlier runs whose every scenario passed are removed; the others stay
# until removed by hand.
mkdir -p "$results"
rm -f "$results"/*.png "$results"/*.log  # what runs left here before they had folders
for earlier in "$results"/*/; do
  [[ ! -f $earlier/passed ]] || rm -rf "$earlier"
done
run=$(date +%Y%m%d-%H%M%S)-$$
out=$results/$run
mkdir "$out"
ln -sfn "$run" "$results/last"
echo "wine_test: logs and screenshots go to $out"

work=$(mktemp -d "${ORBINEL_TEST_SCRATCH:-${TMPDIR:-/tmp}}/orbinel-wine.XXXXXX")
xvfb=""
cleanup() {
  if [[ -d $work/prefix ]]; then WINEPREFIX=$work/prefix "$WINESERVER" -k 2>/dev/null || true; fi
  # A mount of a scenario that was stopped half-way; its files have no user left.
  local mounts
  for mounts in "$work"/*.mounts; do
    [[ ! -f $mounts ]] || xargs -r -d '\n' umount -l <"$mounts" || true
  done
  if [[ -n $xvfb ]]; then kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# setup_failed WHAT LOG: the suite can't run; says why, with LOG.
setup_failed() {
  echo "wine_test: $1" >&2
  sed 's/^/    /' "$2" >&2
  exit 1
}

# A private X server on a free display; it writes the display's number once it is ready.
: >"$work/display"
Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$work/display" 2>"$out/xvfb.log" &
xvfb=$!
for ((end = $(now_ms) + 30000; $(now_ms) < end; )); do
  [[ $(<"$work/display") != *[0-9] ]] || break
  ! ended "$xvfb" || break
  sleep 0.05
done
display=$(<"$work/display")
[[ $display == *[0-9] ]] || setup_failed "Xvfb did not start" "$out/xvfb.log"
export DISPLAY=:$display

# A private Wine prefix and a Wine server that stays up for all the scenarios. No Mono, Gecko
# or menu entries: nothing but what the tests need.
export WINEPREFIX=$work/prefix WINEARCH=win32 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
mkdir "$WINEPREFIX"
"$WINESERVER" -p
timeout -k 5 600 "$wine" wineboot -i </dev/null >"$out/wineboot.log" 2>&1 ||
  setup_failed "wineboot did not set up the prefix" "$out/wineboot.log"
# Wine draws the symbols of the caption's buttons (the close box's cross) with the Marlett
# font, and without it the letter that stands for the symbol ("r"). Debian's fonts-wine puts
# it in /usr/share/wine/fonts, where Debian's Wine does not look: its own folder of fonts is
# built in as the data folder's ../fonts, which is /usr/share/fonts. Every program finds a font
# in the prefix's Fonts folder.
cp "$caption_font" "$WINEPREFIX/drive_c/windows/Fonts/"
# A program that crashes past every handler gets no crash dialog, which would cover the
# screen; Wine's debugger writes what it found to the program's standard error instead.
timeout -k 5 "$call_limit" "$wine" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog \
  /t REG_DWORD /d 0 /f </dev/null >>"$out/wineboot.log" 2>&1 ||
  setup_failed "the crash dialog could not be turned off" "$out/wineboot.log"
# The desktop's process (explorer.exe) is started by the first program that needs it, with that
# program's output files, and ends some seconds after the last program; a probe that uses the
# desktop throughout keeps it, so that no scenario's Orbinel.exe starts it anew. Each scenario
# checks that it still runs.
"$wine" "$probe_exe" stay "Z:$work/stay.stop" </dev/null >"$out/stay.log" 2>&1 &
stay=$!
for ((end = $(now_ms) + 60000; $(now_ms) < end; )); do
  ! grep -q '^staying:' "$out/stay.log" || break
  ! ended "$stay" || break
  sleep 0.05
done
grep -q '^staying:' "$out/stay.log" ||
  setup_failed "the probe that keeps the desktop did not get ready" "$out/stay.log"

# end_processes FILE: ends the processes listed in FILE, one a line, and waits until they have.
end_processes() {
  local pid
  [[ -f $1 ]] || return 0
  # shellcheck disable=SC2046 # one process number a line
  kill -KILL $(<"$1") 2>/dev/null || true
  for pid in $(<"$1"); do
    for ((end = $(now_ms) + 10000; $(now_ms) < end; )); do
      ! ended "$pid" || break
      sleep 0.05
    done
    ended "$pid" || echo "wine_test: process $pid did not end"
  done
}

# unmount FILE: unmounts the mounts listed in FILE, one a line (a scenario's, once nothing it
# started runs any more). A mount still in use for a moment (a process of Wine's that has not
# quite ended) is waited for, up to 30 s; one in use after that is named with what uses it, and
# detached all the same, so that nothing of the run stays mounted.
unmount() {
  local mount end
  [[ -f $1 ]] || return 0
  while read -r mount; do
    for ((end = $(now_ms) + 30000; ; )); do
      umount "$mount" 2>/dev/null && break
      mountpoint -q "$mount" || break
      if (($(now_ms) >= end)); then
        echo "wine_test: $mount is still in use; detached:"
        fuser -vm "$mount" 2>&1 | grep -v "^Cannot stat" | sed "s/^/    /" || true
        umount -l "$mount" || true
        break
      fi
      sleep 0.1
    done
  done <"$1"
  rm -f "$1"
}

failed=() skips=()
started=$SECONDS
for scenario in "${chosen[@]}"; do
  mkdir "$work/$scenario"
  begin=$SECONDS
  set +e
  (
    set -eEuo pipefail
    trap 'echo "FAIL: at line $LINENO: $BASH_COMMAND" >&2' ERR
    ! ended "$stay" || fail "the probe that keeps the desktop has ended (see stay.log)"
    cd "$work/$scenario"
    "scenario_$scenario"
  ) >"$out/$scenario.log" 2>&1
  result=$?
  set -e
  if ((result == 0)); then
    echo "wine_test: ok    $scenario ($((SECONDS - begin)) s)"
  elif ((result == skipped)); then
    echo "wine_test: skip  $scenario: $(sed -n 's/^SKIP: //p' "$out/$scenario.log")"
    skips+=("$scenario")
  else
    # What the screen showed when the scenario failed, before anything is ended.
    {
      echo "-- the screen: $scenario-failed.png"
      timeout -k 5 "$call_limit" import -window root "$out/$scenario-failed.png" || true
      timeout -k 5 "$call_limit" "$wine" "$probe_exe" windows </dev/null || true
    } >>"$out/$scenario.log" 2>&1
    echo "wine_test: FAIL  $scenario ($((SECONDS - begin)) s); log: $out/$scenario.log"
    sed 's/^/    /' "$out/$scenario.log"
    failed+=("$scenario")
    # Whatever the scenario left running is ended before the next one starts.
    end_processes "$work/$scenario.pids"
  fi
  unmount "$work/$scenario.mounts"
done

echo "wine_test: ${#chosen[@]} scenarios in $((SECONDS - started)) s, ${#failed[@]} failed${failed:+: ${failed[*]}}, ${#skips[@]} skipped${skips:+: ${skips[*]}}"
if ((${#failed[@]} == 0)); then
  touch "$out/passed"
else
  printf '%s\n' "${failed[@]}" >"$out/failed"
  echo "wine_test: the logs and screenshots stay in $out"
  exit 1
fi
