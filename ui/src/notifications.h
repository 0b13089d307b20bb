// Desktop notifications through the freedesktop notification service on the session bus, with a
// fallback (the tray's balloon) where no such service answers.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>
#include <utility>

#include "ui/src/platform.h"

namespace orv::ui {

class DBusNotifier : public QObject, public Notifier {
  Q_OBJECT
 public:
  using Fallback = std::function<void(const QString& title, const QString& body)>;
  // How long a call to the service may take before the fallback shows the notification instead.
  static constexpr int kCallTimeoutMs = 3000;

  DBusNotifier(QDBusConnection bus, Fallback fallback, QObject* parent = nullptr);

  // Asynchronous: the event loop never waits for the bus. While a call is under way the next
  // notification waits for its id (so that it replaces it); of several waiting, the newest goes.
  void notify(const QString& title, const QString& body) override;

 private:
  void send(const QString& title, const QString& body);
  void sent();

  QDBusConnection _bus;
  Fallback _fallback;
  // The service's id of the last notification, replaced by the next one.
  uint _lastId = 0;
  bool _inFlight = false;
  std::optional<std::pair<QString, QString>> _waiting;
};

}  // namespace orv::ui
