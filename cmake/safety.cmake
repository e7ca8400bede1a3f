# What holds the program to its promises about the user's files: the real program under fault
# injection, kills, power cuts (worked out from its traced calls), hostile input and concurrent
# runs (tests of every native build, the sanitizer build included), and the fuzz targets of the
# fuzzing build (ORBINEL_FUZZ).

option(ORBINEL_FUZZ "Build the libFuzzer targets (needs clang)" OFF)
option(ORBINEL_LONG_TESTS
       "Build the kill test and the tool of the real power cuts (the sanitizer build runs neither)"
       ON)

if(BUILD_TESTING AND NOT CMAKE_CROSSCOMPILING AND NOT WIN32)
  # Loaded into the real program with LD_PRELOAD by the fault-injection test; linked into
  # nothing. It has to stand between the program and the C library by itself, so no sanitizer
  # runtime goes into it.
  add_library(orbinel_fault_interposer MODULE tools/fault_interposer.cc)
  target_compile_options(orbinel_fault_interposer PRIVATE -fno-sanitize=all)
  target_link_options(orbinel_fault_interposer PRIVATE -fno-sanitize=all)
  target_link_libraries(orbinel_fault_interposer PRIVATE ${CMAKE_DL_LIBS})

  # The judge of the crash promise, shared by the power-cut model, the real power cuts and the
  # kill test.
  add_library(orbinel_crash_promise STATIC tools/crash_promise.cc)

  set(orbinel_safety_paths
    ORBINEL_PATH="$<TARGET_FILE:orbinel>"
    ORBINEL_GEN_PATH="$<TARGET_FILE:orbinel-gen>"
    ORBINEL_FAULT_INTERPOSER_PATH="$<TARGET_FILE:orbinel_fault_interposer>")

  add_executable(orbinel_safety_tests
    cli/bounded_memory_test.cc
    cli/concurrency_test.cc
    cli/fault_injection_test.cc
    cli/held_run_test.cc
    cli/interrupt_test.cc
    cli/power_cut_test.cc
    tools/crash_promise_test.cc)
  target_compile_definitions(orbinel_safety_tests PRIVATE ${orbinel_safety_paths})
  # The command line's own tests trace a few runs through the interposer too.
  target_compile_definitions(orbinel_posix_tests PRIVATE
    ORBINEL_GEN_PATH="$<TARGET_FILE:orbinel-gen>"
    ORBINEL_FAULT_INTERPOSER_PATH="$<TARGET_FILE:orbinel_fault_interposer>")
  add_dependencies(orbinel_posix_tests orbinel-gen orbinel_fault_interposer)
  target_link_libraries(orbinel_safety_tests PRIVATE orbinel_crash_promise GTest::gtest_main)
  add_dependencies(orbinel_safety_tests orbinel orbinel-gen orbinel_fault_interposer)
  # The sweeps of hundreds of real runs are timed as one each, with ORBINEL_SWEEP_TIMEOUT: every
  # file call of a run failed in turn, a test for each way of running so that they spread over
  # the cores (together about 30 s on two quiet cores, 180 s under the sanitizers; the longest a
  # half of it), an interrupt after every call (6 s; 28 s), 200 pairs of runs at once (17 s;
  # 22 s with 50 pairs) and the crash states of traced runs (3 s; 13 s). CTest starts them first
  # (COST), so that they don't end the run alone.
  string(CONCAT orbinel_sweeps "FaultInjectionTest.*:*/FaultInjectionSweepTest.*"
         ":ConcurrencyTest.*"
         ":InterruptTest.AnInterruptAtAnyCallEndsTheRunAsItsFilesSay"
         ":PowerCutTest.EveryStateAPowerCutLeavesIsTheOldFileOrTheNew")
  gtest_discover_tests(orbinel_safety_tests TEST_FILTER "-${orbinel_sweeps}"
                       PROPERTIES TIMEOUT ${ORBINEL_TEST_TIMEOUT})
  gtest_discover_tests(orbinel_safety_tests TEST_FILTER "${orbinel_sweeps}"
                       PROPERTIES TIMEOUT ${ORBINEL_SWEEP_TIMEOUT} COST 100)

  # 150 runs of a 100 MB rewrite killed part-way, and 60 interrupted (about 70 s and 30 s on a
  # busy machine of two cores); the sanitizer build leaves them out (ORBINEL_LONG_TESTS, and
  # the label "long").
  if(ORBINEL_LONG_TESTS)
    add_executable(orbinel_kill_tests cli/kill_test.cc)
    target_compile_definitions(orbinel_kill_tests PRIVATE ${orbinel_safety_paths})
    target_link_libraries(orbinel_kill_tests PRIVATE orbinel_crash_promise GTest::gtest_main)
    add_dependencies(orbinel_kill_tests orbinel orbinel-gen)
    gtest_discover_tests(orbinel_kill_tests
                         PROPERTIES LABELS long TIMEOUT ${ORBINEL_SWEEP_TIMEOUT} COST 200)

    # Shuts loop-mounted file systems down under real runs, as a power cut would stop them
    # (cli/filesystems_test.sh).
    add_executable(orbinel-power-cut tools/power_cut.cc)
    target_link_libraries(orbinel-power-cut PRIVATE orbinel_crash_promise)
  endif()
endif()

if((BUILD_TESTING AND NOT CMAKE_CROSSCOMPILING AND NOT WIN32) OR ORBINEL_FUZZ)
  # Writes the seed corpora (index/fuzz_corpus, patch/fuzz_corpus,
  # patch/make_patch_fuzz_corpus) from the tests' fixtures.
  add_executable(fuzz-seeds tools/fuzz_seeds.cc)
endif()
if(BUILD_TESTING AND NOT CMAKE_CROSSCOMPILING AND NOT WIN32)
  # The kept corpora must be what fuzz-seeds writes now. A changed fixture, or a change in the
  # in-memory platform's list of operations (a patch run's seed names its failing operation by
  # number), fails this test until `make fuzz-seeds` writes them anew.
  add_test(NAME fuzz_seeds_kept
           COMMAND fuzz-seeds --check ${PROJECT_SOURCE_DIR}/index/fuzz_corpus
                   ${PROJECT_SOURCE_DIR}/patch/fuzz_corpus
                   ${PROJECT_SOURCE_DIR}/patch/make_patch_fuzz_corpus)
  set_tests_properties(fuzz_seeds_kept PROPERTIES TIMEOUT ${ORBINEL_TEST_TIMEOUT})
endif()

if(ORBINEL_FUZZ)
  # The sanitizers come from the preset's flags; only the fuzz targets link libFuzzer's main.
  foreach(target index/index_file_fuzz patch/patch_run_fuzz patch/make_patch_fuzz)
    get_filename_component(name ${target} NAME)
    add_executable(${name} ${target}.cc)
    target_link_libraries(${name} PRIVATE orbinel_core orbinel_platform_fake)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  endforeach()
endif()
