// The user's choice of how to connect, sent with "connect" and echoed in the state.
#pragma once

#include <string>

#include "helper/base/error.h"
#include "helper/base/json.h"

namespace orv::vpn {

struct Profile;

struct Selection {
  std::string Mode = "auto";  // "auto" or "compatibility"
  std::string Country;        // two bytes, or empty for any
  std::string Protocol;       // protocol name, or empty for any
  std::string Server;         // pinned server id, or empty for any
  bool Metered = false;       // probe traffic stays small

  // Mode is "auto" or "compatibility"; Country empty or exactly 2 bytes;
  // Protocol at most 23 bytes; Server at most 128 bytes.
  bool Valid() const {
    return (Mode == "auto" || Mode == "compatibility") && (Country.empty() || Country.size() == 2) &&
           Protocol.size() <= 23 && Server.size() <= 128;
  }

  // Wildcard match: each of Country, Protocol and Server is empty or equals the
  // profile's country, protocol and server id exactly (case-sensitive).
  bool Matches(const Profile& p) const;

  friend bool operator==(const Selection&, const Selection&) = default;
};

// The five keys in the order "mode", "country", "protocol", "server",
// "metered", empty values included.
OrderedJson SelectionToJson(const Selection& s);

// Decodes a selection object. Unknown keys and wrong types fail with `code`;
// absent or null keys leave empty texts and false (so an absent "mode" gives
// an empty Mode, which is not Valid()).
Result<Selection> DecodeSelection(const Json& value, const std::string& code);

}  // namespace orv::vpn
