# The front door. `make demo` patches a sample pair; `make check` sets up and runs every test.
# Each part of the project that brings tools or tests of its own adds them in mk/*.mk:
#   DEPS   += package groups of scripts/install-deps.sh that `make check` needs
#   CHECKS += targets that `make check` runs after the native tests
# Tests run with $(SCRATCH) in front: their folders go on a tmpfs for the length of the run
# (scripts/scratch-root.sh), and CTest runs $(JOBS) of them at once, one for each core.

NATIVE  := build/native
DEMO    := build/demo
DEPS    := core
CHECKS  :=
JOBS    := $(shell nproc)
SCRATCH := scripts/scratch-root.sh

.PHONY: all native deps demo check check-native clean
all: native

include $(sort $(wildcard mk/*.mk))

deps:
	scripts/install-deps.sh $(DEPS)

native:
	scripts/install-deps.sh core
	cmake --preset native
	cmake --build --preset native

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
	$(SCRATCH) $(MAKE) check-native $(CHECKS)

check-native: native
	$(SCRATCH) ctest --preset native -j $(JOBS)

clean:
	rm -rf build
