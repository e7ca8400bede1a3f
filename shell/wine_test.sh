#!/usr/bin/env bash
# The tests of Orbinel.exe under Wine. Each scenario starts the real program in a folder of its
# own and uses it as a user would, with clicks and keys (xdotool) on a private X server; what
# the user sees is read by orbinel-probe, a program that asks the system from another process
# under the same Wine server (window styles and sizes, a message box's text, owner and icon).
# The files are compared with what the native orbinel makes of the same pair.
#
# Usage: shell/wine_test.sh [SCENARIO...]     (all when none is named; --list names them)
#
# Needs build/windows (make windows); builds build/native's orbinel and orbinel-gen if they are
# missing. Starts its own Xvfb and Wine server with a prefix in a temporary folder, and stops
# only those. Logs and a screenshot of each scenario go to build/wine-test/.
set -euo pipefail
# A file size limit then ends a write with an error (EFBIG), not the process.
trap '' XFSZ

root=$(cd "$(dirname "$0")/.." && pwd)
windows=$root/build/windows
native=$root/build/native
out=$root/build/wine-test
exe=$windows/Orbinel.exe
probe_exe=$windows/shell/orbinel-probe.exe
hook_dll=$windows/shell/orbinel-refuse-window.dll
wine=/usr/lib/wine/wine  # Debian's 32-bit loader, behind the wrapper on PATH
export WINESERVER=/usr/lib/wine/wineserver32

scenarios=(exe window keys arguments go verdata-missing patchdata-missing
           short-verdata negative-offset held-for-writing held-for-reading disk-full crash
           no-window)

# ---- Helpers for the scenarios --------------------------------------------------------------
# Each scenario runs in a subshell with `set -e`, in its own folder: the first check that fails
# ends it.

fail() {
  echo "FAIL: $*" >&2
  return 1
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

probe() {
  local status=0
  "$wine" "$probe_exe" "$@" || status=$?
  ((status == 0)) || fail "orbinel-probe $1 ended with $status"
}

# The screen as it is now, as build/wine-test/<scenario>[-NAME].png.
shot() {
  import -window root "$out/$scenario${1:+-$1}.png"
}

# click X,Y: a left click at that point of the screen.
click() {
  xdotool mousemove "${1%,*}" "${1#*,}" click 1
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

# Starts Orbinel.exe in the current folder with the given arguments; $orbinel is its process.
# The text of each message box it shows goes to its log, through a pipe: a file size limit
# ($file_limit, in bytes, which makes the disk full at that point for Orbinel.exe alone) then
# does not apply to the log.
start_orbinel() {
  log=$out/$scenario.orbinel.log
  local fifo=$work/$scenario.fifo limit=()
  [[ -z ${file_limit:-} ]] || limit=(prlimit "--fsize=$file_limit" --)
  rm -f "$fifo" && mkfifo "$fifo"
  cat "$fifo" >"$log" &
  log_reader=$!
  started "$log_reader"
  WINEDEBUG=-all,+msgbox "${limit[@]}" "$wine" "$exe" "$@" >"$fifo" 2>&1 &
  orbinel=$!
  started "$orbinel"
}

# Waits for the main window; sets $main to what the probe sees of it.
wait_for_window() {
  main=$(probe window)
}

# Waits for Orbinel.exe to end; sets $exit_code.
wait_for_exit() {
  local i j
  for ((i = 0; i < 300; i++)); do
    if ! kill -0 "$orbinel" 2>/dev/null; then
      exit_code=0
      wait "$orbinel" || exit_code=$?
      # The log is complete once nothing has it open any more.
      for ((j = 0; j < 50; j++)); do
        kill -0 "$log_reader" 2>/dev/null || return 0
        sleep 0.1
      done
      fail "another process still holds Orbinel.exe's output open"
    fi
    sleep 0.1
  done
  fail "Orbinel.exe did not end"
}

# Whether Orbinel.exe is still running.
running() {
  kill -0 "$orbinel" 2>/dev/null
}

# The texts of every message box Orbinel.exe has shown, one a line.
boxes_shown() {
  sed -n 's/.*MSGBOX_OnInit L"\(.*\)"$/\1/p' "$log"
}

press_go() {
  click "$(field button-centre "$main")"
}

# Waits for a message box; sets $box to what the probe sees of it.
wait_for_box() {
  box=$(probe box 15)
  show "$box"
}

# Clicks the box's OK and waits until it has gone.
click_ok() {
  click "$(field box-ok "$box")"
  probe box-closed 5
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
  probe no-box 1
  wait_for_window
  expect "main window" "$(field enabled "$main")" yes
  running || fail "Orbinel.exe has ended"
}

# Starts a probe that runs until $work/$scenario.stop exists (hold, refuse-window); waits for
# the line it prints once it is in place.
start_helper() {
  local ready=$1 && shift
  rm -f "$work/$scenario.stop" "$work/$scenario.helper"
  probe "$@" "Z:$work/$scenario.stop" >"$work/$scenario.helper" 2>&1 &
  helper=$!
  started "$helper"
  local i
  for ((i = 0; i < 100; i++)); do
    grep -q "^$ready:" "$work/$scenario.helper" && return 0
    sleep 0.1
  done
  cat "$work/$scenario.helper" >&2
  fail "the probe did not get ready"
}

stop_helper() {
  touch "$work/$scenario.stop"
  wait "$helper"
}

# ---- The scenarios --------------------------------------------------------------------------

# The executable itself: 32-bit (PE32, i386) and large-address-aware, GUI subsystem, only DLLs
# that Windows ships, only the A forms of the window manager's calls, and no resource but the
# icon.
scenario_exe() {
  local headers pe dlls user32 resources icon
  headers=$(i686-w64-mingw32-objdump -p "$exe")
  expect "format" "$(sed -n 's/^Magic[[:space:]]*//p' <<<"$headers")" "010b	(PE32)"
  # The machine field follows the "PE\0\0" signature, whose place the DOS header holds at 0x3C.
  pe=$(od -An -t u4 -j 60 -N 4 "$exe" | tr -d ' ')
  expect "machine" "$(od -An -t x2 -j $((pe + 4)) -N 2 "$exe" | tr -d ' ')" 014c
  expect "large address aware" "$(sed -n '/^Characteristics/,/^$/p' <<<"$headers" |
    grep -q '^[[:space:]]large address aware$' && echo yes || echo no)" yes
  expect "subsystem" "$(sed -n 's/^Subsystem[[:space:]]*//p' <<<"$headers")" \
    "00000002	(Windows GUI)"
  dlls=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers" | tr '[:upper:]' '[:lower:]' |
    sort | tr '\n' ' ')
  expect "DLLs" "$dlls" "gdi32.dll kernel32.dll msvcrt.dll user32.dll "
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
# build/wine-test/window-alone.png.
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
  expect "stays above an ordinary window" "$(field above-ordinary-windows "$(probe on-top)")" yes
  click "$(field close-box "$main")"
  wait_for_exit
  expect "exit code after the close box" "$exit_code" 0
  probe gone 1
  expect "boxes" "$(boxes_shown)" ""
}

