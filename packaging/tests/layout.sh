#!/bin/bash
# An install into a temporary root: every installed path, its mode and owner, nothing else; the
# service unit passes systemd-analyze verify; the scripts are valid shell with the origin filled in.
source "$(dirname "$0")/lib.sh"

T=$(mktemp -d)
trap 'rm -rf -- "$T"' EXIT
stage "$T" || { echo "install failed" >&2; exit 1; }

# path mode (owner root:root for all)
expected=(
  "usr/lib/orvane/configure-service 755"
  "usr/lib/orvane/recover-network 755"
  "usr/lib/systemd/system/orvane.service 644"
  "usr/lib/systemd/system/orvane-block-at-boot.service 644"
  "usr/share/applications/orvane_vpn.desktop 644"
  "usr/share/polkit-1/actions/org.orvane.vpn.policy 644"
  "usr/share/doc/orvane-vpn/guide.md 644"
  "usr/share/doc/orvane-vpn/provisioning.example.json 644"
  "usr/share/man/man1/orvctl.1.gz 644"
  "usr/share/man/man8/orvd.8.gz 644"
  "usr/share/bash-completion/completions/orvctl 644"
  "usr/share/lintian/overrides/orvane-vpn 644"
  # orvane-core
  "usr/lib/orvane/sing-box 755"
  "usr/lib/orvane/core-pin 755"
  "usr/lib/systemd/system/orvane.service.d/orvane-core.conf 644"
  "usr/share/doc/orvane-core/copyright 644"
  "usr/share/doc/orvane-core/go-version-m.txt 644"
)
[[ -f $ORV_BUILD_DIR/orvd ]] && expected+=("usr/lib/orvane/orvd 755")
[[ -f $ORV_BUILD_DIR/orvctl ]] && expected+=("usr/bin/orvctl 755")
if [[ $ORV_HAVE_UI == 1 ]]; then
  expected+=("usr/lib/orvane/ui/orvane_vpn 755"
             "usr/lib/orvane/ui/assets/tray.png 644"
             "usr/lib/orvane/ui/assets/tray-disconnected.png 644"
             "usr/lib/orvane/ui/assets/tray-working.png 644"
             "usr/lib/orvane/ui/assets/tray-connected.png 644"
             "usr/lib/orvane/ui/assets/tray-alert.png 644"
             "usr/share/icons/hicolor/256x256/apps/orvane_vpn.png 644")
fi

for entry in "${expected[@]}"; do
  read -r path mode <<<"$entry"
  check "$path is a regular file" test -f "$T/$path"
  check "$path has mode $mode" test "$(mode_of "$T/$path" 2>/dev/null)" == "$mode"
  check "$path is owned by root" test "$(owner_of "$T/$path" 2>/dev/null)" == "0:0"
done

# Nothing but these files: no headers, test programs or lab tools.
want=$(printf '%s\n' "${expected[@]}" | cut -d' ' -f1 | sort)
got=$(cd "$T" && find . -type f -o -type l | sed 's|^\./||' | sort)
check "the install holds exactly the expected files" test "$want" == "$got"
[[ $want == "$got" ]] || diff <(echo "$want") <(echo "$got") >&2

# Every directory of the layout: root-owned, not writable by group or others.
while read -r d; do
  check "directory /$d is root-owned 755" test "$(owner_of "$T/$d") $(mode_of "$T/$d")" == "0:0 755"
done < <(cd "$T" && find usr -type d)

# The service unit.
unit=$T/usr/lib/systemd/system/orvane.service
check "the unit starts orvd serve" grep -qx 'ExecStart=/usr/lib/orvane/orvd serve' "$unit"
check "the unit provides /run/orvane and /run/orvane/core" grep -qx 'RuntimeDirectory=orvane orvane/core' "$unit"
check "the runtime directories are mode 0711" grep -qx 'RuntimeDirectoryMode=0711' "$unit"
check "the unit restarts on failure" grep -qx 'Restart=on-failure' "$unit"
check "the unit waits for the daemon's readiness, from the daemon only" \
  test "$(grep -E '^(Type|NotifyAccess)=' "$unit" | tr '\n' ' ')" == "Type=notify NotifyAccess=main "
# systemd reads the start limit only in [Unit]; in [Service] it would be ignored with a warning.
unit_section=$(sed -n '/^\[Unit\]/,/^\[/p' "$unit")
check "a daemon failing at every start stops after a few tries" \
  test "$(grep -E '^StartLimit(IntervalSec|Burst)=' <<<"$unit_section" | tr '\n' ' ')" == "StartLimitIntervalSec=60s StartLimitBurst=5 "
