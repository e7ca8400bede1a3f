#!/usr/bin/env bash
# The benchmark of `make bench`: runs the passes against their literal reference and at large
# counts, and the whole command-line run against a durable copy of the same bytes in the page
# cache and on the disk, then writes docs/benchmarks.md with the figures of this run, the
# machine it ran on and how to run it again, and the plots docs/bench-run.png and
# docs/bench-passes.png.
#
# Usage: scripts/bench.sh BUILD_DIR     (the build of the preset `bench`)
# Environment (all optional):
#   BENCH_SIZES   data sizes of the whole run, in MB (2^20 bytes)   default 1,30,256,1024
#   BENCH_RUNS    timed runs (and copies) of each size              default 7
#   BENCH_WORK    where the generated files are kept between runs   default BUILD_DIR/data
#                 (on the disk: the figures "on the disk" are taken there)
#   BENCH_TMPFS   a tmpfs for the figures in the page cache, or none default /dev/shm
#                 (it holds up to 4.5 GB while the 1 GB size is measured)
#   BENCH_DOCS    where the report and the plots go                 default docs
#   BENCH_WINDOWS the Windows build whose orbinel-cli.exe is timed under Wine, against a
#                 durable Win32 copy (none if it lacks orbinel-win32-bench.exe)
#                                                                   default build/windows
#   BENCH_PASSES_COUNTS  the passes at large counts: records in Mi, or none
#                 (64 takes some 7 GB of memory and a few minutes)  default 1,8,64
#   BENCH_ADDRESS_SPACE  0: no search for the most records that orbinel-cli.exe's address
#                 space holds (scripts/address_space.sh; some minutes, 2.5 GB of disk)
#                                                                   default 1
set -euo pipefail

build=${1:?usage: scripts/bench.sh BUILD_DIR}
sizes=${BENCH_SIZES:-1,30,256,1024}
runs=${BENCH_RUNS:-7}
work=${BENCH_WORK:-$build/data}
tmpfs=${BENCH_TMPFS:-/dev/shm}
docs=${BENCH_DOCS:-docs}
out=$build/report
windows=${BENCH_WINDOWS:-build/windows}
counts=${BENCH_PASSES_COUNTS:-1,8,64}
mkdir -p "$out" "$docs" "$work"
loadBefore=$(cut -d' ' -f1-3 /proc/loadavg)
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

echo "== the passes against the literal reference, and at large counts"
counts_options=()
[[ $counts == none ]] || counts_options=(--large-counts "$counts")
"$build/orbinel-passes-bench" --markdown "$out/passes.md" --tsv "$out/passes.tsv" \
  "${counts_options[@]}"

echo
echo "== the whole run against a durable copy ($runs runs of each size)"
"$build/orbinel-run-bench" --work "$work" --tmpfs "$tmpfs" --sizes "$sizes" --runs "$runs" \
  --markdown "$out/run.md" --tsv "$out/run.tsv" "${windows_options[@]}"

gnuplot <<EOF
set terminal pngcairo size 1100,460 font ",10"
set datafile separator "\t"
set key top left
set grid
set logscale xy
set autoscale xfix
set offsets graph 0.05, graph 0.05, 0, 0

set output "$docs/bench-run.png"
set multiplot layout 1,2 title "The whole run against a durable copy of the same bytes"
set xlabel "data of verdata.mul (MB)"
set ylabel "time (ms), median"
plot "$out/run.tsv" using (\$1/1048576):(\$5*1000) with linespoints lw 2 pt 7 title "orbinel, on the disk", \
     "" using (\$1/1048576):(\$6*1000) with linespoints lw 2 pt 5 title "copy, on the disk", \
     "" using (\$1/1048576):(\$3*1000) with linespoints lw 2 pt 7 dt 2 title "orbinel, in the page cache", \
     "" using (\$1/1048576):(\$4*1000) with linespoints lw 2 pt 5 dt 2 title "copy, in the page cache"
