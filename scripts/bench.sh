#!/usr/bin/env bash
# The benchmark of `make bench`: runs the passes against their literal reference and the whole
# command-line run against a durable copy of the same bytes, then writes docs/benchmarks.md with
# the figures of this run, the machine it ran on and how to run it again, and the plots
# docs/bench-run.png and docs/bench-passes.png.
#
# Usage: scripts/bench.sh BUILD_DIR     (the build of the preset `bench`)
# Environment (all optional):
#   BENCH_SIZES   data sizes of the whole run, in MB (2^20 bytes)   default 1,64,256,1024
#   BENCH_RUNS    timed runs (and copies) of each size              default 7
#   BENCH_WORK    where the generated files are kept between runs   default BUILD_DIR/data
#   BENCH_DOCS    where the report and the plots go                 default docs
#   BENCH_WINDOWS the Windows build whose orbinel-cli.exe is timed under Wine, against a
#                 durable Win32 copy (none if it lacks orbinel-win32-bench.exe)
#                                                                   default build/windows
#   BENCH_ADDRESS_SPACE  0: no search for the most records that orbinel-cli.exe's address
#                 space holds (scripts/address_space.sh; some minutes, 2.5 GB of disk)
#                                                                   default 1
set -euo pipefail

build=${1:?usage: scripts/bench.sh BUILD_DIR}
sizes=${BENCH_SIZES:-1,64,256,1024}
runs=${BENCH_RUNS:-7}
work=${BENCH_WORK:-$build/data}
docs=${BENCH_DOCS:-docs}
out=$build/report
windows=${BENCH_WINDOWS:-build/windows}
mkdir -p "$out" "$docs" "$work"
windows_options=()
rm -f "$out/windows.md"
if [[ -f $windows/orbinel-win32-bench.exe ]]; then
  windows_options=(--windows "$windows" --wine-run scripts/wine-run.sh
                   --windows-markdown "$out/windows.md")
else
  echo "bench: no $windows/orbinel-win32-bench.exe (make windows): no Windows figures" >&2
fi

rm -f "$out/address-space.md"
if [[ -f $windows/orbinel-cli.exe && ${BENCH_ADDRESS_SPACE:-1} != 0 ]]; then
  echo "== the most records that orbinel-cli.exe's address space holds"
  scripts/address_space.sh measure "$windows" "$build" "$work/address-space" \
    "$out/address-space.md"
  echo
fi

echo "== the passes against the literal reference"
"$build/orbinel-passes-bench" --markdown "$out/passes.md" --tsv "$out/passes.tsv"

echo
echo "== the whole run against a durable copy ($runs runs of each size)"
"$build/orbinel-run-bench" --work "$work" --sizes "$sizes" --runs "$runs" \
  --markdown "$out/run.md" --tsv "$out/run.tsv" "${windows_options[@]}"

gnuplot <<EOF
set terminal pngcairo size 1100,460 font ",10"
set datafile separator "\t"
set key bottom right
set grid
set logscale xy
set autoscale xfix
set offsets graph 0.05, graph 0.05, 0, 0

set output "$docs/bench-run.png"
set multiplot layout 1,2 title "The whole run against a durable copy of the same bytes"
set xlabel "data of verdata.mul (MB)"
set ylabel "time (ms), median"
plot "$out/run.tsv" using (\$1/1048576):(\$3*1000) with linespoints lw 2 pt 7 title "orbinel (read, patch, write, flush)", \
     "" using (\$1/1048576):(\$4*1000) with linespoints lw 2 pt 5 title "cat both files into one + sync"
set xlabel "input: both files (MB)"
set ylabel "memory (MB)"
plot "$out/run.tsv" using (\$2/1048576):(\$5/1048576) with linespoints lw 2 pt 7 title "peak memory of a run", \
     "" using (\$2/1048576):(\$6/1048576) with lines lw 2 dt 2 title "16 MB + 64 bytes a record", \
     "" using (\$2/1048576):(\$2/1048576) with lines lw 1 dt 3 title "the input"
unset multiplot

set output "$docs/bench-passes.png"
set terminal pngcairo size 760,520 font ",10"
set title "RemoveDuplicates + MergePatches + SortEntries (patch of a tenth as many entries)"
set xlabel "entries of verdata.mul"
set ylabel "time (ms)"
set key top left
plot for [order in "descending repeated random"] "$out/passes.tsv" \
       using 2:(strcol(1) eq order ? \$3*1000 : 1/0) with linespoints lw 2 title "ours, ".order, \
     for [order in "descending repeated random"] "$out/passes.tsv" \
       using 2:(strcol(1) eq order ? \$4*1000 : 1/0) with linespoints lw 2 dt 2 title "literal reference, ".order