check "the unit provides /var/lib/orvane" grep -qx 'StateDirectory=orvane' "$unit"
early_unit=$T/usr/lib/systemd/system/orvane-block-at-boot.service
check "the early unit runs orvd block-at-boot" grep -qx 'ExecStart=/usr/lib/orvane/orvd block-at-boot' "$early_unit"
check "the early unit comes after nftables.service" grep -q '^After=.*nftables.service' "$early_unit"
check "the early unit comes before network-pre.target" grep -q '^Before=.*network-pre.target' "$early_unit"
if command -v systemd-analyze >/dev/null; then
  # verify checks that ExecStart's program exists: point a copy of the unit at the staged orvd
  # (or at a stand-in when orvd is not built), everything else unchanged.
  mkdir -p "$T/verify"
  prog=$T/usr/lib/orvane/orvd
  [[ -f $prog ]] || prog=/bin/true
  sed "s|^ExecStart=/usr/lib/orvane/orvd |ExecStart=$prog |" "$unit" >"$T/verify/orvane.service"
  check "the copy differs from the unit only in ExecStart" \
    test "$(diff "$unit" "$T/verify/orvane.service" | grep -c '^[<>]')" == 2
  out=$(systemd-analyze verify --man=no "$T/verify/orvane.service" 2>&1)
  rc=$?
  check "systemd-analyze verify accepts the unit" test "$rc" == 0 -a -z "$out"
  [[ $rc == 0 && -z $out ]] || echo "$out" >&2

  early=$T/usr/lib/systemd/system/orvane-block-at-boot.service
  sed "s|^ExecStart=/usr/lib/orvane/orvd |ExecStart=$prog |" "$early" >"$T/verify/orvane-block-at-boot.service"
  out=$(systemd-analyze verify --man=no "$T/verify/orvane-block-at-boot.service" 2>&1)
  rc=$?
  check "systemd-analyze verify accepts the early unit" test "$rc" == 0 -a -z "$out"
  [[ $rc == 0 && -z $out ]] || echo "$out" >&2

  # The unit's confinement: the exposure that systemd rates must not rise above what it is now.
  readonly MAX_EXPOSURE=2.7
  report=$(systemd-analyze security --offline=true --no-pager "$T/verify/orvane.service" 2>&1)
  exposure=$(sed -n 's/^→ Overall exposure level for orvane\.service: \([0-9.]*\) .*/\1/p' <<<"$report")
  check "systemd-analyze rates the unit's exposure" test -n "$exposure"
  check "the unit's exposure ($exposure) is at most $MAX_EXPOSURE" \
    awk -v e="${exposure:-99}" -v max="$MAX_EXPOSURE" 'BEGIN { exit !(e <= max) }'
  [[ -n $exposure ]] || echo "$report" >&2
fi
# What the daemon and the core need stays allowed (the confinement is inherited by nft and the core).
check "the core can open the TUN device" grep -qx 'DeviceAllow=/dev/net/tun rw' "$unit"
check "no private /dev, which would lack the TUN device" bash -c "! grep -q '^PrivateDevices=yes' '$unit'"
check "the core can set its interface's reverse-path filter" grep -qx 'ReadWritePaths=-/proc/sys/net/ipv4/conf' "$unit"
check "crash dumps, which would hold tokens and credentials, are off" grep -qx 'LimitCORE=0' "$unit"

for s in configure-service recover-network; do
  check "$s is valid bash" bash -n "$T/usr/lib/orvane/$s"
done
check "configure-service carries the build-time API origin" \
  grep -qxF "readonly API_ORIGIN='$ORV_API_ORIGIN'" "$T/usr/lib/orvane/configure-service"
check "the desktop entry starts the installed app" \
  grep -qx 'Exec=/usr/lib/orvane/ui/orvane_vpn' "$T/usr/share/applications/orvane_vpn.desktop"
if command -v desktop-file-validate >/dev/null; then
  check "desktop-file-validate accepts the desktop entry" \
    desktop-file-validate "$T/usr/share/applications/orvane_vpn.desktop"
fi

# The authentication policy: valid against polkit's DTD, one action per script, each naming the
# installed script's path, with its prompt in both languages.
policy=$T/usr/share/polkit-1/actions/org.orvane.vpn.policy
check "the policy is valid against polkit's DTD" \
  xmllint --noout --dtdvalid /usr/share/polkit-1/policyconfig-1.dtd "$policy"
for s in configure-service recover-network; do
  check "the policy's action for $s runs the installed script" test "$(xmllint --xpath \
    "string(//action[@id='org.orvane.vpn.$s']/annotate[@key='org.freedesktop.policykit.exec.path'])" "$policy")" \
    == "/usr/lib/orvane/$s"
  check "the policy's action for $s asks in Russian too" test "$(xmllint --xpath \
    "count(//action[@id='org.orvane.vpn.$s']/message[@xml:lang='ru'])" "$policy")" == 1
done
check "setup needs an administrator" test "$(xmllint --xpath \
  "string(//action[@id='org.orvane.vpn.configure-service']/defaults/allow_active)" "$policy")" == auth_admin_keep
check "recovery needs the user at the machine, anyone else an administrator" test "$(xmllint --xpath \
  "concat(//action[@id='org.orvane.vpn.recover-network']/defaults/allow_active, ' ', //action[@id='org.orvane.vpn.recover-network']/defaults/allow_inactive, ' ', //action[@id='org.orvane.vpn.recover-network']/defaults/allow_any)" \
  "$policy")" == "auth_self auth_admin auth_admin"
finish
