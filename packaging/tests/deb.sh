#!/bin/bash
# The Debian package: its metadata and contents, and an install and purge with dpkg into a
# throwaway root (maintainer scripts see DPKG_ROOT and leave the machine alone).
source "$(dirname "$0")/lib.sh"
for tool in cpack dpkg dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
[[ -f $ORV_BUILD_DIR/orvd && -f $ORV_BUILD_DIR/orvctl ]] || skip "orvd and orvctl are not built"

T=$(mktemp -d)
trap 'rm -rf -- "$T"' EXIT
if ! cpack -G DEB -B "$T/pkg" --config "$ORV_BUILD_DIR/CPackConfig.cmake" >"$T/cpack.log" 2>&1; then
  cat "$T/cpack.log" >&2
  exit 1
fi
deb=$(ls "$T"/pkg/*.deb)
check "one package was built" test "$(wc -w <<<"$deb")" == 1

check "package name" test "$(dpkg-deb -f "$deb" Package)" == orvane-vpn
depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//; s/ *(.*//')
for dep in nftables pkexec jq util-linux passwd qml6-module-qtquick-controls qml6-module-qtquick-templates \
           qt6-qpa-plugins qt6-translations-l10n libcurl4 libsodium23; do
  check "depends on $dep" grep -qx "$dep" <<<"$depends"
done
if [[ $ORV_HAVE_UI == 1 ]]; then
  check "depends on the Qt Quick runtime" grep -q '^libqt6quick6' <<<"$depends"
fi

contents=$(dpkg-deb -c "$deb" | awk '{print $1, $2, $6}')
for entry in "-rwxr-xr-x root/root ./usr/lib/orvane/orvd" \
             "-rwxr-xr-x root/root ./usr/bin/orvctl" \
             "-rwxr-xr-x root/root ./usr/lib/orvane/configure-service" \
             "-rwxr-xr-x root/root ./usr/lib/orvane/recover-network" \
             "-rw-r--r-- root/root ./usr/lib/systemd/system/orvane.service" \
             "-rw-r--r-- root/root ./usr/lib/systemd/system/orvane-block-at-boot.service" \
             "-rw-r--r-- root/root ./usr/share/applications/orvane_vpn.desktop" \
             "-rw-r--r-- root/root ./usr/share/polkit-1/actions/org.orvane.vpn.policy" \
             "-rw-r--r-- root/root ./usr/share/man/man1/orvctl.1.gz" \
             "-rw-r--r-- root/root ./usr/share/man/man8/orvd.8.gz" \
             "-rw-r--r-- root/root ./usr/share/bash-completion/completions/orvctl" \
             "-rw-r--r-- root/root ./usr/share/lintian/overrides/orvane-vpn"; do
  check "the package holds $entry" grep -qxF -- "$entry" <<<"$contents"
done
check "the package does not ship the core" bash -c "! grep -q 'sing-box' <<<'$contents'"
check "the package ships no configuration" bash -c "! grep -q '/etc/' <<<'$contents'"
check "the package ships no lab or test programs" bash -c "! grep -qE 'lab|test|fake' <<<'$contents'"

# Debian's checks of the manual pages, the completion and the program they document: no tag at any
# level, informational ones included, about them.
if command -v lintian >/dev/null; then
  lintian --fail-on none --display-info --pedantic --tag-display-limit 0 "$deb" >"$T/lintian.log" 2>&1
  rc=$?
  check "lintian ran (exit status $rc)" test "$rc" == 0
  ours=$(grep -E '^[EWIPX]: ' "$T/lintian.log" |
         grep -E 'manpage|manual-page|bash-completion|usr/share/(man|bash-completion|lintian)/|\[usr/bin/orvctl\]' |
         grep -vE 'hardening-|-elf-|binary-has-unneeded-section')
  check "lintian has nothing to say about the manual pages and the completion" test -z "$ours"
  [[ -z $ours ]] || echo "$ours" >&2
fi

mkdir -p "$T/ctl"
dpkg-deb -e "$deb" "$T/ctl"
for s in postinst prerm postrm; do
  check "maintainer script $s is executable" test -x "$T/ctl/$s"
done

# Install and purge in a throwaway root.
R=$T/root
mkdir -p "$R/var/lib/dpkg/info" "$R/var/lib/dpkg/updates" "$R/var/lib/dpkg/triggers" "$R/var/log"
: >"$R/var/lib/dpkg/status"
: >"$R/var/lib/dpkg/available"
dpkg_root() { dpkg --root="$R" --force-depends --force-script-chrootless --log="$R/var/log/dpkg.log" "$@"; }
check "dpkg installs the package" bash -c "$(declare -f dpkg_root); R='$R'; dpkg_root -i '$deb' >'$T/install.log' 2>&1"
check "dpkg reports it installed" test "$(dpkg --root="$R" -s orvane-vpn 2>/dev/null | grep '^Status:')" == "Status: install ok installed"
for f in usr/lib/orvane/orvd usr/lib/orvane/configure-service usr/lib/orvane/recover-network usr/bin/orvctl \
         usr/lib/systemd/system/orvane.service usr/share/applications/orvane_vpn.desktop; do
  check "installed: /$f" test -f "$R/$f"
done
check "dpkg purges the package" bash -c "$(declare -f dpkg_root); R='$R'; dpkg_root --purge orvane-vpn >'$T/purge.log' 2>&1"
check "nothing of the package is left" test -z "$(find "$R/usr" -type f 2>/dev/null)"
check "dpkg no longer knows the package" bash -c "! dpkg --root='$R' -s orvane-vpn 2>/dev/null | grep -q 'install ok installed'"
((failures == 0)) || cat "$T/install.log" "$T/purge.log" >&2
finish
