#!/bin/bash
# The two administrator scripts, run as pkexec would run them, in a private mount namespace and a
# throwaway network namespace over a staging install: /usr is an overlay whose upper layer is the
# staging tree, /etc a copy of the machine's, /run a fresh tmpfs; systemctl is a stand-in on PATH
# that runs the real orvd. Nothing of the machine's own /etc, /usr, /run or firewall is touched.
source "$(dirname "$0")/lib.sh"

[[ -x $ORV_BUILD_DIR/orvd && -x $ORV_BUILD_DIR/orvctl ]] || skip "orvd and orvctl are not built"
for tool in unshare nft jq setpriv useradd; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done

if [[ ${1:-} != inner ]]; then
  T=$(mktemp -d)
  trap 'rm -rf -- "$T"' EXIT
  mkdir -p "$T/stage" "$T/work" "$T/etc" "$T/bin" "$T/state"
  # orvane-vpn alone: the setup first meets a machine without the core.
  stage "$T/stage" vpn || { echo "install failed" >&2; exit 1; }
  cp -a /etc/. "$T/etc/"
  chmod 0755 "$T" "$T/stage" "$T/stage/usr" "$T/etc"
  # Both namespaces end with this process: no mount, firewall table or daemon outlives the test.
  T=$T unshare --mount --net --propagation private bash "$0" inner
  exit $?
fi

# ---- inside the namespaces ----
mount -t overlay overlay -o "lowerdir=/usr,upperdir=$T/stage/usr,workdir=$T/work" /usr || exit 1
mount --bind "$T/etc" /etc || exit 1
mount -t tmpfs -o mode=0755 tmpfs /run || exit 1
# /var/lib too: the core's copies and dpkg's diversions.
mkdir -p "$T/varlib-upper" "$T/varlib-work"
mount -t overlay overlay -o "lowerdir=/var/lib,upperdir=$T/varlib-upper,workdir=$T/varlib-work" /var/lib || exit 1
rm -rf /etc/orvane
getent passwd orvane-core >/dev/null && { echo "orvane-core already exists in the copy of /etc" >&2; exit 1; }

STATE=$T/state
# systemctl stand-in: the unit's RuntimeDirectory and ExecStart, start/stop/is-active only.
cat >"$T/bin/systemctl" <<'STANDIN'
#!/bin/bash
STATE=__STATE__
echo "$*" >>"$STATE/calls"
alive() { [[ -f $STATE/pid ]] && kill -0 "$(cat "$STATE/pid")" 2>/dev/null; }
stop() {
  alive || { rm -f "$STATE/pid"; return 0; }
  local pid; pid=$(cat "$STATE/pid")
  kill -TERM "$pid"
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$pid" 2>/dev/null && { kill -KILL "$pid"; sleep 0.2; }
  rm -f "$STATE/pid"
  rm -rf /run/orvane
}
# The unit's confinement that a plain process can carry: its capability bounding set,
# no_new_privs and umask. With $STATE/no-net-admin, CAP_NET_ADMIN is left out, as in a container
# that does not grant it.
unit=/usr/lib/systemd/system/orvane.service
caps=$(sed -n 's/^CapabilityBoundingSet=//p' "$unit" | tr 'A-Z' 'a-z' | sed 's/cap_/+/g; s/ /,/g')
[[ -e $STATE/no-net-admin ]] && caps=$(tr ',' '\n' <<<"$caps" | grep -vx '+net_admin' | paste -sd,)
start() {
  install -d -m 0711 -o 0 -g 0 /run/orvane /run/orvane/core
  # The drop-ins' ExecStartPre= lines, as systemd runs them before the daemon ("-": failure ignored).
  for dropin in /usr/lib/systemd/system/orvane.service.d/*.conf; do
    [[ -f $dropin ]] || continue
    sed -n 's/^ExecStartPre=[-+]*//p' "$dropin" | while read -r pre; do $pre >>"$STATE/orvd.log" 2>&1; done
  done
  [[ -n $caps ]] || { echo "no CapabilityBoundingSet in the unit" >&2; exit 1; }
  (umask 0077; exec setsid setpriv --no-new-privs --bounding-set="-all,$caps" --inh-caps=-all \
     /usr/lib/orvane/orvd serve </dev/null >>"$STATE/orvd.log" 2>&1) &
  echo $! >"$STATE/pid"
}
case $1 in
  daemon-reload|enable|reset-failed) exit 0 ;;
  restart) stop; start ;;
  try-restart) alive && { stop; start; }; exit 0 ;;
  stop) stop ;;
  is-active) [[ ${2:-} == --quiet ]] && shift; alive && exit 0 || exit 3 ;;
  *) echo "systemctl stand-in: unsupported: $*" >&2; exit 1 ;;
