# The manual page orbinel(1): cli/orbinel.1.in, made into build/native/orbinel.1 with the
# project's version and installed by `cmake --install` into share/man/man1.
#   make check-man   (part of `make check`) runs cli/man_test.sh: the page renders with
#                    `man -l` without a warning and lists every option of `orbinel --help`

DEPS   += man
CHECKS += check-man

.PHONY: check-man

check-man: native
	scripts/install-deps.sh man
	$(PHASE) man $(SCRATCH) cli/man_test.sh $(NATIVE)
