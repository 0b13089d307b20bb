// The four looks of the tray icon and which states show which.
#pragma once

#include <QString>

namespace orv::ui {

enum class TrayKind {
  Disconnected,  // ready to connect
  Working,       // on the way: preparing, connecting, verifying, reconnecting, disconnecting; also
                 // connected while the tunnel's checks are unavailable
  Connected,     // connected and verified
  Alert,         // blocked, offline, or the service cannot be reached
};

inline TrayKind trayKindOf(const QString& stateName, bool verified) {
  if (stateName == QLatin1String("Connected")) return verified ? TrayKind::Connected : TrayKind::Working;
  if (stateName == QLatin1String("Blocked") || stateName == QLatin1String("Offline") ||
      stateName == QLatin1String("ServiceUnavailable"))
    return TrayKind::Alert;
  for (const char* moving : {"Preparing", "Connecting", "Verifying", "Reconnecting", "Disconnecting"})
    if (stateName == QLatin1String(moving)) return TrayKind::Working;
  return TrayKind::Disconnected;
}

// The file name of a kind's image among the app's assets.
inline QString trayFileName(TrayKind kind) {
  switch (kind) {
    case TrayKind::Disconnected:
      return QStringLiteral("tray-disconnected.png");
    case TrayKind::Working:
      return QStringLiteral("tray-working.png");
    case TrayKind::Connected:
      return QStringLiteral("tray-connected.png");
    case TrayKind::Alert:
      break;
  }
  return QStringLiteral("tray-alert.png");
}

}  // namespace orv::ui
