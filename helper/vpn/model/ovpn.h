// Translation of an OpenVPN client text into the core's endpoint object,
// under a strict allow-list of directives.
#pragma once

#include <string_view>

#include "helper/base/error.h"
#include "helper/base/json.h"

namespace orv::vpn {

// The core's "openvpn-client" endpoint object for the text; ErrProfile() on
// anything outside the allow-list. In the TLS mode the endpoint runs in, the
// core takes neither "cipher" nor "key_direction": a cipher directive becomes
// "data_ciphers_fallback" (one name) or "data_ciphers" (a list, unless a
// data-ciphers directive is given), and a key direction is written only as the
// tls-auth key's "direction".
Result<Json> ParseOVPN(std::string_view text);

}  // namespace orv::vpn
