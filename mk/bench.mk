# The benchmark against the physical limit (see docs/benchmarks.md).
#   make bench          installs what is missing, builds the preset `bench` (orbinel built as
#                       for users, and the benchmarks with Google Benchmark), runs the passes
#                       against their literal reference and the whole run against a durable
#                       copy, then (with the Windows build) orbinel-cli.exe under Wine against a
#                       durable Win32 copy, and writes docs/benchmarks.md and its plots; a few
#                       minutes. BENCH_RUNS, BENCH_SIZES: see scripts/bench.sh.
#   make check-bench    (part of `make check`) builds the benchmarks and runs each on a small
#                       case, the Windows one under Wine too, checking that the passes give the
#                       literal rules' results; it times nothing that anyone reads and writes no
#                       report.

DEPS   += bench windows
CHECKS += check-bench

.PHONY: bench bench-build check-bench

bench-build:
	scripts/install-deps.sh core bench
	$(PHASE) bench-build $(SHELL) -c 'cmake --preset bench && cmake --build --preset bench'

bench: bench-build windows
	scripts/bench.sh build/bench

check-bench: bench-build windows
	$(PHASE) bench $(SHELL) -c "build/bench/orbinel-passes-bench --benchmark_filter='/1000/' \
	  --benchmark_min_time=0.01 --large-counts 1,2 && build/bench/orbinel-run-bench \
	  --work build/bench/smoke --sizes 1 --runs 1 --dense-scale 1000 --dense-runs 1 \
	  --windows build/windows --wine-run scripts/wine-run.sh"
