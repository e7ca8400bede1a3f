# The front door. `make demo` patches a sample pair; `make check` sets up and runs every test.
# Each part of the project that brings tools or tests of its own adds them in mk/*.mk:
#   DEPS   += package groups of scripts/install-deps.sh that `make check` needs
#   CHECKS += targets that `make check` runs beside the native tests
#
# `make check` runs its phases side by side, up to PHASES at once (make -j; the output of each
# phase is shown whole once it ends; a phase that fails stops those that need it or come after
# it in the order below), and prints a table of their times and results at the end, also kept
# in build/check/phases.txt. A phase is a step with $(PHASE) in front, which times it. The
# builds, and then the tests that compute, follow one another (in the order set below), each
# with every core (CTest runs JOBS tests at once, one for each core); the phases that mostly
# wait (the window's scenarios, the Windows tests under Wine, the file systems, the zip's second
# link) run beside them as soon as what they need is built. Tests run with $(SCRATCH) in front:
# their folders go on a tmpfs for the length of the run (scripts/scratch-root.sh).

NATIVE    := build/native
DEMO      := build/demo
DEPS      := core
CHECKS    :=
JOBS      := $(shell nproc)
PHASES    ?= 6
SCRATCH   := scripts/scratch-root.sh
CHECK_LOG := build/check
PHASE     := scripts/phase.sh --none

.PHONY: all native deps demo check check-all check-native clean
all: native

include $(sort $(wildcard mk/*.mk))

deps:
	scripts/install-deps.sh $(DEPS)

native:
	scripts/install-deps.sh core
	$(PHASE) native-build $(SHELL) -c 'cmake --preset native && cmake --build --preset native'

# A sample pair, patched in a fresh folder, then the result listed. Then a patch author's round:
# the smallest patch from the file before the run to the one after, checked with a dry run and
# applied (with a backup) in a user's folder, and the patch made the other way round undoing it.
demo: native
	rm -rf $(DEMO)
	$(NATIVE)/orbinel-gen --sample $(DEMO)
	cp $(DEMO)/verdata.mul $(DEMO)/old.mul
	@echo; echo '== verdata.mul before'; $(NATIVE)/orbinel --list $(DEMO)/verdata.mul
	@echo; echo '== patchdata.mul'; $(NATIVE)/orbinel --list $(DEMO)/patchdata.mul
	@echo; echo '== orbinel -C $(DEMO)'; $(NATIVE)/orbinel -C $(DEMO)
	@echo; echo '== verdata.mul after'; $(NATIVE)/orbinel --list $(DEMO)/verdata.mul
	@echo; echo '== orbinel -C $(DEMO) --make-patch old.mul verdata.mul mine.mul'
	@$(NATIVE)/orbinel -C $(DEMO) --make-patch old.mul verdata.mul mine.mul
	@echo; echo '== mine.mul'; $(NATIVE)/orbinel --list $(DEMO)/mine.mul
	@mkdir $(DEMO)/user
	@cp $(DEMO)/old.mul $(DEMO)/user/verdata.mul
	@cp $(DEMO)/mine.mul $(DEMO)/user/patchdata.mul
	@echo; echo '== in user/, the old verdata.mul and mine.mul as patchdata.mul: orbinel --dry-run'
	@$(NATIVE)/orbinel -C $(DEMO)/user --dry-run
	@echo; echo '== orbinel -q --backup, then user/verdata.mul against verdata.mul after'
	@$(NATIVE)/orbinel -C $(DEMO)/user -q --backup
	@cmp $(DEMO)/user/verdata.mul $(DEMO)/verdata.mul && echo 'the same bytes'
	@echo; echo '== orbinel -C $(DEMO) --make-patch verdata.mul old.mul undo.mul'
	@$(NATIVE)/orbinel -C $(DEMO) --make-patch verdata.mul old.mul undo.mul
	@cp $(DEMO)/undo.mul $(DEMO)/user/patchdata.mul
	@echo; echo '== undo.mul applied in user/: verdata.mul'
	@$(NATIVE)/orbinel -C $(DEMO)/user -q
	@$(NATIVE)/orbinel --list $(DEMO)/user/verdata.mul

check: deps
	@rm -rf $(CHECK_LOG)
	@status=0; $(SCRATCH) $(MAKE) --no-print-directory -j $(PHASES) --output-sync=target -k \
	  check-all PHASE="scripts/phase.sh $(CHECK_LOG)" || status=$$?; \
	  echo; scripts/phase.sh --table $(CHECK_LOG) $(CHECK_LOG)/phases.txt; exit $$status

check-all: check-native $(CHECKS)

# In `make check`, the phases that compute follow one another in this order: the native and the
# Windows build side by side (most phases need them, and each one's tail of long files and links
# leaves cores to the other), then one at a time the sanitizers', the benchmarks' and the
# fuzzers' builds, the native tests, the tests under the sanitizers, the fuzzers.
ifneq ($(PHASE),scripts/phase.sh --none)
asan: | native windows
bench-build: | asan
fuzz-build: | bench-build
check-native: | fuzz-build
check-asan: | check-native
check-fuzz: | check-asan
endif

check-native: native
	$(PHASE) native-tests $(SCRATCH) ctest --preset native -j $(JOBS)

clean:
	rm -rf build
