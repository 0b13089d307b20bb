// Production paths and addresses of the installation, in one place. Everything that uses a
// path takes it as a parameter, so tests run against temporary trees.
#pragma once

namespace orv::vpn {

// The service the daemon talks to and the version it reports (build-time constants).
inline constexpr char kAPIHost[] = ORV_API_HOST;
inline constexpr char kAPIOrigin[] = "https://" ORV_API_HOST "/api/app/v1";
inline constexpr char kAppVersion[] = ORV_APP_VERSION;

inline constexpr char kRunDir[] = "/run/orvane";
inline constexpr char kControlSocketPath[] = "/run/orvane/control.sock";
inline constexpr char kCoreConfigDir[] = "/run/orvane/core";
inline constexpr char kConfigDir[] = "/etc/orvane";
// The administrator-provisioned configuration.
inline constexpr char kConfigPath[] = "/etc/orvane/helper.json";
inline constexpr char kNftPath[] = "/usr/sbin/nft";

// Installed files that the installation check reports.
inline constexpr char kInstalledUI[] = "/usr/lib/orvane/ui/orvane_vpn";
inline constexpr char kInstalledHelper[] = "/usr/lib/orvane/orvd";
inline constexpr char kInstalledCore[] = "/usr/lib/orvane/sing-box";
inline constexpr char kInstalledServiceUnit[] = "/usr/lib/systemd/system/orvane.service";

}  // namespace orv::vpn
