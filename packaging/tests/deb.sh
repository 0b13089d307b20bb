#!/bin/bash
# The Debian package: its metadata and contents, and an install and purge with dpkg into a
# throwaway root (maintainer scripts see DPKG_ROOT and leave the machine alone).
source "$(dirname "$0")/lib.sh"
for tool in cpack dpkg dpkg-deb dpkg-shlibdeps go; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
[[ -f $ORV_BUILD_DIR/orvd && -f $ORV_BUILD_DIR/orvctl ]] || skip "orvd and orvctl are not built"

T=$(mktemp -d)
trap 'rm -rf -- "$T"' EXIT
if ! cpack -G DEB -B "$T/pkg" --config "$ORV_BUILD_DIR/CPackConfig.cmake" >"$T/cpack.log" 2>&1; then
  cat "$T/cpack.log" >&2
  exit 1
fi
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$ORV_BUILD_DIR/CPackConfig.cmake")
deb=$T/pkg/orvane-vpn_${version}_amd64.deb
core_deb=$T/pkg/orvane-core_${version}_amd64.deb
check "two packages were built" test "$(ls "$T"/pkg/*.deb)" == "$(printf '%s\n' "$core_deb" "$deb")"

check "package name" test "$(dpkg-deb -f "$deb" Package)" == orvane-vpn
depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//; s/ *(.*//')
for dep in nftables pkexec jq util-linux passwd qml6-module-qtquick-controls qml6-module-qtquick-templates \
           qt6-qpa-plugins qt6-translations-l10n libcurl4 libsodium23 orvane-core; do
  check "depends on $dep" grep -qx "$dep" <<<"$depends"
done
check "depends on orvane-core of its own version" \
  grep -qxF "orvane-core (= $version)" <(dpkg-deb -f "$deb" Depends | sed 's/, /\n/g')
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
check "orvane-vpn does not ship the core" bash -c "! grep -q 'sing-box' <<<'$contents'"

# orvane-core: the core exactly as scripts/core built it, its records, and nothing of orvane-vpn.
check "core package name" test "$(dpkg-deb -f "$core_deb" Package)" == orvane-core
check "orvane-core has no dependencies (a static program)" test -z "$(dpkg-deb -f "$core_deb" Depends)"
core_contents=$(dpkg-deb -c "$core_deb" | awk '$1 !~ /^d/ {print $1, $2, $6}')
check "orvane-core holds exactly its files" test "$core_contents" == "$(printf '%s\n' \
  "-rwxr-xr-x root/root ./usr/lib/orvane/core-pin" \
  "-rwxr-xr-x root/root ./usr/lib/orvane/sing-box" \
  "-rw-r--r-- root/root ./usr/lib/systemd/system/orvane.service.d/orvane-core.conf" \
  "-rw-r--r-- root/root ./usr/share/doc/orvane-core/copyright" \
  "-rw-r--r-- root/root ./usr/share/doc/orvane-core/go-version-m.txt")"
mkdir -p "$T/core"
dpkg-deb -x "$core_deb" "$T/core"
built=$(scripts_core_line=$("$ORV_SOURCE_DIR/scripts/core" | tail -n 1); echo "${scripts_core_line##* }")
check "the packaged core is byte for byte the one scripts/core built" \
  test "$(sha256sum <"$T/core/usr/lib/orvane/sing-box" | cut -d' ' -f1)" == "$built"
doc=$T/core/usr/share/doc/orvane-core
check "the build record is go version -m of the packaged core" \
  test "$(go version -m "$T/core/usr/lib/orvane/sing-box" | tail -n +2)" == "$(tail -n +2 "$doc/go-version-m.txt")"
check "the copyright file carries the core's licence" grep -q 'GNU General Public License' "$doc/copyright"
check "the copyright file carries the upstream notice" grep -q 'no derivative work may use the name' "$doc/copyright"
check "the copyright file names the source archive" grep -q "orvane-core-source_$version.tar" "$doc/copyright"
check "the copyright file carries the licences of the built-in modules" \
  test "$(grep -c '^Files: built-in module ' "$doc/copyright")" == "$(grep -c $'^\tdep\t' "$doc/go-version-m.txt")"