set key bottom right
set xlabel "input: both files (MB)"
set ylabel "memory (MB)"
plot "$out/run.tsv" using (\$2/1048576):(\$8/1048576) with linespoints lw 2 pt 7 title "peak memory of a run", \
     "" using (\$2/1048576):(\$9/1048576) with lines lw 2 dt 2 title "16 MB + 64 bytes a record", \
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
cores=$(nproc --all)
# The cores the benchmark may run on (taskset), if not all of them.
pinned=$(taskset -pc $$ | sed 's/.*: //')
[[ $(nproc) == "$cores" ]] && pinned=""
pinning="Nothing is pinned to a core:"
[[ -z $pinned ]] || pinning="Everything ran on cores $pinned only (\`taskset -c $pinned make bench\`):"
memory=$(awk '/^MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo)
system=$(. /etc/os-release && echo "$PRETTY_NAME")
kernel=$(uname -r)
filesystem=$(df -T "$work" | awk 'NR == 2 {print $2 " on " $1}')
cache=$( [[ $tmpfs == none ]] && echo "not measured" || df -T "$tmpfs" | awk 'NR == 2 {print $2 " at " $7}')
compiler=$(c++ --version | head -1)
buildType=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
# Only what the benchmark builds and runs counts.
git diff --quiet HEAD -- index patch platform cli cmake scripts tools CMakeLists.txt 2>/dev/null ||
  commit="$commit (with changes not yet committed)"
loadAfter=$(cut -d' ' -f1-3 /proc/loadavg)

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
| page cache of the data | $cache |
| build | $compiler, $buildType (the build of \`orbinel\` itself) |
| load | $loadBefore when it began, $loadAfter when it ended (1, 5, 15 minutes) |

$pinning each time is the median of runs that take turns with what they
are held to, so that the work of other processes falls on both alike. A busy machine makes every
figure slower and noisier, the copy's as much as the run's; a ratio moves by a few hundredths from
one \`make bench\` to the next on a machine shared with others' builds.

## The figures

$(grep -h '^- .*\*\*' "$out/run.md" "$out/passes.md" $([[ -f $out/windows.md ]] && echo "$out/windows.md"))
$(grep -h '^- `orbinel --version`' "$out/run.md")

## The whole run against a durable copy

\`orbinel -q\` on generated pairs (one entry per 4 KiB of data, a patch of a tenth, its keys in
no order), against a durable copy of the same bytes: \`orbinel-bench-copy\` writes the two files
one after the other into a new file, the fastest way the system copies (\`copy_file_range\`, as
\`cat\` does), flushes it, renames it over \`copy.mul\` and flushes the folder, which is what a
run cannot do without. On the disk, the run is also held to \`dd bs=1M conv=fdatasync\` of its
own output: its bytes written and flushed, and nothing else. Before each run, copy and dd, the
files it reads are made anew from the generated \`verdata.mul\` and read through once, the same
for each, so that the page cache holds them in the same state; what they replace is a new copy
too, so that each gives back the blocks of the file it replaces. The read requests are those the
kernel counts for a run (\`read\`, \`pread\` and \`copy_file_range\`), against the requests of a
copy that reads each file in 1 MiB pieces. Each time is the median of $runs, runs, copies and dd
taking turns; the peak memory is the largest of the runs.
EOF
  cat "$out/run.md"
  if [[ -f $out/windows.md ]]; then
    cat <<EOF

## On Windows: orbinel-cli.exe under Wine against a durable Win32 copy

The same pairs, in the same two places, patched by \`orbinel-cli.exe -q\` ($(/usr/lib/wine/wine --version), 32-bit),
against a copy of the same bytes made the way a run makes its file, under the same Wine: a new
file written with \`WriteFile\` in 1 MiB pieces read with \`ReadFile\`, \`FlushFileBuffers\`,
\`MoveFileEx\` over the target with \`MOVEFILE_WRITE_THROUGH\`, then \`FlushFileBuffers\` on its
folder, which a run makes too (docs/windows.md: the write-through is not documented to make a
rename durable). \`orbinel-win32-bench.exe\` starts each as a child process and times it inside
Wine, from its start to its end; while the run lasts it samples the child's memory with
\`GetProcessMemoryInfo\` (Wine reports no \`PrivateUsage\`, so the figure is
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

The target table's lists have no room beyond its entries, as reading `verdata.mul` leaves
them: as in a run, the merge grows them once, to exactly the merged table's size.

Each time of ours is the median of 11 rounds, every case run for at least 0.1 s in each
round, so that the work of other processes on the machine falls on all sizes alike; the growth
from one size to the next is the ratio of the two medians. The reference runs once (at 65,535
entries a single pass, seconds long).
Freed memory is kept for reuse between the timings, so that small and large tables are timed
with memory in the same state; what fresh memory costs a real run is in the figures of the
whole run above, each a new process.

At large counts (the second table), both files together hold 1, 8 or 64 Mi records: a target
of half of them, distinct keys as a real file's stand (GroupIds from 0 up, 2^20 ItemIds each),
and a patch of the other half, half of its keys the target's and half new ones; both in no
order (*random*), in key order (*sorted*) or against it (*reversed*). Each time is the median of
3, the tables new memory each time, as in a run. The reference can't run there (it would take
days); the tests hold the passes to it on tables that take the same ways.

EOF
  cat "$out/passes.md"
  cat <<'EOF'

![Pass time against the number of entries, ours and the literal reference](bench-passes.png)

## How the figures come about

- **The run** reads each file's records in one request and leaves the blocks in the files,
  which stay open until the new file is in place. The writer takes the blocks in the new
  table's order: a stretch of blocks that follow each other in one file is read with one
  positioned read straight into its 256 KiB buffer, which goes out in requests of whole pages
  of the file; a stretch of 256 KiB or more goes from its file to the new one by
  the system's copy (`copy_file_range`), which moves the bytes once where a read and a write move
  them twice. It flushes once, and the folder once after the rename. Nothing is mapped and no
  fresh memory is filled: fresh memory costs more in being cleared and mapped page by page than
  the copy itself, and on this virtual machine far more.
- **Requests.** A run makes far more read requests than a copy. The generated target holds
  repeats (2 % of its records), whose last entry's block lies far from its key's place, and the
  patch's keys come in no order: each patch block is a request of its own, and ends a stretch
  of the target's. So a run makes some two requests for each patch entry, 16,000 at 256 MB
  where a copy in 1 MiB pieces makes 276 (*read requests*, above). A patch that `--make-patch`
  writes is in key order, and its blocks come forward, but one at a time between the target's
  all the same. The patch in no order is 26 MB at 256 MB and 100 MB at 1 GB, beyond the run's
  whole memory bound (20 MB and 34 MB), so its blocks can't wait in memory for their place:
  reading each source forward in large pieces takes writing the new file out of its order, each
  stretch put at its place by a positioned write. The run's pattern at 256 MB, replayed in the
  tmpfs so, made 282 read requests where the run's way makes 14,343, and took longer: 1.19× a
  copy by the system, where the run's way took 1.14× and a copy by the system of each stretch
  1.15×. What costs in the page cache is not the number of requests but that the run moves each
  byte twice, from the file into its buffer (a fifth of a run's time at 256 MB, more than the
  write, which reads the buffer from the processor's cache) and out of it, where the durable
  copy has the system move it once: a copy that reads and writes in 1 MiB pieces took 1.1 to
  1.15 times as long as it. The one way tried that moves each byte once in few requests, both
  inputs mapped and the new file written by gathering writes straight from the mappings, 1 MiB
  at a time, took 0.95× the copy in that replay. It is not built: the mapped pages count in the
  run's resident memory (290 MB at 256 MB; given back as the run goes, 57 MB, and then 1.1× the
  copy), and a source cut short while it is mapped makes the write fail rather than a read come
  up short, which the run would have to tell apart from a failing disk.
- **The page cache's state.** Both the run and the copy read files made anew and read through
  once just before, and replace a file made anew. A file read once and then again costs more to
  read (its pages move to the active list then) than one that has been read many times: a run
  that read a new copy while the copy read the same file again and again took up to 1.2 times
  the copy for that alone.
- **The passes** pack each key into as few bits as the table's keys need (about 20 for the
  usual GroupIds and ItemIds). Where the keys are that few, `RemoveDuplicates` keeps a bit for
  each key while it goes through the table from the last entry up, keeps an entry the first
  time its key comes and moves it to its place in the same sweep; `MergePatches` numbers the
  patch's keys by their place among such bits and writes the merged table in one sweep over
  the target; where the keys spread wider, a hash index of the keys does the same work. Both
  look keys up in the table's order, which is fast while the bits (at most 512 KiB) or the index
  (a patch of at most 65,536 entries) stay in the processor's caches. Beyond, they go through
  both tables in key order: each table's packed keys and positions, eight bytes an entry, are
  radix sorted and the two sorted lists gone through side by side; what that finds is sorted
  back into the tables' order before it is used, so that no table is gone through out of
  order, and the patch entries that take a target entry's place are gathered in the patch's
  order into buckets of 65,536 target positions and put in a bucket at a time. `SortEntries`
  merges a table made of a few rising or falling runs and radix sorts any other. A radix sort
  reads and writes its lists in order, so its time grows with the entries alone, where a
  look-up in a table that outgrows the caches costs more the larger the table: past them, the
  processor also has to look up where each page lies. Past a million items a radix sort takes
  digits of at most 8 bits, as each of a digit's places is then a page of its own. From 1 Mi
  to 8 Mi records the time per record still grows: the tables of 1 Mi records, 28 MB, mostly
  stay in the 32 MB cache that the processor's cores share. From 8 Mi on, both are in memory
  and the time grows with the records.
- **Under Wine** the run reads a block as `SetFilePointerEx` and a plain `ReadFile` (about
  1 µs the pair here): a `ReadFile` at an `OVERLAPPED` offset reads the same but costs a round
  trip to Wine's server. Windows has no system copy of a range, so every block goes through the
  buffer, as the Win32 copy's bytes go through its 1 MiB pieces. At 1 MB most of either is
  starting a Wine process, which costs orbinel-cli.exe more than the copy. The durable Win32
  copy flushes its folder after the rename, as a run does: `MOVEFILE_WRITE_THROUGH` is
  documented to flush a move made by copying, not a rename, and a run that left its folder
  unflushed could come back as the old file after a power cut although it said "Done.".
- **Memory**: the tables (a 20-byte record and an 8-byte reference to its block for each
  entry) and the 256 KiB output buffer; none of the files' bytes are held, so the peak does not
  grow with the data. At its peak a run holds both tables and what one pass needs besides:
  `RemoveDuplicates` a bit for each possible key, a hash index of 32 bytes a key, or the packed
  keys and positions, 16 bytes an entry while they are sorted; `MergePatches` the same for the
  patch (and, in key order, for the target) and a bit for each patch entry; `SortEntries` a
  second pair of lists. The merge gives its own memory back before it grows the target's
  lists, and grows them only to the merged table's size, so no two of these are held at once:
  the entry-dense pairs show the most for each record.
- **Start-up**: the C++ runtime is linked into `orbinel`, as into the Windows programs; loading
  the shared one cost each run 0.7 ms more. At 1 MB most of a run, and of the copy, is starting
  the process and its first touch of new memory.
EOF
  cat <<'EOF'

## Running it again

```sh
make bench                                   # installs what is missing, builds, runs, writes this page
BENCH_RUNS=11 make bench                     # more timed runs of each size
taskset -c 8-11 make bench                   # on those cores only, on a machine shared with others
BENCH_SIZES=256 make bench                   # only some sizes (MB)
BENCH_PASSES_COUNTS=none make bench          # without the passes at millions of records
BENCH_ADDRESS_SPACE=0 make bench             # without the search of the 32-bit address space
make check-address-space                     # README's limit of records at full size, and past it
build/bench/orbinel-passes-bench --benchmark_filter='ours/random'   # the passes alone
build/bench/orbinel-passes-bench --benchmark_filter=none --large-counts 1,8   # at large counts
build/bench/orbinel-run-bench --sizes 30 --runs 3                   # the whole run alone
```

The generated files stay in `build/bench/data` (about 2.7 GB) for the next run; `make clean`
removes them. The page cache's copies of them are removed as soon as their size is measured.
EOF
} > "$docs/benchmarks.md"

echo
echo "== wrote $docs/benchmarks.md, $docs/bench-run.png and $docs/bench-passes.png"
