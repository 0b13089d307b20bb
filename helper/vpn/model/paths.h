// Production paths of the installation, in one place; the desktop app reads
// them too. Everything that uses a path takes it as a parameter, so tests run
// against temporary trees.
#pragma once

namespace orv::vpn {

inline constexpr char kRunDir[] = "/run/orvane";
inline constexpr char kControlSocketPath[] = "/run/orvane/control.sock";
inline constexpr char kCoreConfigDir[] = "/run/orvane/core";
inline constexpr char kConfigDir[] = "/etc/orvane";
// The administrator-provisioned configuration.
inline constexpr char kConfigPath[] = "/etc/orvane/helper.json";
// The daemon's own state (the service's StateDirectory=): root only.
inline constexpr char kStateDir[] = "/var/lib/orvane";
// The settings the desktop user changes through the control socket.
inline constexpr char kSettingsPath[] = "/var/lib/orvane/settings.json";
inline constexpr char kNftPath[] = "/usr/sbin/nft";
inline constexpr char kIpTool[] = "/usr/sbin/ip";

// The administrator's scripts, which the app runs through pkexec.
inline constexpr char kRecoverNetworkScript[] = "/usr/lib/orvane/recover-network";
inline constexpr char kConfigureServiceScript[] = "/usr/lib/orvane/configure-service";
inline constexpr char kPkexecPath[] = "/usr/bin/pkexec";

// Installed files that the installation check reports.
inline constexpr char kInstalledUI[] = "/usr/lib/orvane/ui/orvane_vpn";
inline constexpr char kInstalledHelper[] = "/usr/lib/orvane/orvd";
inline constexpr char kInstalledCore[] = "/usr/lib/orvane/sing-box";
inline constexpr char kInstalledServiceUnit[] = "/usr/lib/systemd/system/orvane.service";

}  // namespace orv::vpn