# Keys other than Escape do nothing; Escape with the main window focused closes it.
scenario_keys() {
  start_orbinel
  wait_for_window
  local id
  id=$(xdotool search --onlyvisible --name '^Orbinel$' | head -n 1)
  xdotool windowfocus --sync "$id"
  expect "focus" "$(field focus "$(probe window)")" main
  xdotool key a Return space Tab F1 Delete Left BackSpace shift+a ctrl+c
  expect_window_stays
  shot
  expect "focus" "$(field focus "$main")" main
  xdotool key Escape
  wait_for_exit
  expect "exit code" "$exit_code" 0
  probe gone 1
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
# nothing is shown for 2.5 s after the write, then "Done.", and after OK the window closes.
scenario_go() {
  make_pair . 5 4000 2000000
  expect_result_of .
  local patch
  patch=$(md5sum <patchdata.mul)
  start_orbinel
  wait_for_window
  probe watch verdata.mul >"$work/$scenario.watch" 2>&1 &
  local watcher=$! i
  started "$watcher"
  for ((i = 0; i < 100; i++)); do
    grep -q '^ready:' "$work/$scenario.watch" && break
    sleep 0.05
  done
  press_go
  wait "$watcher" || { cat "$work/$scenario.watch" >&2; fail "the probe's watch failed"; }
  local pause
  pause=$(field write-to-box-ms "$(<"$work/$scenario.watch")")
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
  probe gone 1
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

# fatal NUMBER-REGEX: Go! ends with the fatal report; after OK the exit code is its number, and
# the files are as they were, with nothing left beside them.
fatal() {
  local before number
  before=$(files)
  start_orbinel
  wait_for_window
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

# Writes that fail part-way: the disk fills up (a file size limit on the process) at points of
# the new verdata.mul. Its 64,000 records or so are more than the writer's 1 MiB output buffer
# holds, so the count field goes out in a write of its own and the records in one write after
# it. The limits: right after the count field (the records' write fails outright with the
# system's error), in the records (a short write, 101), in the blocks, and a byte before the
# end. Each time the fatal report comes, and after it verdata.mul is whole and nothing is left
# beside it.
scenario_disk-full() {
  make_pair . 8 60000 200000
  local size limit
  expect_result_of .
  size=$(stat -c %s "$work/$scenario.expected")
  for limit in 4 1000 $((size - 100000)) $((size - 1)); do
    echo "-- the disk is full after $limit of $size bytes"
    file_limit=$limit shot_name=$limit fatal '[0-9]+'
  done
}

# A fault that nothing in the program handles (the probe starts a thread in Orbinel.exe at an
# address where there is no code): the last-chance handler ends the process through the fatal
# report with 217, and the fault's own description is never shown.
scenario_crash() {
  start_orbinel
  wait_for_window
  probe crash
  wait_for_box
  expect_fatal_box 217
  shot
  click_ok
  wait_for_exit
  expect "exit code" "$exit_code" 217
  expect "boxes" "$(boxes_shown)" "$(field box-text "$box")"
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
chosen=("${@:-${scenarios[@]}}")
for scenario in "${chosen[@]}"; do
  declare -F "scenario_$scenario" >/dev/null || { echo "unknown scenario: $scenario" >&2; exit 2; }
done

for file in "$exe" "$probe_exe" "$hook_dll"; do
  [[ -f $file ]] || { echo "wine_test: $file is missing; run make windows" >&2; exit 2; }
done
if [[ ! -x $native/orbinel || ! -x $native/orbinel-gen ]]; then
  (cd "$root" && cmake --preset native && cmake --build --preset native)
fi

mkdir -p "$out"
rm -f "$out"/*.png "$out"/*.log
work=$(mktemp -d "${TMPDIR:-/tmp}/orbinel-wine.XXXXXX")
xvfb=""
cleanup() {
  if [[ -d $work/prefix ]]; then WINEPREFIX=$work/prefix "$WINESERVER" -k 2>/dev/null || true; fi
  if [[ -n $xvfb ]]; then kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# A private X server on a free display; it writes the display's number once it is ready.
: >"$work/display"
Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$work/display" 2>"$out/xvfb.log" &
xvfb=$!
for ((i = 0; i < 100; i++)); do
  [[ $(cat "$work/display") == *[0-9] ]] && break
  sleep 0.1
done
display=$(<"$work/display")
[[ -n $display ]] || { echo "wine_test: Xvfb did not start" >&2; cat "$out/xvfb.log" >&2; exit 1; }
export DISPLAY=:$display

# A private Wine prefix and a Wine server that stays up for all the scenarios. No Mono, Gecko
# or menu entries: nothing but what the tests need.
export WINEPREFIX=$work/prefix WINEARCH=win32 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
mkdir "$WINEPREFIX"
"$WINESERVER" -p
"$wine" wineboot -i >"$out/wineboot.log" 2>&1
# The desktop's process (explorer.exe) is started by the first program that needs it, with that
# program's output files, and ends some seconds after the last program; a probe that uses the
# desktop throughout keeps it, so that no scenario's Orbinel.exe starts it anew.
"$wine" "$probe_exe" stay "Z:$work/stay.stop" </dev/null >/dev/null 2>&1 &

failed=()
started=$SECONDS
for scenario in "${chosen[@]}"; do
  mkdir "$work/$scenario"
  begin=$SECONDS
  set +e
  (
    set -eEuo pipefail
    trap 'echo "FAIL: at line $LINENO: $BASH_COMMAND" >&2' ERR
    cd "$work/$scenario"
    "scenario_$scenario"
  ) >"$out/$scenario.log" 2>&1
  result=$?
  set -e
  if ((result == 0)); then
    echo "wine_test: ok    $scenario ($((SECONDS - begin)) s)"
  else
    echo "wine_test: FAIL  $scenario ($((SECONDS - begin)) s); log: $out/$scenario.log"
    sed 's/^/    /' "$out/$scenario.log"
    import -window root "$out/$scenario-failed.png" || true
    failed+=("$scenario")
    # Whatever the scenario left running is ended.
    if [[ -f $work/$scenario.pids ]]; then
      # shellcheck disable=SC2046 # one process number a line
      kill -KILL $(<"$work/$scenario.pids") 2>/dev/null || true
    fi
    sleep 1
  fi
done

echo "wine_test: ${#chosen[@]} scenarios in $((SECONDS - started)) s, ${#failed[@]} failed${failed:+: ${failed[*]}}"
((${#failed[@]} == 0))