esac
STANDIN
# journalctl stand-in: the daemon's output as the unit's journal (-n lines of it).
cat >"$T/bin/journalctl" <<'STANDIN'
#!/bin/bash
n=10
while (($#)); do [[ $1 == -n ]] && n=$2; shift; done
tail -n "$n" __STATE__/orvd.log
STANDIN
# logger stand-in: the scripts' journal lines, one per entry, in $STATE/journal.
cat >"$T/bin/logger" <<'STANDIN'
#!/bin/bash
if [[ $1 == --journald ]]; then sed -n 's/^MESSAGE=//p'; else echo "${@: -1}"; fi >>__STATE__/journal
STANDIN
sed -i "s|__STATE__|$STATE|" "$T/bin/systemctl" "$T/bin/journalctl" "$T/bin/logger"
chmod 0755 "$T/bin/systemctl" "$T/bin/journalctl" "$T/bin/logger"
export PATH="$T/bin:$PATH"
: >"$STATE/calls"
trap 'systemctl stop orvane.service' EXIT

CONFIGURE=/usr/lib/orvane/configure-service
RECOVER=/usr/lib/orvane/recover-network
CORE=/usr/lib/orvane/sing-box
PROV=/etc/orvane/provisioning.json
USER_A=4242
USER_B=4343
KEY=$(head -c 32 /dev/urandom | base64 -w0)

provision() {  # provision JSON: writes the administrator's provisioning file, root 0600
  install -d -m 0755 -o 0 -g 0 /etc/orvane
  printf '%s\n' "$1" >"$PROV"
  chown 0:0 "$PROV" && chmod 0600 "$PROV"
}
GOOD_PROV='{"api_addresses": ["9.9.9.9", "2606:4700:4700::1111"], "signing_keys": {"k1": "'$KEY'"}}'

run_configure() {  # run_configure UID: as pkexec runs it; output in $out, status in $rc
  out=$(env -i PATH="$PATH" PKEXEC_UID="$1" "$CONFIGURE" 2>&1)
  rc=$?
}
as_user() { setpriv --reuid="$1" --regid="$1" --clear-groups -- "${@:2}"; }
calls_since() { tail -n +"$(( $1 + 1 ))" "$STATE/calls" 2>/dev/null; }
ncalls() { wc -l <"$STATE/calls" 2>/dev/null || echo 0; }
has_table() { nft list tables | grep -qx 'table inet orv_vpn'; }

# --- configure-service: refusals that change nothing ---
provision "$GOOD_PROV"
run_configure "$USER_A"
check "a missing core is refused" test "$rc" == 1
check "the refusal names the core" grep -q 'sing-box' <<<"$out"
check "a missing core leaves no configuration" test ! -e /etc/orvane/helper.json
check "a missing core creates no core user" bash -c '! getent passwd orvane-core'

cp /bin/true "$CORE" && chown 0:0 "$CORE" && chmod 0755 "$CORE"

out=$(env -i PATH="$PATH" "$CONFIGURE" 2>&1); rc=$?
check "without PKEXEC_UID the script refuses" test "$rc" == 1
run_configure 0
check "root as the desktop user is refused" test "$rc" == 1

# provisioning content | mode | what must appear in the message
bad_cases=(
  'not json|600|not valid'
  '{"api_addresses": ["9.9.9.9"], "signing_keys": {"k1": "'$KEY'"}, "core_uid": 0}|600|not valid'
  '{"api_addresses": "9.9.9.9", "signing_keys": {"k1": "'$KEY'"}}|600|not valid'
  '{"api_addresses": ["9.9.9.9"], "signing_keys": {"k1": 5}}|600|not valid'
  '[1, 2]|600|not valid'
  "$GOOD_PROV|622|not writable"
  '{"api_addresses": ["10.0.0.1"], "signing_keys": {"k1": "'$KEY'"}}|600|bootstrap_address_rejected'
  '{"api_addresses": ["9.9.9.9"], "signing_keys": {"k1": "c2hvcnQ="}}|600|signing_key_invalid'
  '{"api_addresses": [], "signing_keys": {"k1": "'$KEY'"}}|600|bootstrap_addresses_required'
)
for c in "${bad_cases[@]}"; do
  IFS='|' read -r content mode expect <<<"$c"
  provision "$content"
  chmod "$mode" "$PROV"
  before=$(ncalls)
  run_configure "$USER_A"
  check "bad provisioning [$content mode $mode] is refused" test "$rc" == 1
  check "bad provisioning [$content] says '$expect'" grep -q -- "$expect" <<<"$out"
  check "bad provisioning [$content] leaves no configuration" test ! -e /etc/orvane/helper.json
  check "bad provisioning [$content] does not touch the service" test "$(ncalls)" == "$before"
  check "bad provisioning [$content] leaves no temporary file" \
    test -z "$(find /etc/orvane -name '.helper*')"
done
rm -f "$PROV"
run_configure "$USER_A"
check "a missing provisioning file is refused" test "$rc" == 1
check "the refusal names the provisioning file" grep -q "$PROV" <<<"$out"

# --- first provisioning ---
provision "$GOOD_PROV"
before=$(ncalls)
run_configure "$USER_A"
check "first provisioning succeeds" test "$rc" == 0
[[ $rc == 0 ]] || { echo "$out" >&2; cat "$STATE/orvd.log" >&2; }
cfg=/etc/orvane/helper.json
check "helper.json is root-owned 0600" test "$(owner_of $cfg) $(mode_of $cfg)" == "0:0 600"
check "/etc/orvane is root-owned 0755" test "$(owner_of /etc/orvane) $(mode_of /etc/orvane)" == "0:0 755"
core_uid=$(id -u orvane-core 2>/dev/null)
check "the core user exists with equal user and group ids" test -n "$core_uid" -a "$core_uid" == "$(id -g orvane-core)"
check "the core user cannot log in" test "$(getent passwd orvane-core | cut -d: -f7)" == /usr/sbin/nologin
expected_cfg=$(jq -cn --argjson uid "$core_uid" --arg sha "$(sha256sum $CORE | cut -d' ' -f1)" \
  --arg origin "$ORV_API_ORIGIN" --arg key "$KEY" '
  {api_addresses: ["9.9.9.9", "2606:4700:4700::1111"], core_path: "/usr/lib/orvane/sing-box",
   core_sha256: $sha, core_uid: $uid, user_uid: 4242, api_origin: $origin, signing_keys: {k1: $key}}')
check "helper.json holds the documented fields in order" test "$(jq -c . $cfg)" == "$expected_cfg"
check "the service was enabled and restarted" \
  test "$(calls_since "$before" | grep -E '^(enable|restart)' | tr '\n' ' ')" == "enable orvane.service restart orvane.service "
check "the daemon answers the desktop user" test "$(as_user $USER_A /usr/bin/orvctl status)" == "state=Disconnected protected=false verified=false"
check "orvd check-config accepts the written file" bash -c '/usr/lib/orvane/orvd check-config >/dev/null' 

# --- orvctl doctor against the installed tree ---
doctor=$(as_user $USER_A /usr/bin/orvctl doctor); drc=$?
for label in Helper Core "Service unit" "Provisioned configuration"; do
  check "doctor reports $label present" grep -qx "$label: present" <<<"$doctor"
done
if [[ $ORV_HAVE_UI == 1 ]]; then
  check "doctor reports UI present" grep -qx "UI: present" <<<"$doctor"
  check "doctor exits 0 on a complete installation" test "$drc" == 0
else
  check "doctor reports the UI missing when it is not built" grep -qx "UI: missing or inaccessible" <<<"$doctor"
fi
check "doctor reaches the service" grep -qx "Service IPC: available; state=Disconnected protected=false verified=false" <<<"$doctor"

# --- repeated provisioning for the same user ---
first_cfg=$(cat $cfg)
first_pid=$(cat "$STATE/pid")
run_configure "$USER_A"
check "repeated provisioning for the same user succeeds" test "$rc" == 0
check "the core user keeps its id" test "$(id -u orvane-core)" == "$core_uid"
check "repeated provisioning writes the same configuration" test "$(cat $cfg)" == "$first_cfg"
check "the service was restarted" test "$(cat "$STATE/pid")" != "$first_pid"
check "the daemon still answers the desktop user" test "$(as_user $USER_A /usr/bin/orvctl status)" == "state=Disconnected protected=false verified=false"
check "the setup's result is in the journal" \
  test "$(tail -n 1 "$STATE/journal")" == "configure-service: set up for user id $USER_A; the service is running"

# --- a daemon that cannot read the firewall (no CAP_NET_ADMIN): the setup says why at once ---
touch "$STATE/no-net-admin"
run_configure "$USER_A"
rm -f "$STATE/no-net-admin"
check "a setup whose daemon cannot read the firewall fails" test "$rc" == 1
# Not "did not answer within 20 seconds": the setup stops waiting once the service has stopped.
check "it says that the service stopped" grep -qx "configure-service: the service stopped" <<<"$out"
check "it shows the daemon's code" grep -qx "orvd: firewall_inspection_failed" <<<"$out"
check "it says the firewall cannot be read, and nft's reason" \
  grep -q "^orvd: the firewall cannot be read (nft: .*Operation not permitted" <<<"$out"
[[ $rc == 1 ]] && grep -q "Operation not permitted" <<<"$out" || echo "$out" >&2
check "the failure is in the journal" \
  test "$(tail -n 1 "$STATE/journal")" == "configure-service: failed: the service stopped"
run_configure "$USER_A"
check "with the capability back, the setup succeeds again" test "$rc" == 0

# --- another user is refused ---
before=$(ncalls)
run_configure "$USER_B"
check "provisioning for another user is refused" test "$rc" == 1
check "the refusal names the owning user" grep -q "already set up for user id $USER_A" <<<"$out"
check "the configuration is unchanged" test "$(cat $cfg)" == "$first_cfg"
check "the service is not touched" test "$(ncalls)" == "$before"
check "the other user gets no answer" bash -c "! setpriv --reuid=$USER_B --regid=$USER_B --clear-groups /usr/bin/orvctl status 2>/dev/null"

# --- a core replaced after provisioning: repeated provisioning picks up its new hash ---
printf '#!/bin/sh\nexit 0\n' >"$CORE"; chmod 0755 "$CORE"
run_configure "$USER_A"
check "re-provisioning after a core update succeeds" test "$rc" == 0
check "the new core's hash is written" test "$(jq -r .core_sha256 $cfg)" == "$(sha256sum $CORE | cut -d' ' -f1)"
# A rejected re-provisioning keeps the working configuration.
good_cfg=$(cat $cfg)
provision '{"api_addresses": ["10.0.0.1"], "signing_keys": {"k1": "'$KEY'"}}'
run_configure "$USER_A"
check "a rejected re-provisioning fails" test "$rc" == 1
check "a rejected re-provisioning keeps the previous configuration" test "$(cat $cfg)" == "$good_cfg"
check "a rejected re-provisioning keeps its mode" test "$(owner_of $cfg) $(mode_of $cfg)" == "0:0 600"

# --- recover-network ---
run_recover() { out=$(env -i PATH="$PATH" "$RECOVER" 2>&1); rc=$?; }
check "the service is running before recovery" systemctl is-active --quiet orvane.service
run_recover
check "recovery without a table succeeds" test "$rc" == 0
[[ $rc == 0 ]] || echo "$out" >&2
check "recovery stopped the service" bash -c '! systemctl is-active --quiet orvane.service'
check "no table after recovery" bash -c "! nft list tables | grep -qx 'table inet orv_vpn'"

# A kill-switch table left by an earlier run: the daemon starts Blocked, recovery removes it.
nft -f - <<'NFT'
table inet orv_vpn {
  chain output { type filter hook output priority 0; policy drop; }
}
NFT
check "the table is in place" has_table
systemctl restart orvane.service
for _ in $(seq 50); do as_user $USER_A /usr/bin/orvctl status >/dev/null 2>&1 && break; sleep 0.2; done
check "the daemon reports Blocked over a left-over table" \
  test "$(as_user $USER_A /usr/bin/orvctl status)" == "state=Blocked protected=true verified=false"
run_recover
check "recovery with a table succeeds" test "$rc" == 0
[[ $rc == 0 ]] || echo "$out" >&2
check "recovery says that it removed the block" grep -qx "orvd: the VPN block was removed; traffic now goes directly." <<<"$out"
check "the recovery's result is in the journal" \
  test "$(tail -n 1 "$STATE/journal")" == "recover-network: VPN protection ended; direct network access is restored"
check "recovery removed the table" bash -c "! nft list tables | grep -qx 'table inet orv_vpn'"
check "recovery stopped the service" bash -c '! systemctl is-active --quiet orvane.service'

# Recovery when the service cannot be stopped fails without claiming success.
cp "$T/bin/systemctl" "$T/systemctl.real"
printf '#!/bin/bash\n[[ $1 == stop ]] && exit 1\n[[ $1 == is-active ]] && exit 0\nexit 0\n' >"$T/bin/systemctl"
nft add table inet orv_vpn
run_recover
check "recovery fails when the service keeps running" test "$rc" == 1
check "the table stays while the service cannot be stopped" has_table
cp "$T/systemctl.real" "$T/bin/systemctl"
nft delete table inet orv_vpn

# --- package upgrade: the maintainer script restarts a running service only without its kill switch ---
POSTINST=$ORV_SOURCE_DIR/packaging/debian/postinst
mkdir -p /run/systemd/system
run_postinst() { out=$(env -i PATH="$PATH" sh "$POSTINST" "$@" 2>&1); rc=$?; }
systemctl restart orvane.service
running_pid=$(cat "$STATE/pid")
nft add table inet orv_vpn
before=$(ncalls)
run_postinst configure 0.1.7
check "an upgrade while protected succeeds" test "$rc" == 0
check "an upgrade while protected leaves the running daemon alone" test "$(cat "$STATE/pid")" == "$running_pid"
check "an upgrade while protected does not ask for a restart" bash -c "! tail -n +$((before + 1)) '$STATE/calls' | grep -q restart"
check "an upgrade while protected says why" grep -q 'not restarted' <<<"$out"
check "the kill switch is still loaded" has_table
nft delete table inet orv_vpn
run_postinst configure 0.1.7
check "an upgrade without the kill switch succeeds" test "$rc" == 0
check "an upgrade without the kill switch restarts the running service" test "$(cat "$STATE/pid")" != "$running_pid"
running_pid=$(cat "$STATE/pid")
before=$(ncalls)
run_postinst configure
check "a first installation restarts nothing" test "$(cat "$STATE/pid")" == "$running_pid"
check "a first installation does not ask for a restart" bash -c "! tail -n +$((before + 1)) '$STATE/calls' | grep -q restart"
systemctl stop orvane.service
rm -rf /run/systemd

# --- the core package: the daemon's pin across upgrades ---
CORE_PIN=/usr/lib/orvane/core-pin
CORE_POSTINST=$ORV_SOURCE_DIR/packaging/core/postinst
STORE=/var/lib/orvane/core
install -m 0755 "$ORV_SOURCE_DIR/packaging/core/core-pin" "$CORE_PIN"
install -d -m 0755 /usr/lib/systemd/system/orvane.service.d
install -m 0644 "$ORV_SOURCE_DIR/packaging/core/orvane-core.conf" /usr/lib/systemd/system/orvane.service.d/
mkdir -p /run/systemd/system
# unpack_core NAME: a new core file renamed over the packaged one, as dpkg unpacks an upgrade.
unpack_core() {
  local tmp
  tmp=$(mktemp /usr/lib/orvane/.sing-box.XXXXXX)
  printf '#!/bin/sh\n# core %s\nexit 0\n' "$1" >"$tmp" && chmod 0755 "$tmp" && mv -f "$tmp" "$CORE"
}
sha() { sha256sum "$1" | cut -d' ' -f1; }
pin() { jq -r '.core_path + " " + .core_sha256' $cfg; }
store_entries() { ls "$STORE" 2>/dev/null | tr '\n' ' '; }
run_core_postinst() { out=$(env -i PATH="$PATH" sh "$CORE_POSTINST" "$@" 2>&1); rc=$?; }
status_ok() { test "$(as_user $USER_A /usr/bin/orvctl status 2>/dev/null)" == "state=Disconnected protected=false verified=false"; }
await_answer() { for _ in $(seq 50); do status_ok && return 0; sleep 0.2; done; return 1; }

provision "$GOOD_PROV"
unpack_core A; A=$(sha "$CORE")
run_configure "$USER_A"
check "the setup with the packaged core succeeds" test "$rc" == 0
check "the daemon's start moved the setup's pin to the core's own copy" test "$(pin)" == "$STORE/$A/sing-box $A"
check "the copy is the packaged core" cmp -s "$CORE" "$STORE/$A/sing-box"
check "the copy and its folders are root's and read-only to others" \
  test "$(stat -c '%u %a' /var/lib/orvane "$STORE" "$STORE/$A" "$STORE/$A/sing-box" | sort -u | tr '\n' ' ')" == "0 755 "
check "the re-pinned configuration keeps its mode" test "$(owner_of $cfg) $(mode_of $cfg)" == "0:0 600"
check "the re-pinned configuration changes only the core's path" \
  test "$(jq -c 'del(.core_path)' $cfg)" == "$(jq -c --arg a "$A" '{api_addresses, core_sha256: $a, core_uid, user_uid, api_origin, signing_keys}' $cfg)"
check "the daemon runs on the copy" await_answer

# An upgrade while the kill switch is loaded: the new core is pinned beside the old one, which the
# running daemon keeps until its next start.
running_pid=$(cat "$STATE/pid")
nft add table inet orv_vpn
unpack_core B; B=$(sha "$CORE")
before=$(ncalls)
run_core_postinst configure 0.1.8
check "an upgrade while protected succeeds" test "$rc" == 0
check "an upgrade while protected pins the new core's copy" test "$(pin)" == "$STORE/$B/sing-box $B"
check "an upgrade while protected keeps the running daemon's core" test "$(store_entries)" == "$(printf '%s\n' "$A" "$B" | sort | tr '\n' ' ')"
check "the running daemon's core is unchanged" test "$(sha "$STORE/$A/sing-box")" == "$A"
check "an upgrade while protected does not restart the daemon" test "$(cat "$STATE/pid")" == "$running_pid"
check "an upgrade while protected does not ask for a restart" bash -c "! tail -n +$((before + 1)) '$STATE/calls' | grep -q restart"
check "an upgrade while protected says so" grep -q 'keeps the previous core' <<<"$out"
check "orvd check-config accepts the new pin" bash -c '/usr/lib/orvane/orvd check-config >/dev/null'
nft delete table inet orv_vpn
systemctl restart orvane.service
check "the next start runs the new core and drops the old copy" test "$(store_entries)" == "$B "
check "the daemon answers after the switch" await_answer

# Without the kill switch the daemon is restarted onto the new core at once.
running_pid=$(cat "$STATE/pid")
unpack_core C; C=$(sha "$CORE")
run_core_postinst configure 0.1.8
check "an upgrade without the kill switch pins the new core" test "$(pin)" == "$STORE/$C/sing-box $C"
check "an upgrade without the kill switch restarts the daemon" test "$(cat "$STATE/pid")" != "$running_pid"
check "the restarted daemon dropped the old copy" test "$(store_entries)" == "$C "
check "the restarted daemon answers" await_answer

# The same core again (a reinstall): nothing changes, nothing restarts.
running_pid=$(cat "$STATE/pid")
before_cfg=$(cat $cfg)
run_core_postinst configure 0.1.8
check "a reinstall keeps the configuration" test "$(cat $cfg)" == "$before_cfg"
check "a reinstall does not restart the daemon" test "$(cat "$STATE/pid")" == "$running_pid"

# A pin the daemon refuses is not kept: the configuration stays byte for byte, the new copy goes.
jq '.api_origin = "https://elsewhere.example/api/app/v1"' $cfg >"$T/refused.json"
install -m 0600 "$T/refused.json" $cfg
refused_cfg=$(cat $cfg)
unpack_core D; D=$(sha "$CORE")
run_core_postinst configure 0.1.8
check "a refused pin does not fail the upgrade" test "$rc" == 0
check "a refused pin says why" grep -q 'refused the new pin (orvd: api_origin_rejected)' <<<"$out"
check "a refused pin leaves the configuration as it was" test "$(cat $cfg)" == "$refused_cfg"
check "a refused pin leaves the configuration's mode" test "$(owner_of $cfg) $(mode_of $cfg)" == "0:0 600"
check "a refused pin leaves no copy of the new core" test ! -e "$STORE/$D"
check "a refused pin leaves no temporary file" test -z "$(find /etc/orvane -name '.helper*')"
echo "$before_cfg" >"$T/good.json" && install -m 0600 "$T/good.json" $cfg

# The administrator's own build in place of the package's (dpkg-divert): its pin is left alone.
dpkg-divert --quiet --local --rename --divert "$CORE.packaged" --add "$CORE" 2>/dev/null
printf '#!/bin/sh\n# the administrator'"'"'s build\nexit 0\n' >"$CORE" && chmod 0755 "$CORE"
own=$(sha "$CORE")
run_configure "$USER_A"
# dpkg unpacks the diverted file under the name it was diverted to.
printf '#!/bin/sh\n# core E\nexit 0\n' >"$CORE.packaged" && chmod 0755 "$CORE.packaged"
run_core_postinst configure 0.1.8
check "the administrator's diverted build stays pinned across an upgrade" test "$(pin)" == "$STORE/$own/sing-box $own"
dpkg-divert --quiet --local --rename --remove "$CORE"

# Removal of the core package takes its copies.
systemctl stop orvane.service
env -i PATH="$PATH" sh "$ORV_SOURCE_DIR/packaging/core/postrm" remove >/dev/null 2>&1
check "removing the core package removes its copies" test ! -e /var/lib/orvane
rm -rf /run/systemd

run_recover_as_user() { out=$(setpriv --reuid=$USER_A --regid=$USER_A --clear-groups "$RECOVER" 2>&1); rc=$?; }
run_recover_as_user
check "recovery by a non-root user fails with 1" test "$rc" == 1
finish
