#!/usr/bin/env bash
# The phases of `make check`: each is timed, and a table of them all is printed at the end.
#
# Usage: scripts/phase.sh FOLDER NAME COMMAND...   runs COMMAND as the phase NAME, and writes
#                                                  when it started and ended, the processor time
#                                                  it took and its exit status to FOLDER/NAME
#        scripts/phase.sh --table FOLDER [FILE]    prints the table of the phases in FOLDER (to
#                                                  FILE too, if named), in the order they
#                                                  started: when each started, how long it
#                                                  took, the processor time it used, its result;
#                                                  then the whole run's time and how busy the
#                                                  processors were
#        scripts/phase.sh --none NAME COMMAND...   runs COMMAND, untimed (a target run alone)
# FOLDER/.start holds when the run began (made by the first phase if it is missing).
set -euo pipefail

now() { date +%s.%N; }

if [[ $1 == --table ]]; then
  folder=$2 file=${3:-}
  [[ -f $folder/.start ]] || exit 0
  start=$(<"$folder/.start")
  table=$(
    cores=$(nproc)
    {
      for record in "$folder"/*; do
        [[ -f $record ]] && cat "$record"
      done
    } | sort -n -k2 | awk -v start="$start" -v end="$(now)" -v cores="$cores" '
      { name[NR] = $1; from[NR] = $2 - start; took[NR] = $3 - $2; cpu[NR] = $4; result[NR] = $5
        total += $4 }
      END {
        printf "%-22s %8s %8s %9s  %s\n", "phase", "start", "took", "processor", "result"
        for (i = 1; i <= NR; ++i) {
          said = "ok"
          if (result[i] != 0) said = "FAILED (" result[i] ")"
          printf "%-22s %6.0f s %6.0f s %7.0f s  %s\n", name[i], from[i], took[i], cpu[i], said
        }
        wall = end - start
        busy = 0
        if (wall > 0) busy = 100 * total / (wall * cores)
        printf "%-22s %8s %6.0f s %7.0f s  %.0f %% of %d cores busy\n", "make check", "",
               wall, total, busy, cores
      }')
  echo "$table"
  if [[ -n $file ]]; then echo "$table" >"$file"; fi
  exit 0
fi

folder=$1 name=$2
shift 2
[[ $folder != --none ]] || exec "$@"
mkdir -p "$folder"
[[ -f $folder/.start ]] || now >"$folder/.start"
began=$(now)
status=0
"$@" || status=$?
ended=$(now)
# The processor time of the phase's processes, user and system: the second line of `times`,
# which must run in this shell (in a subshell it would count nothing).
times >"$folder/.times-$name"
cpu=$(sed -n 2p "$folder/.times-$name" | tr 'ms' '  ' | awk '{printf "%.1f", $1 * 60 + $2 + $3 * 60 + $4}')
rm -f "$folder/.times-$name"
echo "$name $began $ended $cpu $status" >"$folder/$name"
echo "phase $name: $(awk -v a="$began" -v b="$ended" 'BEGIN {printf "%.0f", b - a}') s," \
  "$( ((status == 0)) && echo ok || echo "failed with $status")"
exit "$status"
