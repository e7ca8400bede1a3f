# The style of the sources is the one .clang-format writes down.
#   make check-format   (part of `make check`) checks every C++ source file of the tree
#                       against clang-format 14's output; nothing is changed
#   make format         formats them in place

DEPS   += format
CHECKS += check-format

CLANG_FORMAT := clang-format-14
FORMAT_FILES  = $(shell git ls-files '*.cc' '*.h')

.PHONY: check-format format

check-format:
	scripts/install-deps.sh format
	@echo "check-format: $(words $(FORMAT_FILES)) files"
	@$(PHASE) format $(CLANG_FORMAT) --dry-run -Werror $(FORMAT_FILES)

format:
	scripts/install-deps.sh format
	$(CLANG_FORMAT) -i $(FORMAT_FILES)
