#!/usr/bin/env bash
# A benchmark of the suite, not a test: a fresh clone's `make check` pinned to two cores, once on
# quiet cores and then with a load beside it (two programs that keep both cores busy, and one
# that writes to the disk without end, flushing each gigabyte), as a small CI machine shared with
# other work would run it. Each run's phases and their times (the table that `make check`
# prints), its whole time and its result are printed, and written to the report.
#
# Usage: scripts/check-under-load.sh [--cores LIST] [--loaded N] [--quiet N] [--work DIR]
#                                    [--report FILE]
#   --cores LIST    the cores to pin everything to, as taskset takes them (default 0,1)
#   --quiet N       runs on the quiet cores (default 1)
#   --loaded N      runs with the load (default 1; the suite is to pass 3 of 3)
#   --work DIR      where the clones go (default build/check-under-load in this checkout); it
#                   should be on the disk a CI machine would use, not on a tmpfs
#   --report FILE   the report (default build/check-under-load/report.txt)
#
# It clones this checkout's HEAD: commit what is to be measured first. Each run's own output is
# in DIR/RUN.log; the clone of a run that failed stays as DIR/RUN, the others are removed. Exit
# status: 0 if every run passed, 1 otherwise. Say in the report how busy the machine was
# otherwise: the other cores' load shows in the load average, printed before each run.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cores=0,1 quiet=1 loaded=1 work=$root/build/check-under-load report=""
while (($# > 0)); do
  case $1 in
    --cores) cores=$2 ;;
    --quiet) quiet=$2 ;;
    --loaded) loaded=$2 ;;
    --work) work=$2 ;;
    --report) report=$2 ;;
    *) sed -n '9,17p' "$0" >&2; exit 2 ;;
  esac
  shift 2
done
report=${report:-$work/report.txt}
mkdir -p "$work"
work=$(cd "$work" && pwd)

# ---- The load ---------------------------------------------------------------------------------

load_pids=()
start_load() {
  local i
  for i in 1 2; do
    taskset -c "$cores" bash -c 'while :; do :; done' </dev/null >/dev/null 2>&1 &
    load_pids+=($!)
  done
  taskset -c "$cores" bash -c "while :; do
      dd if=/dev/zero of='$work/disk-load' bs=1M count=1024 conv=fsync status=none
    done" </dev/null >/dev/null 2>&1 &
  load_pids+=($!)
}
stop_load() {
  local pid
  for pid in "${load_pids[@]}"; do
    pkill -P "$pid" 2>/dev/null || true
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  load_pids=()
  rm -f "$work/disk-load"
}
trap stop_load EXIT

# ---- The runs ---------------------------------------------------------------------------------

{
  echo "check-under-load: $(git -C "$root" log -1 --format='%h %s')"
  echo "cores $cores of $(nproc --all); $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')"
  echo "clones in $work ($(stat -f -c %T "$work"))"
} | tee "$report"

failures=0
# run NAME: a fresh clone's make check on the cores, with or without the load.
run() {
  local name=$1 clone=$work/$1 status=0 began took
  rm -rf "$clone"
  git clone --quiet "$root" "$clone"
  echo "== $name: load average before it: $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$report"
  [[ $name != loaded-* ]] || start_load
  began=$(date +%s)
  (cd "$clone" && taskset -c "$cores" make check </dev/null) >"$work/$name.log" 2>&1 ||
    status=$?
  took=$(($(date +%s) - began))
  stop_load
  {
    if [[ -f $clone/build/check/phases.txt ]]; then
      cat "$clone/build/check/phases.txt"
    else
      tail -n 20 "$work/$name.log"
    fi
    printf '%s: %dm%02ds, %s\n' "$name" $((took / 60)) $((took % 60)) \
      "$( ((status == 0)) && echo passed || echo "FAILED ($status); log: $work/$name.log")"
  } | tee -a "$report"
  if ((status == 0)); then rm -rf "$clone"; else failures=$((failures + 1)); fi
}

for ((i = 1; i <= quiet; ++i)); do run "quiet-$i"; done
for ((i = 1; i <= loaded; ++i)); do run "loaded-$i"; done
echo "check-under-load: $((quiet + loaded - failures)) of $((quiet + loaded)) passed; report: $report" |
  tee -a "$report"
((failures == 0))
