// Translation of an OpenVPN client text into the core's endpoint object,
// under a strict allow-list of directives.
#pragma once

#include <string_view>

#include "helper/base/error.h"
#include "helper/base/json.h"

namespace orv::vpn {

// The core's "openvpn-client" endpoint object for the text; ErrProfile() on
// anything outside the allow-list.
Result<Json> ParseOVPN(std::string_view text);

}  // namespace orv::vpn
