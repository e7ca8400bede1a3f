#!/usr/bin/env bash
# Runs every fuzz target for SECONDS at once, each from its kept corpus and its working corpus in
# FUZZ/corpus (where what it learns is kept); a finding is written to FUZZ/findings and fails the
# run. Each target's output goes to FUZZ/NAME.log; its figures are shown at the end.
#
# Usage: scripts/fuzz.sh FUZZ SECONDS MALLOC_MB TARGET...
#   FUZZ       the fuzzing build (build/fuzz), which holds NAME_fuzz for each target
#   MALLOC_MB  a single allocation above this is a finding
#   TARGET     DIR/NAME: the target DIR/NAME_fuzz.cc, whose kept corpus is DIR/NAME_fuzz_corpus
#              where there is one (a folder with more than one target), else DIR/fuzz_corpus
set -euo pipefail

fuzz=$1 seconds=$2 malloc_mb=$3
shift 3
mkdir -p "$fuzz/findings"
status=0 pids=()
for target in "$@"; do
  name=$(basename "$target")
  mkdir -p "$fuzz/corpus/$name"
  kept=${target}_fuzz_corpus
  [[ -d $kept ]] || kept=$(dirname "$target")/fuzz_corpus
  echo "fuzzing $name for $seconds s (log: $fuzz/$name.log)"
  "$fuzz/${name}_fuzz" -max_total_time="$seconds" -malloc_limit_mb="$malloc_mb" \
    -print_final_stats=1 -artifact_prefix="$fuzz/findings/$name-" \
    "$fuzz/corpus/$name" "$kept" >"$fuzz/$name.log" 2>&1 &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
for target in "$@"; do
  name=$(basename "$target")
  echo "== $name"
  grep -E '^(INFO: seed corpus|#[0-9]+[[:space:]]+(INITED|DONE)|stat::number_of_executed_units)' \
    "$fuzz/$name.log" || true
  grep -q -E '^#[0-9]+[[:space:]]+DONE' "$fuzz/$name.log" || tail -n 40 "$fuzz/$name.log"
done
exit "$status"
