#!/usr/bin/env bash
# README's usage, held to what `orbinel --help` says: the first block of README's section
# "Usage" is the help's usage, line for line; the section's list of options is the help's, each
# as the help names it (its short and long form, "-C, --directory", or its long form alone,
# "--long-only"), none missing and none more; and nowhere in the section is an option named that
# the help does not list. shell/README-windows.txt, the text
# for Windows users, shows the same usage under the name orbinel-cli, as `orbinel-cli --help`
# prints it. And the links of README and docs/ lead to a file, and to a heading where they name
# one.
#
# Usage: cli/readme_test.sh [BUILD]   (the native build folder; build/native by default)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/native}
orbinel=$build/orbinel
readme=$root/README.md
windows_readme=$root/shell/README-windows.txt

for tool in awk diff grep sed sort; do
  command -v "$tool" >/dev/null ||
    { echo "readme_test: SKIPPED: $tool is missing, so README can't be read here" >&2; exit 0; }
done
[[ -x $orbinel ]] || { echo "readme_test: no $orbinel: build the native preset first" >&2; exit 1; }

work=$(mktemp -d "${ORBINEL_TEST_SCRATCH:-${TMPDIR:-/tmp}}/orbinel-readme.XXXXXX")
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}
# same WHAT EXPECTED ACTUAL: fails, showing the difference, unless the two files are alike.
same() {
  if ! diff "$2" "$3" >"$work/diff"; then
    fail "$1 differ (< $(basename "$2"), > $(basename "$3")):"$'\n'"$(grep '^[<>]' "$work/diff")"
  fi
}

export LC_ALL=C
"$orbinel" --help >"$work/help"

# The help's usage: its first line and the lines that go on with the program's name.
awk 'NR == 1 && /^usage: / || NR > 1 && /^ +orbinel / { print; next } { exit }' \
  "$work/help" >"$work/help.usage"
[[ -s $work/help.usage ]] || fail "orbinel --help shows no usage"

# An option's entry: "  -C, --directory", or "      --long-only" where it has no short form (the
# lines that go on with what an option does stand further in).
{ grep -oE '^  (-[A-Za-z], |    )--[a-z][a-z-]*' "$work/help" || true; } | sed 's/^ *//' | sort \
  >"$work/help.options"
[[ -s $work/help.options ]] || fail "orbinel --help lists no options"
sed -n 's/, .*//p' "$work/help.options" >"$work/help.short"
sed 's/.*, //' "$work/help.options" >"$work/help.long"

# README's section "Usage", up to the next section.
awk '/^## / { if (on) exit; on = $0 == "## Usage"; next } on' "$readme" >"$work/section"
[[ -s $work/section ]] || fail "README.md has no section '## Usage'"

# Its first block, between the first two lines of three backquotes.
awk '/^```/ { if (on) exit; on = 1; next } on' "$work/section" >"$work/readme.usage"
same "the usage of --help and README's" "$work/help.usage" "$work/readme.usage"

# Its list of options: items that begin with an option's entry in backquotes.
{ grep -oE '^- `(-[A-Za-z], )?--[a-z][a-z-]*' "$work/section" || true; } | sed 's/^- `//' | sort \
  >"$work/readme.options"
same "the options of --help and README's list" "$work/help.options" "$work/readme.options"

# Every option the section names, wherever it stands. A short option stands alone ("-q", not the
# "-C" of "Ctrl-C"), and a long one after a space, a bracket, a quote or a bar.
{
  grep -oE '(^|[][ `(|"])--[a-z][a-z-]*' "$work/section" || true
  grep -oE '(^|[][ `(|"])-[A-Za-z]([][ `),.|:"]|$)' "$work/section" || true
} | sed -E 's/^[^-]*//; s/([A-Za-z])[^A-Za-z]*$/\1/' | sort -u >"$work/readme.named"
sort -u "$work/help.short" "$work/help.long" >"$work/help.all"
unknown=$(comm -23 "$work/readme.named" "$work/help.all" | tr '\n' ' ')
[[ -z $unknown ]] || fail "README's usage names options that --help does not list: $unknown"

# README.txt: orbinel-cli's usage, each line indented by two spaces.
sed -E 's/^(usage: | +)orbinel /\1orbinel-cli /; s/^/  /' "$work/help.usage" >"$work/cli.usage"
awk '/^  usage: orbinel-cli / { on = 1 } on && !/^   *(usage: )?orbinel-cli / { exit } on' \
  "$windows_readme" >"$work/windows.usage"
same "the usage of orbinel-cli --help and README.txt's" "$work/cli.usage" "$work/windows.usage"

# The links of README and docs/ to each other: each leads to a file there is and, where it names
# a heading, to a heading of that file (as GitHub makes an anchor of it: lower case, spaces as
# hyphens, other punctuation dropped).
anchors() {
  sed -n 's/^#\{1,6\} //p' "$1" | tr '[:upper:]' '[:lower:]' | sed 's/[^a-z0-9 _-]//g; s/ /-/g'
}
links=0
for page in "$readme" "$root"/docs/*.md; do
  while IFS= read -r link; do
    links=$((links + 1))
    file=${link%%#*} anchor=
    [[ $link == *#* ]] && anchor=${link#*#}
    target=$page
    [[ -n $file ]] && target=$(dirname "$page")/$file
    where="${page#"$root"/}: ($link)"
    if [[ ! -e $target ]]; then
      fail "$where leads to no file"
    elif [[ -n $anchor ]] && ! anchors "$target" | grep -qxF "$anchor"; then
      fail "$where names no heading of ${target#"$root"/}"
    fi
  done < <(grep -oE '\]\([^)]+\)' "$page" | sed 's/^](//; s/)$//' | grep -vE '^[a-z]+:' || true)
done

if ((failed == 0)); then
  echo "readme_test: ok: README's usage is that of --help, with its" \
    "$(wc -l <"$work/help.options") options; README.txt's is orbinel-cli's; $links links lead somewhere"
fi
exit "$failed"
