/*
 * Maps error codes to translated sentences through a chain of comparisons that returns at the
 * first match. Codes with the same advice share a condition, and a code that matches nothing
 * reaches the last line. Nothing is cached: tr() picks the language at each call, so a sentence
 * already handed out stays in the old language until the caller asks again.
 */
#include "ui/src/messages.h"

namespace orv::ui {

QString Messages::message(const QString& code) {
  // Equality is exact and case-sensitive, so "setup" matches neither "setup_failed" nor
  // "setup_cancelled". No code appears in two branches, so the branches can be reordered without
  // changing a result.
  const auto is = [&code](const char* candidate) { return code == QLatin1String(candidate); };
  // tr() finds a translation by its English source text, so rewording a sentence here without
  // updating the translations leaves the English text showing in Russian.
  if (is("service_unavailable"))
    return tr(
        "Cannot reach the VPN service. On first launch, finish installation and authenticate as an "
        "administrator. If internet access stopped after connecting, choose Restore internet access.");
  if (is("setup_cancelled")) return tr("Setup was cancelled. You can try again when ready.");
  if (is("setup_failed"))
    return tr(
        "Setup could not complete. Restore internet access first if protection is active. If the app "
        "belongs to another user, contact your administrator.");
  if (is("app_api_disabled")) return tr("The app backend is not enabled yet. Orvane server setup is required.");
  // Either code gives the same sentence, so the two cannot be told apart from the text shown.
  if (is("control_infrastructure_missing") || is("signing_not_configured"))
    return tr("Backend setup is incomplete. Connection requires signature and connectivity verification.");
  if (is("snapshot_expired")) return tr("Server checks have expired. Waiting for an updated catalog.");
  if (is("signature_rejected") || is("profile_rejected"))
    return tr("Profile safety verification failed. Connection stopped.");
  if (is("api_rate_limited")) return tr("Too many requests. Wait before trying again.");
  if (is("platform_not_verified")) return tr("Connections are not yet available on this OS.");
  if (is("candidates_cooldown"))
    return tr("Recent candidates are temporarily unavailable. Continuing server selection.");
  if (is("no_eligible_profiles")) return tr("No verified profiles match your selection.");
  if (is("api_unavailable") || is("catalog_unavailable")) return tr("The catalog is unavailable. Try again later.");
  if (is("protection_unavailable")) return tr("Network protection could not be enabled. Connection stopped.");
  if (is("network_offline")) return tr("Offline. Waiting for your network.");
  if (is("probe_infrastructure_unavailable") || is("verification_unavailable"))
    return tr("Verification unavailable. Protection stays active.");
  if (is("network_recovery_required")) return tr("Disconnection was not confirmed. Select Restore internet access.");
  if (is("recovery_cancelled")) return tr("Recovery was cancelled.");
  if (is("recovery_failed")) return tr("Network recovery failed. The system service needs inspection.");
  if (is("candidates_unverified"))
    return tr("Servers did not pass internet and Google checks. Looking for another server.");
  if (is("core_stop_failed"))
    return tr(
        "A VPN connection could not be stopped. Select Disconnect; if internet access does not come back, "
        "select Restore internet access.");
  // The app's own: the outcome of a successful recovery, which leaves the service stopped.
  if (is("network_restored"))
    return tr("Internet access is restored. Finish installation starts the VPN service again.");
  if (is("google_unreachable"))
    return tr("Google is unreachable through this server. Checking connectivity and selecting another.");
  if (is("settings_unreadable"))
    return tr("The VPN service cannot read its settings: protection at startup stays on until a setting is changed.");
  if (is("settings_write_failed")) return tr("The VPN service could not save the setting.");
  // Has to stay last and unconditional: a branch added below it would not run, and a new code
  // without a branch shows this general sentence.
  return tr("The action could not be completed. Please retry.");
}

}  // namespace orv::ui
