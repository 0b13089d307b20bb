// Client of the local VPN service: commands over the daemon's control socket, and the two
// administrator scripts run through pkexec.
#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>

#include "helper/vpn/model/paths.h"

namespace orv::ui {

// The one failure the app sees from the service: a lower-case snake-case code.
struct ServiceException {
  QString code;
};

// The user's choice sent with "connect"; written with its keys in this order.
struct Selection {
  QString mode = QStringLiteral("auto");
  QString country;
  QString protocol;
  QString server;
  bool metered = false;

  friend bool operator==(const Selection&, const Selection&) = default;
};

// One request line: compact JSON with "command" and, when given, "selection", ended by "\n".
QByteArray encodeRequest(const QString& command, const std::optional<Selection>& selection);

// The "settings" request line: with `change` not empty, the keys to change go in its "settings"
// object; without, the request only reads.
QByteArray encodeSettingsRequest(const QJsonObject& change);

using ServiceReply = std::expected<QJsonObject, ServiceException>;
using ServiceCallback = std::function<void(ServiceReply)>;

// Where the service lives. Production uses the defaults; tests point them at fakes.
struct ServicePaths {
  QString socket = QString::fromLatin1(orv::vpn::kControlSocketPath);
  QString pkexec = QString::fromLatin1(orv::vpn::kPkexecPath);
  QString recoverScript = QString::fromLatin1(orv::vpn::kRecoverNetworkScript);
  QString setupScript = QString::fromLatin1(orv::vpn::kConfigureServiceScript);
  // Wait for the reply line, counted from the moment the request is written.
  std::chrono::milliseconds replyTimeout{15000};
};

class LocalVpnService : public QObject {
  Q_OBJECT
 public:
  // Longest reply accepted, counted over every byte received.
  static constexpr qint64 kMaxReplyBytes = 1024 * 1024;
  // Exit status of pkexec when the user dismisses the authentication dialog.
  static constexpr int kCancelledStatus = 126;

  explicit LocalVpnService(ServicePaths paths = {}, QObject* parent = nullptr);

  // Runs one command: "status", "catalog", "connect" (with `selection`) and "disconnect" go to the
  // daemon; "recover" and "setup" run their script. `done` is always called later from the event
  // loop, never from inside this call, and only while `receiver` still exists.
  void request(const QString& command, const std::optional<Selection>& selection, QObject* receiver,
               ServiceCallback done);

  // Reads the daemon's settings, or changes the keys of `change` first; the reply holds the whole
  // "settings" object (and "error" "settings_unreadable" while the daemon's file is damaged).
  // Delivered as `request` delivers.
  void settings(const QJsonObject& change, QObject* receiver, ServiceCallback done);

 private:
  ServicePaths _paths;
};

}  // namespace orv::ui
