// Desktop notifications against a stand-in for the freedesktop notification service on a private
// session bus (a real dbus-daemon), and the fallback where no such service answers.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <memory>

#include "ui/src/notifications.h"
#include "ui/tests/support/helpers.h"

namespace orv::ui {
namespace {

using testing::waitFor;

// What the service records of each call, and the ids it hands out.
class FakeNotifications : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
 public:
  struct Call {
    QString app;
    uint replaces;
    QString summary;
    QString body;
    QVariantMap hints;
  };
  QList<Call> calls;
  uint nextId = 41;

 public slots:
  uint Notify(const QString& app, uint replaces, const QString& /*icon*/, const QString& summary, const QString& body,
              const QStringList& /*actions*/, const QVariantMap& hints, int /*timeout*/) {
    calls << Call{app, replaces, summary, body, hints};
    return replaces ? replaces : nextId++;
  }
};

// A session bus of the test's own, ended with the test.
class NotificationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _bus.setProgram("dbus-daemon");
    _bus.setArguments({"--session", "--nofork", "--nopidfile", "--print-address=1"});
    _bus.start();
    ASSERT_TRUE(_bus.waitForStarted(5000)) << "dbus-daemon is needed (scripts/deps installs it)";
    ASSERT_TRUE(waitFor([&] { return _bus.canReadLine(); }, 5000));
    _address = QString::fromUtf8(_bus.readLine()).trimmed();
    ASSERT_FALSE(_address.isEmpty());
  }
  void TearDown() override {
    for (const QString& name : _connections) QDBusConnection::disconnectFromBus(name);
    _bus.terminate();
    _bus.waitForFinished(5000);
  }

  QDBusConnection connect(const QString& name) {
    _connections << name;
    return QDBusConnection::connectToBus(_address, name);
  }
  // The stand-in service, registered under the standard name and path.
  void serve() {
    QDBusConnection service = connect("service");
    ASSERT_TRUE(service.isConnected());
    ASSERT_TRUE(service.registerService("org.freedesktop.Notifications"));
    ASSERT_TRUE(service.registerObject("/org/freedesktop/Notifications", &_service, QDBusConnection::ExportAllSlots));
  }

  QProcess _bus;
  QString _address;
  QStringList _connections;
  FakeNotifications _service;
};

TEST_F(NotificationsTest, EachNotificationReplacesTheOneBefore) {
  serve();
  QStringList fallbacks;
  DBusNotifier notifier(connect("app"), [&](const QString& title, const QString&) { fallbacks << title; });
  notifier.notify("Connected", "de-fra-014 · Germany (DE)");
  ASSERT_TRUE(waitFor([&] { return _service.calls.size() == 1; }));
  notifier.notify("Connection lost", "<b>Reconnecting</b> & more");
  ASSERT_TRUE(waitFor([&] { return _service.calls.size() == 2; }));

  const auto& first = _service.calls[0];
  EXPECT_EQ(first.app, "Orvane VPN");
  EXPECT_EQ(first.replaces, 0u);
  EXPECT_EQ(first.summary, "Connected");
  EXPECT_EQ(first.body, "de-fra-014 · Germany (DE)");
  EXPECT_EQ(first.hints.value("desktop-entry").toString(), "orvane_vpn");
  // The second takes the first one's place, and its body is text, never markup.
  EXPECT_EQ(_service.calls[1].replaces, 41u);
  EXPECT_EQ(_service.calls[1].body, "&lt;b&gt;Reconnecting&lt;/b&gt; &amp; more");
  testing::settle();
  EXPECT_TRUE(fallbacks.isEmpty());

  // Of several made while a call is under way, only the newest follows.
  notifier.notify("a", "1");
  notifier.notify("b", "2");
  notifier.notify("c", "3");
  ASSERT_TRUE(waitFor([&] { return _service.calls.size() == 4; }));
  testing::settle();
  ASSERT_EQ(_service.calls.size(), 4);
  EXPECT_EQ(_service.calls[2].summary, "a");
  EXPECT_EQ(_service.calls[3].summary, "c");
  EXPECT_EQ(_service.calls[3].replaces, 41u);
}

TEST_F(NotificationsTest, WithoutTheServiceTheFallbackShowsIt) {
  // The bus is there, but nobody serves notifications on it.
  QStringList fallbacks;
  DBusNotifier notifier(connect("app"),
                        [&](const QString& title, const QString& body) { fallbacks << title + " | " + body; });
  notifier.notify("Service unavailable", "Cannot reach the VPN service.");
  ASSERT_TRUE(waitFor([&] { return !fallbacks.isEmpty(); }));
  EXPECT_EQ(fallbacks, QStringList({"Service unavailable | Cannot reach the VPN service."}));

  // No bus at all.
  QStringList offline;
  DBusNotifier nowhere(QDBusConnection::connectToBus("unix:path=/nonexistent/bus", "none"),
                       [&](const QString& title, const QString&) { offline << title; });
  _connections << "none";
  nowhere.notify("Connected", "x");
  ASSERT_TRUE(waitFor([&] { return !offline.isEmpty(); }));
  EXPECT_EQ(offline, QStringList({"Connected"}));
}

}  // namespace
}  // namespace orv::ui

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

#include "notifications_test.moc"
