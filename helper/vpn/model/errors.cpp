/*
 * Builds a new Error from a fixed code on each call.
 */
#include "helper/vpn/model/errors.h"

namespace orv::vpn {

Error ErrProfile() { return Error(kProfileRejected); }
Error ErrSignature() { return Error(kSignatureRejected); }

}  // namespace orv::vpn
