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
# Each target is $(dir)/$(name)_fuzz.cc (scripts/fuzz.sh says where its kept corpus is).
FUZZ_TARGETS       := index/index_file patch/patch_run patch/make_patch

.PHONY: asan check-asan fuzz-build fuzz check-fuzz fuzz-seeds

asan:
	scripts/install-deps.sh core fuzz
	$(PHASE) asan-build $(SHELL) -c 'cmake --preset asan && cmake --build --preset asan'

check-asan: asan
	$(PHASE) asan-tests $(SCRATCH) ctest --preset asan -j $(JOBS)

fuzz-build:
	scripts/install-deps.sh core fuzz
	$(PHASE) fuzz-build $(SHELL) -c 'cmake --preset fuzz && cmake --build --preset fuzz'

fuzz: fuzz-build
	scripts/fuzz.sh $(FUZZ) $(FUZZ_SECONDS) $(FUZZ_MALLOC_MB) $(FUZZ_TARGETS)

check-fuzz: fuzz-build
	$(PHASE) fuzz scripts/fuzz.sh $(FUZZ) $(FUZZ_CHECK_SECONDS) $(FUZZ_MALLOC_MB) \
	  $(FUZZ_TARGETS)

# The corpora are written anew, so that no seed the writer no longer makes stays behind.
FUZZ_SEED_FOLDERS := index/fuzz_corpus patch/fuzz_corpus patch/make_patch_fuzz_corpus
fuzz-seeds: fuzz-build
	cmake --build --preset fuzz --target fuzz-seeds
	rm -rf $(FUZZ_SEED_FOLDERS)
	$(FUZZ)/fuzz-seeds $(FUZZ_SEED_FOLDERS)
