// Classification of addresses written as text.
#pragma once

#include <string_view>

namespace orv::vpn {

// True only for a public unicast IPv4 or IPv6 address written as a bare address.
bool PublicIP(std::string_view text);

}  // namespace orv::vpn
