// Build-time constants: the one service the daemon talks to, and the versions
// it reports: its own and the core's.
#pragma once

namespace orv::vpn {

inline constexpr char kAPIHost[] = ORV_API_HOST;
inline constexpr char kAPIOrigin[] = "https://" ORV_API_HOST "/api/app/v1";
inline constexpr char kAppVersion[] = ORV_APP_VERSION;
// The version scripts/core builds and the documents are proven against; part
// of the daemon's banner and reported to the service.
inline constexpr char kCoreVersion[] = ORV_CORE_VERSION;

}  // namespace orv::vpn
