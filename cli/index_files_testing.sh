# shellcheck shell=bash
# Helpers of the shell tests that run orbinel-cli.exe on index files they write themselves
# (cli/orbinel-cli-links_test.sh, cli/orbinel-cli-fat_test.sh); sourced, after the test has
# defined fail MESSAGE.

# expect WHAT ACTUAL WANTED
expect() {
  [[ $2 == "$3" ]] || fail "$1: got '$2', wanted '$3'"
  echo "ok: $1"
}

# The bytes of a little-endian 32-bit number, as printf escapes.
le32() {
  printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $((($1 >> 8) & 255)) \
    $((($1 >> 16) & 255)) $((($1 >> 24) & 255))
}

# index COUNT then GROUP ITEM OFFSET LENGTH for each record, then the data: an index file.
index() {
  local format
  format=$(le32 "$1")
  shift
  while (($# > 1)); do
    format+=$(le32 "$1")$(le32 "$2")$(le32 "$3")$(le32 "$4")$(le32 0)
    shift 4
  done
  printf "$format%s" "$1"
}
