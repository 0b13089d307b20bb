#!/bin/bash
# The bash completion of orvctl, as installed: registered for orvctl, completing its commands and
# the options of each, each option once, nothing where a value of the user's own belongs; and
# offering exactly the commands and options that the built orvctl accepts.
source "$(dirname "$0")/lib.sh"

T=$(mktemp -d)
trap 'rm -rf -- "$T"' EXIT
stage "$T" || { echo "install failed" >&2; exit 1; }
file=$T/usr/share/bash-completion/completions/orvctl
check "the completion is installed where bash-completion loads it by the command's name" test -f "$file"
check "the completion is valid bash" bash -n "$file"
check "the completion registers a function for orvctl" \
  test "$(bash --norc --noprofile -c 'source "$1"; complete -p orvctl' _ "$file")" == "complete -F _orvctl orvctl"

# completes WORD...: the candidates for the last word, sorted, on one line.
completes() {
  bash --norc --noprofile -c '
    source "$1"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
    fn=$(complete -p orvctl | sed "s/.*-F \([^ ]*\) .*/\1/")
    "$fn" orvctl "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}" | sort | xargs' _ "$file" "$@"
}
expect() {  # expect "CANDIDATES" WORD...
  local want=$1
  shift
  local got
  got=$(completes "$@")
  check "orvctl ${*:2} completes to [$want]" test "$got" == "$want"
  [[ $got == "$want" ]] || echo "  got [$got]" >&2
}
connect_options="--compatibility --country --metered --no-wait --protocol --server --timeout"
expect "--help connect disconnect doctor help servers settings status" orvctl ""
expect "servers settings status" orvctl s
expect "disconnect doctor" orvctl d
expect "$connect_options" orvctl connect ""
expect "$connect_options" orvctl connect --
expect "--compatibility --country" orvctl connect --metered --c
expect "--compatibility --metered --no-wait --protocol --server --timeout" orvctl connect --country DE ""
expect "" orvctl connect --country ""
expect "" orvctl connect --timeout ""
expect "--json" orvctl status ""
expect "--json" orvctl servers --
expect "" orvctl status --json ""
expect "" orvctl doctor ""
expect "" orvctl disconnect ""
expect "--json always-on local-network" orvctl settings ""
expect "off on" orvctl settings always-on ""
expect "off on" orvctl settings local-network ""
expect "" orvctl settings always-on on ""
expect "" orvctl settings local-network off ""
expect "always-on local-network" orvctl settings --json ""

# What the built orvctl accepts, from its own help.
if [[ -x $ORV_BUILD_DIR/orvctl ]]; then
  commands=$("$ORV_BUILD_DIR/orvctl" help | head -1 | sed 's/^Usage: orvctl //' | tr '|' '\n' | sort | xargs)
  check "completion offers every command of orvctl help" test "$(completes orvctl "" | sed 's/--help //')" == "$commands"
  options=$("$ORV_BUILD_DIR/orvctl" connect --help | grep -oE '^  --[a-z-]+' | sort | xargs)
  check "completion offers every option of orvctl connect --help" test "$options" == "$connect_options"
  options=$("$ORV_BUILD_DIR/orvctl" servers --help | grep -oE '^  --[a-z-]+' | sort | xargs)
  check "completion offers every option of orvctl servers --help" test "$options" == "$(completes orvctl servers "")"
fi
finish