for d in "$deb" "$core_deb"; do
  check "$(basename "$d"): the description does not carry the core's name" \
    bash -c "! dpkg-deb -f '$d' Description | grep -qi sing-box"
done

# The corresponding source: complete (a dry run of the build resolves every module from it alone,
# into an empty module cache) and reproducible (the same archive again, byte for byte).
archive=$ORV_BUILD_DIR/orvane-core-source_$version.tar
check "the source archive is beside the packages' build" test -f "$archive"
if [[ -f $archive ]]; then
  mkdir -p "$T/src" "$T/modcache"
  tar -C "$T/src" -xf "$archive"
  src=$(echo "$T"/src/orvane-core-source-*)
  package=$(awk -F'\t' '$2 == "path" { print $3 }' "$src/go-version-m.txt")
  main_version=$(awk -F'\t' '$2 == "mod" { print $4 }' "$src/go-version-m.txt")
  tags=$(sed -n 's/^\tbuild\t-tags=//p' "$src/go-version-m.txt")
  dry_run() {
    GOPROXY="file://$src/proxy" GOSUMDB=off GOMODCACHE="$T/modcache" GOFLAGS=-modcacherw GOTOOLCHAIN=local \
      CGO_ENABLED=0 go install -n -trimpath -tags "$tags" "$package@$main_version" >/dev/null 2>"$T/dry.log"
  }
  check "the source archive alone builds the core (dry run, no other module source)" dry_run
  [[ -s $T/dry.log ]] && tail -n 5 "$T/dry.log" >&2
  chmod -R u+w "$T/modcache"
  "$ORV_SOURCE_DIR/packaging/core/dist" "$T/dist" "$T/again.tar" >/dev/null
  check "the source archive is reproducible" cmp -s "$archive" "$T/again.tar"
fi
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
dpkg-deb -e "$core_deb" "$T/core-ctl"
for s in postinst postrm; do
  check "orvane-core's maintainer script $s is executable" test -x "$T/core-ctl/$s"
done

# Install and purge in a throwaway root.
R=$T/root
mkdir -p "$R/var/lib/dpkg/info" "$R/var/lib/dpkg/updates" "$R/var/lib/dpkg/triggers" "$R/var/log"
: >"$R/var/lib/dpkg/status"
: >"$R/var/lib/dpkg/available"
dpkg_root() { dpkg --root="$R" --force-depends --force-script-chrootless --log="$R/var/log/dpkg.log" "$@"; }
check "dpkg installs the packages" bash -c "$(declare -f dpkg_root); R='$R'; dpkg_root -i '$core_deb' '$deb' >'$T/install.log' 2>&1"
check "dpkg reports it installed" test "$(dpkg --root="$R" -s orvane-vpn 2>/dev/null | grep '^Status:')" == "Status: install ok installed"
for f in usr/lib/orvane/orvd usr/lib/orvane/configure-service usr/lib/orvane/recover-network usr/bin/orvctl \
         usr/lib/systemd/system/orvane.service usr/share/applications/orvane_vpn.desktop; do
  check "installed: /$f" test -f "$R/$f"
done
check "installed: /usr/lib/orvane/sing-box" test -f "$R/usr/lib/orvane/sing-box"
check "dpkg purges the packages" bash -c "$(declare -f dpkg_root); R='$R'; dpkg_root --purge orvane-vpn orvane-core >'$T/purge.log' 2>&1"
check "nothing of the package is left" test -z "$(find "$R/usr" -type f 2>/dev/null)"
check "dpkg no longer knows the package" bash -c "! dpkg --root='$R' -s orvane-vpn 2>/dev/null | grep -q 'install ok installed'"
((failures == 0)) || cat "$T/install.log" "$T/purge.log" >&2
finish
