# The Windows tool window: Orbinel.exe, cross-built for 32-bit Windows with MinGW-w64 and tested
# under Wine.
#   make windows         build/windows/Orbinel.exe (installs the tools it needs first)
#   make dist            build/dist/orbinel-<version>-win32.zip: Orbinel.exe, orbinel-cli.exe and
#                        a text for users in a folder of the zip's name, and its SHA-256 sum
#   make check-windows   the Windows tests under Wine through CTest (the logic on the stand-in
#                        platform, the Win32 platform layer on real files), the scenarios of
#                        shell/wine_test.sh in its two groups side by side, each on an X server
#                        and in a Wine prefix of its own, and the zip: its layout, and the same
#                        bytes from a second build
#   make check-address-space
#                        the 32-bit address space at full size (a minute or two, 2.5 GB of
#                        disk): a run of ADDRESS_SPACE_WORKS records, README's limit, works and
#                        writes the native orbinel's bytes; one of ADDRESS_SPACE_FAILS ends
#                        with "Runtime error 203" and loses nothing

DEPS   += windows
CHECKS += check-windows

.PHONY: windows dist check-windows check-windows-tests check-window-1 check-window-2 check-dist
.PHONY: check-address-space

ADDRESS_SPACE_WORKS ?= 40000000
ADDRESS_SPACE_FAILS ?= 41000000

windows:
	scripts/install-deps.sh core windows
	$(PHASE) windows-build $(SHELL) -c 'cmake --preset windows && cmake --build --preset windows'

dist: windows
	cmake --build --preset windows --target dist

check-windows: check-windows-tests check-window-1 check-window-2 check-dist

check-windows-tests: windows
	$(PHASE) windows-tests $(SCRATCH) ctest --preset windows -j $(JOBS)

check-window-1 check-window-2: check-window-%: windows native
	$(PHASE) window-$* $(SCRATCH) shell/wine_test.sh --group $*

check-dist: windows
	$(PHASE) dist shell/dist_test.sh

check-address-space: windows native
	scripts/address_space.sh check build/windows build/native build/address-space \
	  $(ADDRESS_SPACE_WORKS) $(ADDRESS_SPACE_FAILS)
