// The daemon's settings that the desktop user owns: one root-only file,
// changed only through the control socket's "settings" command.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "helper/base/error.h"
#include "helper/base/json.h"
#include "helper/vpn/model/selection.h"

namespace orv::vpn {

inline constexpr size_t kSettingsMaxBytes = 65536;

struct Settings {
  // Block from boot and connect without a client command (see always_on.h).
  bool AlwaysOn = false;
  // While protected, the uplink's local network stays reachable both ways.
  bool LocalNetwork = false;
  // The selection of the user's last connect; always-on connects with it.
  vpn::Selection LastSelection;
};

// One boolean setting that a client reads and changes: its JSON key, its
// field, and the value used while the file cannot be read (the one that keeps
// the machine blocked rather than open).
struct SettingKey {
  std::string_view Name;
  bool Settings::*Field;
  bool WhenUnreadable;
};

// Every key of the "settings" object, in the order replies write them. A new
// boolean setting is one line here, its field above, and its use.
inline constexpr SettingKey kSettingKeys[] = {
    {"always_on", &Settings::AlwaysOn, true},
    {"local_network", &Settings::LocalNetwork, false},
};

// The keys a request changes, each with its new value, in the request's order.
using SettingsChange = std::vector<std::pair<const SettingKey*, bool>>;

// Decodes the "settings" object of a request: only keys of kSettingKeys, each
// a boolean (null counts as absent). Anything else fails with `code`.
Result<SettingsChange> DecodeSettingsChange(const Json& value, const std::string& code);

// The "settings" object of a reply: every key of kSettingKeys, in order.
OrderedJson SettingsToJson(const Settings& s);

// The file's text: the keys of kSettingKeys and "last_selection".
std::string EncodeSettingsFile(const Settings& s);
// Reads the file's text. Members it does not know are ignored (a newer
// daemon's file still reads); a known member of the wrong type, an invalid
// selection or text that is not one JSON object fails with "settings_unreadable".
Result<Settings> DecodeSettingsFile(std::string_view text);

// The settings in use and whether they come from a file that could not be read.
struct SettingsView {
  Settings Values;
  bool Unreadable = false;
};

// The settings file: read once at construction, written whole on every change
// (temporary file in the same folder, fsync, rename, fsync of the folder), so
// a crash leaves either the old file or the new one. A missing file gives the
// defaults; one that exists but cannot be read or parsed is never taken as
// the defaults: the store is Unreadable and uses each key's WhenUnreadable
// value until a change is written successfully.
class SettingsStore {
 public:
  explicit SettingsStore(std::string path);
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  SettingsView Current() const;
  // Why the file could not be read, for the journal; empty when it could.
  std::string Problem() const;

  // Applies `change` to the settings in use and writes them; fails with
  // "settings_write_failed" and changes nothing when the file cannot be written.
  Result<SettingsView> Change(const SettingsChange& change);

  // Keeps the selection of a connect, writing the file when it differs from
  // the stored one. While the store is Unreadable it is kept in memory only:
  // writing would turn the values used for safety into the user's own and
  // hide the damage. Fails with "settings_write_failed" (the selection is
  // then still used by this run of the daemon).
  Status RememberSelection(const vpn::Selection& selection);

 private:
  Status write(const Settings& s) const;  // under mu_

  const std::string path_;
  // Guards values_, unreadable_ and problem_, and is held across a write so
  // that writes reach the file in the order they were made. A leaf.
  mutable std::mutex mu_;
  Settings values_;
  bool unreadable_ = false;
  std::string problem_;
};

}  // namespace orv::vpn
