# Shared helpers of the installation tests. Needs ORV_BUILD_DIR; the tests run as root.
set -uo pipefail

failures=0
check() {  # check DESCRIPTION COMMAND...: records a failure when the command fails
  local what=$1
  shift
  if "$@"; then
    echo "ok: $what"
  else
    echo "FAIL: $what" >&2
    failures=$((failures + 1))
  fi
}
finish() {
  if ((failures > 0)); then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  exit 0
}
skip() {
  echo "SKIP: $*"
  exit 77
}

[[ $(id -u) == 0 ]] || skip "these tests run as root"
[[ -n ${ORV_BUILD_DIR:-} ]] || { echo "ORV_BUILD_DIR is not set" >&2; exit 1; }

# stage DIR [COMPONENT]: installs the build (or one component: vpn, core) into DIR as the
# packages would (prefix /usr).
stage() {
  DESTDIR=$1 cmake --install "$ORV_BUILD_DIR" --prefix /usr ${2:+--component "$2"} >/dev/null
}

# mode_of PATH: octal permission bits; owner_of PATH: uid:gid.
mode_of() { stat -c %a -- "$1"; }
owner_of() { stat -c %u:%g -- "$1"; }
