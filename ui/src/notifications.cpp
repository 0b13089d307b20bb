/*
 * Sends one notification at a time to the desktop's service, and hands the text to the fallback
 * when the bus is disconnected or the call fails. With A under way, B and then C arriving leaves
 * only C parked; A's reply stores its id, then sent() releases C to replace A.
 */
#include "ui/src/notifications.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

#include <utility>

#include "ui/src/identity.h"

namespace orv::ui {

DBusNotifier::DBusNotifier(QDBusConnection bus, Fallback fallback, QObject* parent)
    : QObject(parent), _bus(std::move(bus)), _fallback(std::move(fallback)) {}

void DBusNotifier::notify(const QString& title, const QString& body) {
  if (_inFlight) {
    _waiting = std::pair{title, body};
    return;
  }
  send(title, body);
}

void DBusNotifier::sent() {
  _inFlight = false;
  if (auto next = std::exchange(_waiting, std::nullopt)) send(next->first, next->second);
}

void DBusNotifier::send(const QString& title, const QString& body) {
  // Captures copies, since it may run from the reply, after the caller's strings are gone.
  const auto fallBack = [this, title, body] {
    if (_fallback) _fallback(title, body);
  };
  if (!_bus.isConnected()) return fallBack();
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
  // The body is plain text: servers that read markup would otherwise read it in server names.
  QString plain = body.toHtmlEscaped();
  const QVariantMap hints{{QStringLiteral("desktop-entry"), QString::fromLatin1(kDesktopFileName)},
                          {QStringLiteral("urgency"), QVariant::fromValue<uchar>(1)}};
  // Notify's signature fixes this order and these types; an id of 0 asks for a new notification,
  // and -1 leaves the display time to the server.
  call << QStringLiteral("Orvane VPN") << _lastId << QStringLiteral("orvane_vpn") << title << plain << QStringList()
       << hints << -1;
  _inFlight = true;
  auto* watcher = new QDBusPendingCallWatcher(_bus.asyncCall(call, kCallTimeoutMs), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, fallBack] {
    watcher->deleteLater();
    const QDBusPendingReply<uint> reply = *watcher;
    if (reply.isError())
      fallBack();
    else
      _lastId = reply.value();
    // Comes after _lastId is stored, so that a parked notification carries the new id.
    sent();
  });
}

}  // namespace orv::ui
