#!/usr/bin/env bash
# The manual page orbinel(1), as the build makes it: `man -l` renders it without a word on
# standard error, with every warning of groff on (and groff alone, every warning on, says
# nothing either); its title carries the version that `orbinel --version` shows; its synopsis is
# the usage that `orbinel --help` begins with, line for line; and the options
# of its section OPTIONS are those that `orbinel --help` lists, each as the help names it (its
# short and long form, "-C, --directory", or its long form alone, "--long-only"), none missing
# and none more.
#
# Usage: cli/man_test.sh [BUILD]   (the native build folder; build/native by default)
# Needs man and groff (scripts/install-deps.sh man).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/native}
page=$build/orbinel.1
orbinel=$build/orbinel

for tool in man groff; do
  command -v "$tool" >/dev/null ||
    { echo "man_test: $tool is missing (scripts/install-deps.sh man)" >&2; exit 1; }
done
[[ -f $page && -x $orbinel ]] ||
  { echo "man_test: no $page or $orbinel: build the native preset first" >&2; exit 1; }

work=$(mktemp -d "${ORBINEL_TEST_SCRATCH:-${TMPDIR:-/tmp}}/orbinel-man.XXXXXX")
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}

# A UTF-8 locale that every system has, and a fixed width, so that the rendering is the same
# everywhere.
export LC_ALL=C.UTF-8 MANWIDTH=80
man --warnings=w -l "$page" >"$work/rendered" 2>"$work/man.err" || fail "man -l exited with $?"
[[ -s $work/man.err ]] && fail "man -l said: $(cat "$work/man.err")"
groff -man -ww -z -Tutf8 "$page" 2>"$work/groff.err" || fail "groff exited with $?"
[[ -s $work/groff.err ]] && fail "groff said: $(cat "$work/groff.err")"
grep -q '^ORBINEL(1)' "$work/rendered" || fail "the rendering has no ORBINEL(1) title"

version=$("$orbinel" --version)
grep -qF "Orbinel ${version#orbinel }" "$work/rendered" ||
  fail "the page does not carry the version of '$version'"

# The synopsis, rendered wide enough that no line of it wraps, and the help's usage, each line
# without what stands before the program's name.
MANWIDTH=1000 man -l "$page" 2>/dev/null |
  awk '/^[A-Z]/ { if (on) exit; on = $0 == "SYNOPSIS"; next } on && NF' | sed 's/^ *//' \
  >"$work/page.synopsis"
"$orbinel" --help | awk 'NR == 1 && /^usage: / || NR > 1 && /^ +orbinel / { print; next } { exit }' |
  sed -E 's/^(usage: | +)//' >"$work/help.usage"
[[ -s $work/help.usage ]] || fail "orbinel --help shows no usage"
if ! diff "$work/help.usage" "$work/page.synopsis" >"$work/diff"; then
  fail "the usage of --help (<) and the page's synopsis (>) differ:"$'\n'"$(grep '^[<>]' "$work/diff")"
fi

# An option's entry in the help: "  -C, --directory", or "      --long-only" where it has no short
# form (the lines that go on with what an option does stand further in).
"$orbinel" --help | { grep -oE '^  (-[A-Za-z], |    )--[a-z][a-z-]*' || true; } |
  sed 's/^ *//' | sort >"$work/help.options"
# And in the page: the tag of a paragraph of the section OPTIONS, which stands 7 columns in (what
# the paragraph says stands further in).
awk '/^[A-Z]/ { on = $0 == "OPTIONS"; next } on' "$work/rendered" |
  { grep -oE '^       (-[A-Za-z], )?--[a-z][a-z-]*' || true; } | sed 's/^ *//' | sort \
  >"$work/page.options"
[[ -s $work/help.options ]] || fail "orbinel --help lists no options"
if ! diff "$work/help.options" "$work/page.options" >"$work/diff"; then
  fail "the options of --help (<) and of the page (>) differ:"$'\n'"$(grep '^[<>]' "$work/diff")"
fi

if ((failed == 0)); then
  echo "man_test: ok: the page renders without a warning and has the usage and the" \
    "$(wc -l <"$work/help.options") options of --help"
fi
exit "$failed"
