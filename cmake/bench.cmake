# The benchmark that `make bench` runs (the preset `bench`): the passes against their literal
# reference, and the whole command-line run against a durable copy of the same bytes. Built
# only with ORBINEL_BENCH, as it needs Google Benchmark (the `bench` group of
# scripts/install-deps.sh).
option(ORBINEL_BENCH "Build the benchmarks" OFF)

if(ORBINEL_BENCH AND NOT WIN32)
  find_package(benchmark REQUIRED)

  add_executable(orbinel-passes-bench tools/passes_bench.cc)
  target_link_libraries(orbinel-passes-bench PRIVATE orbinel_core orbinel_platform_posix
                        benchmark::benchmark)

  # The durable copy that a run is timed against; it starts as a C program does, as orbinel
  # does with its C++ runtime linked in.
  add_executable(orbinel-bench-copy tools/bench_copy.cc)
  target_link_options(orbinel-bench-copy PRIVATE -static-libstdc++ -static-libgcc)

  add_executable(orbinel-run-bench tools/run_bench.cc)
  target_compile_definitions(orbinel-run-bench PRIVATE
    ORBINEL_PATH="$<TARGET_FILE:orbinel>" ORBINEL_GEN_PATH="$<TARGET_FILE:orbinel-gen>"
    ORBINEL_BENCH_COPY_PATH="$<TARGET_FILE:orbinel-bench-copy>")
  add_dependencies(orbinel-run-bench orbinel orbinel-gen orbinel-bench-copy)
endif()

if(WIN32)
  # The Windows side of the run benchmark: times orbinel-cli.exe and a durable Win32 copy under
  # the same Wine, and takes their private memory. Built with every Windows build (it needs no
  # Google Benchmark), so that `make check-bench` can try it on a small size.
  add_executable(orbinel-win32-bench tools/win32_run_bench.cc)
  target_link_libraries(orbinel-win32-bench PRIVATE psapi)
  target_link_options(orbinel-win32-bench PRIVATE -municode)
  set_target_properties(orbinel-win32-bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
  add_dependencies(orbinel-win32-bench orbinel-cli)
endif()
