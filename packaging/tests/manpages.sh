#!/bin/bash
# The manual pages orvctl(1) and orvd(8): installed compressed where man looks for them, rendered
# by man and groff without a single warning, with a proper whatis line, and naming every command
# and option that orvctl's own help lists.
source "$(dirname "$0")/lib.sh"
for tool in groff man; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done

T=$(mktemp -d)
trap 'rm -rf -- "$T"' EXIT
stage "$T" || { echo "install failed" >&2; exit 1; }

declare -A whatis=(
  [orvctl]="orvctl - control the Orvane VPN service from a terminal"
  [orvd]="orvd - Orvane VPN helper daemon"
)
for page in usr/share/man/man1/orvctl.1.gz usr/share/man/man8/orvd.8.gz; do
  f=$T/$page
  name=$(basename "$page" | cut -d. -f1)
  check "$page is installed" test -f "$f"
  # gzip -9n: no file name and no time stamp in the header, maximum compression.
  check "$page is compressed reproducibly" test "$(od -An -tx1 -N9 "$f" | tr -d ' \n')" == 1f8b08000000000002

  warnings=$(zcat "$f" | groff -man -Tutf8 -ww -z 2>&1)
  check "groff -ww renders $page without a warning" test -z "$warnings"
  [[ -z $warnings ]] || echo "$warnings" >&2

  MANWIDTH=80 MANPAGER=cat man --warnings -l "$f" >"$T/$name.txt" 2>"$T/$name.err"
  check "man -l renders $page" test $? == 0 -a -s "$T/$name.txt"
  check "man -l reports nothing about $page" test ! -s "$T/$name.err"
  cat "$T/$name.err" >&2
  for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" FILES RECOVERY "SEE ALSO"; do
    check "$page has the section $section" grep -qx "$section" "$T/$name.txt"
  done
  if command -v lexgrog >/dev/null; then
    check "$page's whatis line" test "$(lexgrog "$f" | sed 's/^[^:]*: "//; s/"$//')" == "${whatis[$name]}"
  fi
done

# Every command and option of orvctl's help is described in orvctl(1); every error code that can
# reach a user has an entry in it.
if [[ -x $ORV_BUILD_DIR/orvctl ]]; then
  help=$("$ORV_BUILD_DIR/orvctl" help)
  commands=$(head -1 <<<"$help" | sed 's/^Usage: orvctl //' | tr '|' ' ')
  check "orvctl help names its commands" test -n "$commands"
  for c in $commands; do
    check "orvctl(1) describes the command $c" grep -qE "^ {7}$c( |,|$)" "$T/orvctl.txt"
  done
  for o in $(grep -oE '^  --[a-z-]+' <<<"$help" | sort -u); do
    check "orvctl(1) describes the option $o" grep -qE "^ +$o( |$)" "$T/orvctl.txt"
  done
fi
for code in network_recovery_required core_stop_failed api_unavailable catalog_unavailable api_rate_limited \
            app_api_disabled signing_not_configured control_infrastructure_missing platform_not_verified \
            snapshot_expired signature_rejected profile_rejected no_eligible_profiles candidates_cooldown \
            candidates_unverified google_unreachable protection_unavailable network_offline \
            probe_infrastructure_unavailable verification_unavailable invalid_selection \
            disconnect_before_changing_selection settings_unreadable settings_write_failed; do
  check "orvctl(1) explains $code" grep -qE "^ {7}.*\b$code\b" "$T/orvctl.txt"
done
for code in configuration_missing_or_untrusted configuration_unreadable configuration_invalid \
            dedicated_identities_required core_path_invalid core_hash_invalid api_origin_rejected \
            bootstrap_addresses_required bootstrap_address_rejected signing_keys_required signing_key_invalid \
            core_integrity_failed runtime_directory_unavailable api_configuration_invalid \
            firewall_inspection_failed ipc_unavailable administrator_required network_recovery_failed \
            firewall_apply_failed settings_unreadable; do
  check "orvd(8) explains $code" grep -qE "^ {7}.*\b$code\b" "$T/orvd.txt"
done
finish
