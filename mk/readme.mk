# README.md, the user's page, and the pages of docs/ that it links to.
#   make check-readme   (part of `make check`) runs cli/readme_test.sh: README's usage and its
#                       list of options are those of `orbinel --help` and it names no other
#                       option; shell/README-windows.txt shows orbinel-cli's usage; and the
#                       links of README and docs/ lead to a file and a heading there is

CHECKS += check-readme

.PHONY: check-readme

check-readme: native
	$(PHASE) readme $(SCRATCH) cli/readme_test.sh $(NATIVE)
