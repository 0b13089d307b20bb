// The control socket: one request line, one reply line, per connection.
#pragma once

#include <functional>
#include <string>

#include "helper/base/context.h"
#include "helper/base/error.h"
#include "helper/base/json.h"
#include "helper/vpn/daemon/settings.h"
#include "helper/vpn/model/selection.h"

namespace orv::vpn {

// What the socket asks of the daemon. The entry wires the controller and the
// API client into it.
class ControlTarget {
 public:
  virtual ~ControlTarget() = default;
  // The state record as compact JSON.
  virtual std::string StatusJSON() = 0;
  // Errors: "invalid_selection" or "disconnect_before_changing_selection".
  virtual Status Connect(const Selection& selection) = 0;
  // Blocks until the disconnect completes.
  virtual Status Disconnect() = 0;
  // The server catalog body as the service returned it; the error already
  // carries the code a client may see.
  virtual Result<std::string> Catalog(const Context& ctx) = 0;
  // Applies `change` (empty: only reads) and answers every setting. A target
  // without a settings store answers "unknown_command".
  virtual Result<SettingsView> ChangeSettings(const SettingsChange& change);
};

class Controller;

// The daemon's wiring: the controller answers status, connect and disconnect;
// `catalog` fetches the server catalog body (the API client).
class ControllerTarget : public ControlTarget {
 public:
  using CatalogFunc = std::function<Result<std::string>(const Context&)>;
  // With `settings`, each connect that the controller accepts is remembered
  // there, and "settings" reads and changes it.
  ControllerTarget(Controller& controller, CatalogFunc catalog, SettingsStore* settings = nullptr);
  std::string StatusJSON() override;
  Status Connect(const Selection& selection) override;
  Status Disconnect() override;
  // A failure is reported with its public code, or "catalog_unavailable".
  Result<std::string> Catalog(const Context& ctx) override;
  Result<SettingsView> ChangeSettings(const SettingsChange& change) override;
  // Called with the settings in use after each change that was written.
  void OnSettingsChanged(std::function<void(const Settings&)> changed) { changed_ = std::move(changed); }

 private:
  Controller& controller_;
  CatalogFunc catalog_;
  SettingsStore* settings_;
  std::function<void(const Settings&)> changed_;
};

struct Command {
  std::string Command;  // "status", "catalog", "connect", "disconnect", "settings"
  vpn::Selection Selection;
  // Only read by "settings": the keys to change; empty reads them.
  SettingsChange Settings;
};

// Strict decoding of one request line: exactly one object, no unknown keys at
// any depth, nothing but white space after it. Absent selection keys read as
// empty (so an absent selection is not a valid one); "settings" holds only
// known keys with boolean values.
Result<Command> DecodeCommand(std::string_view line);

// The longest reply a client reads (the app's limit), line end included.
inline constexpr size_t kMaxReplyBytes = 1024 * 1024;

// The reply line to "catalog" for the body the service returned: the body
// passed through with only the white space between its tokens removed. Empty
// (close without a reply) when the body is not one JSON value; a reply that
// would be longer than `max_reply` becomes "catalog_unavailable".
std::string CatalogReply(std::string_view body, size_t max_reply = kMaxReplyBytes);

// The reply line to "settings": every setting, and "error":"settings_unreadable"
// beside them while they are the values used for a file that cannot be read.
std::string SettingsReply(const SettingsView& view);

// The socket's production limits; the daemon serves with exactly these.
inline constexpr size_t kConnectionSlots = 8;
inline constexpr Duration kConnectionDeadline = 15s;  // read and write together, from the credential check
inline constexpr Duration kStaleSocketProbe = 200ms;
inline constexpr size_t kMaxRequestLine = 8192;  // with its newline
// How long the accept loop rests when the process or the system is out of
// descriptors or memory before it accepts again.
inline constexpr Duration kAcceptBackoff = 100ms;

// Tests shorten these; every default is the production value.
struct ServeLimits {
  size_t Slots = kConnectionSlots;
  Duration ConnectionDeadline = kConnectionDeadline;
  Duration StaleProbe = kStaleSocketProbe;
  size_t MaxLine = kMaxRequestLine;
};

// Creates the socket at `path` (its directory must pass CheckRootOwned),
// serves it until `ctx` ends, and removes the socket file on every return.
// Only peers running as `uid` are answered. When `ctx` ends, handlers still
// waiting for their request line end at once; one already dispatching
// finishes and writes its reply. Returns once every handler has finished.
// `listening`, when given, is called once the socket is ready for clients
// and before the first is accepted; it is not called when creating it fails.
Status Serve(const Context& ctx, const std::string& path, uid_t uid, ControlTarget& target,
             const ServeLimits& limits = {}, const std::function<void()>& listening = {});

}  // namespace orv::vpn
