// What the always-on setting changes: the kill switch loaded at boot before
// any network comes up, and the daemon's start, which connects by itself.
// With the setting off both leave everything as it was.
#pragma once

#include <functional>

#include "helper/base/context.h"
#include "helper/base/error.h"
#include "helper/base/time.h"
#include "helper/vpn/daemon/settings.h"
#include "helper/vpn/net/firewall.h"

namespace orv::vpn {

class Controller;

inline constexpr Duration kBlockAtBootLimit = 10s;

// The daemon's start, once its control socket serves: a kill-switch table
// found in place is reported as "Blocked" with "network_recovery_required";
// then, with always-on set, a connect with the selection of the user's last
// connect starts, so the state goes on to "Connected" without a client
// (through "Reconnecting" with `protected` true when the table was there,
// "Preparing" otherwise). The table stays loaded throughout: the run's first
// arming replaces it in one step. Fails only with the controller's own error.
Status ResumeAtStart(Controller& controller, bool table_present, const SettingsView& settings);

// `orvd block-at-boot`, run before the network comes up. With always-on set
// (or the settings unreadable, which counts as set) it loads the kill switch
// with no candidates, which lets out only loopback, DHCP, neighbour discovery
// and root's connections to the bootstrap addresses on 443; a table already
// loaded is left as it is. With always-on off it does nothing, and
// `kill_switch` (which reads the provisioned configuration) is not called.
// Errors: the configuration's codes, "firewall_inspection_failed",
// "firewall_apply_failed", and "settings_unreadable" after the table has
// been loaded for an unreadable file.
Status BlockAtBoot(const SettingsView& settings, const std::function<Result<NetworkPolicy>()>& kill_switch,
                   Duration limit = kBlockAtBootLimit);

}  // namespace orv::vpn
