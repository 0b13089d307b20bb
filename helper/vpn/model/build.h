// Build-time constants: the one service the daemon talks to and the version
// it reports.
#pragma once

namespace orv::vpn {

inline constexpr char kAPIHost[] = ORV_API_HOST;
inline constexpr char kAPIOrigin[] = "https://" ORV_API_HOST "/api/app/v1";
inline constexpr char kAppVersion[] = ORV_APP_VERSION;

}  // namespace orv::vpn
