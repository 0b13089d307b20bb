// Error codes shared across the daemon's units.
#pragma once

#include "helper/base/error.h"

namespace orv::vpn {

// A profile, an OpenVPN text or a firewall address is refused.
inline constexpr char kProfileRejected[] = "profile_rejected";
// A plan's envelope, signature or own rules are refused.
inline constexpr char kSignatureRejected[] = "signature_rejected";
// A core instance could not be signalled to stop (the runtime raises it, the
// controller reports it).
inline constexpr char kCoreStopFailed[] = "core_stop_failed";

Error ErrProfile();
Error ErrSignature();

}  // namespace orv::vpn
