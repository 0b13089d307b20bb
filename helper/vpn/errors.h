// Error codes shared across the daemon's units.
#pragma once

#include "helper/base/error.h"

namespace orv::vpn {

// A profile, an OpenVPN text or a firewall address is refused.
inline constexpr char kProfileRejected[] = "profile_rejected";
// A plan's envelope, signature or own rules are refused.
inline constexpr char kSignatureRejected[] = "signature_rejected";

Error ErrProfile();
Error ErrSignature();

}  // namespace orv::vpn
