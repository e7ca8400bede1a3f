# Holding the program to its promises about the user's files. The tests of fault injection,
# kills, hostile input and concurrent runs are native tests (cmake/safety.cmake); here the native
# tests run again under the sanitizers, and the fuzz targets run.
#   make check-asan                build/asan: the native tests under AddressSanitizer and
#                                  UndefinedBehaviorSanitizer (all but those labelled "long")
#   make fuzz [FUZZ_SECONDS=300]   fuzzes every target that long, all at once
#   make check-fuzz                replays the kept corpora and fuzzes every target for 20 s
#   make fuzz-seeds                writes the kept corpora anew from the tests' fixtures (the
#                                  native tests check that they are what it writes)

DEPS   += fuzz
CHECKS += check-asan check-fuzz

FUZZ               := build/fuzz
FUZZ_SECONDS       ?= 300
FUZZ_CHECK_SECONDS := 20
# A single allocation above this is a finding: no input of a few kilobytes needs more.
FUZZ_MALLOC_MB     := 64
# Each target is $(dir)/$(name)_fuzz.cc. Its kept corpus is $(dir)/$(name)_fuzz_corpus where
# there is one (a folder with more than one target), else $(dir)/fuzz_corpus.
FUZZ_TARGETS       := index/index_file patch/patch_run patch/make_patch

.PHONY: check-asan fuzz-build fuzz check-fuzz fuzz-seeds

check-asan:
	scripts/install-deps.sh core
	cmake --preset asan
	cmake --build --preset asan
	$(SCRATCH) ctest --preset asan -j $(JOBS)

fuzz-build:
	scripts/install-deps.sh core fuzz
	cmake --preset fuzz
	cmake --build --preset fuzz

# Runs every target for $(1) seconds at once, each from its kept corpus and its working corpus
# in $(FUZZ)/corpus (where what it learns is kept); a finding is written to $(FUZZ)/findings and
# fails the run. Each target's output goes to $(FUZZ)/NAME.log; its figures are shown at the end.
define run-fuzz
	@mkdir -p $(FUZZ)/findings
	@status=0; pids=; \
	for target in $(FUZZ_TARGETS); do \
	  name=$$(basename $$target); mkdir -p $(FUZZ)/corpus/$$name; \
	  kept=$${target}_fuzz_corpus; [ -d $$kept ] || kept=$$(dirname $$target)/fuzz_corpus; \
	  echo "fuzzing $$name for $(1) s (log: $(FUZZ)/$$name.log)"; \
	  $(FUZZ)/$${name}_fuzz -max_total_time=$(1) -malloc_limit_mb=$(FUZZ_MALLOC_MB) \
	    -print_final_stats=1 -artifact_prefix=$(FUZZ)/findings/$$name- \
	    $(FUZZ)/corpus/$$name $$kept >$(FUZZ)/$$name.log 2>&1 & \
	  pids="$$pids $$!"; \
	done; \
	for pid in $$pids; do wait $$pid || status=1; done; \
	for target in $(FUZZ_TARGETS); do \
	  name=$$(basename $$target); echo "== $$name"; \
	  grep -E '^(INFO: seed corpus|#[0-9]+[[:space:]]+(INITED|DONE)|stat::number_of_executed_units)' \
	    $(FUZZ)/$$name.log; \
	  grep -q -E '^#[0-9]+[[:space:]]+DONE' $(FUZZ)/$$name.log || tail -n 40 $(FUZZ)/$$name.log; \
	done; \
	exit $$status
endef

fuzz: fuzz-build
	$(call run-fuzz,$(FUZZ_SECONDS))

check-fuzz: fuzz-build
	$(call run-fuzz,$(FUZZ_CHECK_SECONDS))

# The corpora are written anew, so that no seed the writer no longer makes stays behind.
FUZZ_SEED_FOLDERS := index/fuzz_corpus patch/fuzz_corpus patch/make_patch_fuzz_corpus
fuzz-seeds: fuzz-build
	rm -rf $(FUZZ_SEED_FOLDERS)
	$(FUZZ)/fuzz-seeds $(FUZZ_SEED_FOLDERS)
