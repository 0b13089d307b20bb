#include "helper/vpn/daemon/always_on.h"

#include "helper/vpn/control/controller.h"
#include "helper/vpn/model/errors.h"

namespace orv::vpn {

Status ResumeAtStart(Controller& controller, bool table_present, const SettingsView& settings) {
  if (table_present) controller.RestoreProtection();
  if (!settings.Values.AlwaysOn) return Ok();
  // A stored selection is checked when it is read; the default is the
  // app's own first choice.
  Selection selection = settings.Values.LastSelection;
  if (!selection.Valid()) selection = Selection{};
  return controller.Connect(selection);
}

Status BlockAtBoot(const SettingsView& settings, const std::function<Result<NetworkPolicy>()>& kill_switch,
                   Duration limit) {
  if (!settings.Values.AlwaysOn) return Ok();
  auto policy = kill_switch();
  if (!policy) return Fail(policy.error());
  const Context ctx = Context::Background().WithTimeout(limit);
  auto present = policy->ProtectionStatus(ctx);
  if (!present) return Fail(present.error());
  // A table in place (a daemon that is already running, or the one it left)
  // blocks at least as much and may hold the candidates of a session.
  if (!*present) {
    if (auto applied = policy->Apply(ctx, {}); !applied) return Fail(applied.error());
  }
  if (settings.Unreadable) return Fail(kSettingsUnreadable);
  return Ok();
}

}  // namespace orv::vpn