EOF

# The machine, for the report.
cpu=$(lscpu | sed -n 's/^Model name: *//p' | head -1)
hypervisor=$(lscpu | sed -n 's/^Hypervisor vendor: *//p' | head -1)
cores=$(nproc)
memory=$(awk '/^MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo)
system=$(. /etc/os-release && echo "$PRETTY_NAME")
kernel=$(uname -r)
filesystem=$(df -T "$work" | awk 'NR == 2 {print $2 " on " $1}')
compiler=$(c++ --version | head -1)
buildType=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
# Only what the benchmark builds and runs counts.
git diff --quiet HEAD -- index patch platform cli cmake scripts CMakeLists.txt 2>/dev/null ||
  commit="$commit (with changes not yet committed)"
load=$(cut -d' ' -f1-3 /proc/loadavg)

{
  cat <<EOF
# Benchmarks

The figures of the last \`make bench\`, run on $(date -u '+%Y-%m-%d %H:%M UTC') at commit $commit.
Every input is generated from a fixed seed, so a run on another machine measures the same work.

| machine | |
|---|---|
| processor | $cpu${hypervisor:+ (a virtual machine, $hypervisor)}, $cores cores |
| memory | $memory |
| system | $system, Linux $kernel |
| disk of the data | $filesystem |
| build | $compiler, $buildType (the build of \`orbinel\` itself) |
| load when it ran | $load (1, 5, 15 minutes) |

## The figures

$(grep -h '^- .*\*\*' "$out/run.md" "$out/passes.md" $([[ -f $out/windows.md ]] && echo "$out/windows.md"))

## The whole run against a durable copy

\`orbinel -q\` on generated pairs (one entry per 4 KiB of data, a patch of a tenth), against
\`cat verdata.mul patchdata.mul > copy.mul && sync copy.mul\`: the same bytes read and written
to the disk, which is what a run cannot do without. Each run starts from a fresh copy of the
generated \`verdata.mul\` (one name, as a user's file has), and each copy overwrites such a copy,
so that both give back the blocks of the file they replace. Each time is the median of $runs, runs and
copies taking turns; the peak memory is the largest of the runs.

EOF
  cat "$out/run.md"
  if [[ -f $out/windows.md ]]; then
    cat <<EOF

## On Windows: orbinel-cli.exe under Wine against a durable Win32 copy

The same pairs, patched by \`orbinel-cli.exe -q\` ($(/usr/lib/wine/wine --version), 32-bit),
against a copy of the same bytes made the way a run makes its file, under the same Wine: a new
file written with \`WriteFile\` in 1 MiB pieces read with \`ReadFile\`, \`FlushFileBuffers\`,
then \`MoveFileEx\` over the target. \`orbinel-win32-bench.exe\` starts each as a child process
and times it inside Wine, from its start to its end; while the run lasts it samples the
child's memory with \`GetProcessMemoryInfo\` (Wine reports no \`PrivateUsage\`, so the figure is
\`PeakPagefileUsage\`, the most memory the process had committed). Medians of $runs, runs and
copies taking turns.

EOF
    cat "$out/windows.md"
  fi
  if [[ -f $out/address-space.md ]]; then
    cat <<EOF

## On Windows: the 32-bit address space

A 32-bit program's tables must fit in its address space: 4 GB for a large-address-aware one
on 64-bit Windows, and under Wine. \`scripts/address_space.sh\` patches generated pairs of more
and more records with \`orbinel-cli.exe -q\` and finds the most it can patch, to a quarter of
a million, holding every run that fails to \`Runtime error 203\` with \`verdata.mul\` as it was
and nothing beside it.

EOF
    cat "$out/address-space.md"
  fi
  cat <<'EOF'

![Run time and peak memory against the size of the data](bench-run.png)

## The passes against the literal rules

`RemoveDuplicates`, `MergePatches` and `SortEntries` one after the other, on a target table of
N entries and a patch of N / 10, against the literal scans, inserts and deletes of the patch
run's rules (`patch/passes_reference.h`), which the tests hold the passes to. The reference
runs up to 65,535 entries only: at 500,000 it would take minutes. The orders are those that
cost most:

- *descending*: distinct keys from the highest down; the patch, also descending, holds half of
  its keys in the target and half new ones;
- *repeated*: every key twice, the second time N / 2 entries after the first; the patch holds
  every key twice as well;
- *random*: keys drawn from N / 4 keys of both signs, so about four times each.

The target table has the room that reading `verdata.mul` leaves in its lists (half as many
entries again), so that, as in a run, the merge appends to it in place.

Each time of ours is the median of 11 rounds, every case run for at least 0.1 s in each
round, so that the work of other processes on the machine falls on all sizes alike; the growth
from one size to the next is the ratio of the two medians. The reference runs once (at 65,535
entries a single pass, seconds long).
Freed memory is kept for reuse between the timings, so that small and large tables are timed
with memory in the same state; what fresh memory costs a real run is in the figures of the
whole run above, each a new process.

EOF
  cat "$out/passes.md"
  cat <<'EOF'

![Pass time against the number of entries, ours and the literal reference](bench-passes.png)

## How the figures come about

- **The run** reads each file's records in one request and leaves the blocks in the files,
  which stay open until the new file is in place. The writer reads each stretch of blocks that
  follow each other in one file with one positioned read, straight into its 1 MiB output
  buffer, and writes the buffer out in 1 MiB requests that start at 1 MiB steps of the file;
  it flushes once, and the folder once after the rename. Nothing is mapped and no fresh memory
  is filled: fresh memory costs more in being cleared and mapped page by page than the copy
  itself, and on this virtual machine far more; a mapping of the inputs costs its teardown
  when the process ends (about 0.2 s at 1 GB). In a file whose records stand in the order of
  their blocks, as in one this program wrote, most blocks follow each other, so a run makes
  few more requests than a copy.
- **The passes** pack each key into as few bits as the table's keys need (about 20 for the
  usual GroupIds and ItemIds). Where the keys are that few, `RemoveDuplicates` keeps a bit for
  each key while it goes through the table from the last entry up, keeps an entry the first
  time its key comes and moves it to its place in the same sweep; `MergePatches` numbers the
  patch's keys by their place among such bits and writes the merged table in one sweep over
  the target. Where the keys spread wider, a hash index of the keys does the same work.
  `SortEntries` merges a table made of a few rising or falling runs and radix sorts any other,
  in two passes over its two lists for the usual keys. Tables in key order already are left
  as they are. Each pass reads and writes its lists in order, so the work grows with the
  entries alone; the time per entry still grows from one size to the next, as the tables
  outgrow each level of the processor's caches. The largest step is from 65,535 to 500,000
  entries: a table of 65,535 (1.8 MB) and its second pair of lists sit well inside the cache
  that all the processor's cores share (32 MB here), while at 500,000 the table (14 MB) and
  the sort's second pair of lists fill much of it, and the time per entry grows by 1.3 to
  1.7×. (The merge appends within the room that reading left in the target's lists, so it
  adds no copy of the table there.) 7.6× the entries then cost 8 to 10× the time; on this
  virtual machine the same figure moves by a fifth or more from one run to the next with the
  work of its neighbours, and in some runs passes 10×.
- **Under Wine** the run reads a block as `SetFilePointerEx` and a plain `ReadFile`: a
  `ReadFile` at an `OVERLAPPED` offset reads the same but costs a round trip to Wine's server
  (about 70 µs against 2 µs), which made the run 3.8× the copy at 256 MB. What is left above
  the copy is a few thousand small reads (one for each stretch of blocks, where the copy reads
  1 MiB at a time) and Wine's cost of a process that does more calls at its start.
- **Memory**: the tables (a 20-byte record and an 8-byte reference to its block for each
  entry, with room for half as many again in the target's) and the 1 MiB output buffer; none
  of the files' bytes are held, so the peak does not grow with the data.
- **Small files**: at 1 MB the time is mostly starting the process, for the run and the copy
  alike.

## Running it again

```sh
make bench                                   # installs what is missing, builds, runs, writes this page
BENCH_RUNS=11 make bench                     # more timed runs of each size
BENCH_SIZES=256 make bench                   # only some sizes (MB)
BENCH_ADDRESS_SPACE=0 make bench             # without the search of the 32-bit address space
make check-address-space                     # README's limit of records at full size, and past it
build/bench/orbinel-passes-bench --benchmark_filter='ours/random'   # the passes alone
build/bench/orbinel-run-bench --sizes 64 --runs 3                   # the whole run alone
```

The generated files stay in `build/bench/data` (about 2.7 GB) for the next run; `make clean`
removes them. A busy machine makes every figure slower and noisier, the copy's as much as the
run's; the load when it ran is in the table at the top.
EOF
} > "$docs/benchmarks.md"

echo
echo "== wrote $docs/benchmarks.md, $docs/bench-run.png and $docs/bench-passes.png"
