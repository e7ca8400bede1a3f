# The front door. `make demo` patches a sample pair; `make check` sets up and runs every test.
# Each part of the project that brings tools or tests of its own adds them in mk/*.mk:
#   DEPS   += package groups of scripts/install-deps.sh that `make check` needs
#   CHECKS += targets that `make check` runs after the native tests

NATIVE := build/native
DEMO   := build/demo
DEPS   := core
CHECKS :=

.PHONY: all native deps demo check check-native clean
all: native

include $(sort $(wildcard mk/*.mk))

deps:
	scripts/install-deps.sh $(DEPS)

native:
	scripts/install-deps.sh core
	cmake --preset native
	cmake --build --preset native

# A sample pair, patched in a fresh folder, then the result listed.
demo: native
	rm -rf $(DEMO)
	$(NATIVE)/orbinel-gen --sample $(DEMO)
	@echo; echo '== verdata.mul before'; $(NATIVE)/orbinel --list $(DEMO)/verdata.mul
	@echo; echo '== patchdata.mul'; $(NATIVE)/orbinel --list $(DEMO)/patchdata.mul
	@echo; echo '== orbinel -C $(DEMO)'; $(NATIVE)/orbinel -C $(DEMO)
	@echo; echo '== verdata.mul after'; $(NATIVE)/orbinel --list $(DEMO)/verdata.mul

check: deps
	$(MAKE) check-native $(CHECKS)

check-native: native
	ctest --preset native

clean:
	rm -rf build
