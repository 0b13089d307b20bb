// The window rendered offscreen in the states a user meets. Every screen is saved as a PNG under
// the build tree (screenshots/) and checked for its texts, its controls' states and for texts that
// are cut off or stick out of the window.
#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "ui/src/app_state.h"
#include "ui/src/desktop.h"
#include "ui/src/window.h"
#include "ui/tests/support/fake_daemon.h"
#include "ui/tests/support/fakes.h"
#include "ui/tests/support/helpers.h"

namespace orv::ui {
namespace {

using testing::FakeDaemon;
using testing::waitFor;

QJsonObject parse(const char* json) { return QJsonDocument::fromJson(json).object(); }

const char* kConnectedVerified = R"({"state":"Connected","health":"Healthy","generation":3,"protected":true,
  "verified":true,"google_verified":true,"server_id":"de-fra-014","country":"DE","protocol":"vless",
  "camouflage":"reality","exit_ip":"203.0.113.47","since":"2024-05-01T10:00:00+02:00",
  "selection":{"mode":"auto","country":"","protocol":"","server":"","metered":false},
  "bytes_down":null,"bytes_up":null,"speed_mbps":null})";

const char* kConnectedPinned = R"({"state":"Connected","health":"Degraded","generation":5,"protected":true,
  "verified":false,"google_verified":false,"server_id":"nl-ams-002","protocol":"hysteria2",
  "selection":{"mode":"compatibility","country":"NL","protocol":"","server":"nl-ams-002","metered":false},
  "bytes_down":0,"bytes_up":null,"speed_mbps":null})";

const char* kBlocked = R"({"state":"Blocked","health":"Healthy","generation":0,"protected":true,"verified":false,
  "google_verified":false,"error":"network_recovery_required",
  "selection":{"mode":"auto","country":"","protocol":"","server":"","metered":false},
  "bytes_down":null,"bytes_up":null,"speed_mbps":null})";

class ScreensTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(_dir.isValid());
    _paths.socket = _dir.filePath("control.sock");
    _paths.pkexec = _dir.filePath("no-pkexec");
    _daemon = std::make_unique<FakeDaemon>(_paths.socket);
    ASSERT_TRUE(_daemon->start());
    _service = std::make_unique<LocalVpnService>(_paths);
  }

  void TearDown() override {
    _engine.reset();
    _state.reset();
  }

  // Builds the window at `size` with the daemon reporting `record` (or gone, when null).
  QQuickWindow* open(QSize size, const char* record, bool daemonUp = true) {
    if (record) _daemon->state = parse(record);
    if (!daemonUp) _daemon->stop();
    _state = std::make_unique<VpnAppState>(
        _service.get(), VpnAppState::Platform{&_tray, &_windows, &_prefs, [] {}, std::chrono::minutes(1)});
    EXPECT_TRUE(waitFor([&] { return !_state->polling(); }));
    _engine = std::make_unique<QQmlApplicationEngine>();
    QQuickWindow* window = loadMainWindow(*_engine, *_state);
    EXPECT_NE(window, nullptr);
    if (!window) return nullptr;
    window->resize(size);
    window->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
    _window = window;
    return window;
  }

  // Lets bindings and animations finish, then saves the screen.
  QImage shoot(const QString& name) {
    testing::settle(400);
    const QImage image = _window->grabWindow();
    EXPECT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), _window->size() * _window->devicePixelRatio());
    QDir().mkpath(ORV_UI_SCREENSHOT_DIR);
    EXPECT_TRUE(image.save(QDir(ORV_UI_SCREENSHOT_DIR).filePath(name + ".png")));
    return image;
  }

  // The first item of that name in the visual tree, or null.
  QQuickItem* find(const char* objectName) const {
    std::function<QQuickItem*(QQuickItem*)> search = [&](QQuickItem* node) -> QQuickItem* {
      if (node->objectName() == QLatin1String(objectName)) return node;
      for (QQuickItem* child : node->childItems())
        if (QQuickItem* found = search(child)) return found;
      return nullptr;
    };
    return search(_window->contentItem());
  }
  // As `find`, but the item must exist.
  QQuickItem* item(const char* objectName) const {
    QQuickItem* found = find(objectName);
    if (!found) ADD_FAILURE() << "no item " << objectName;
    return found ? found : _window->contentItem();
  }
  bool shown(const char* objectName) const {
    QQuickItem* found = find(objectName);
    return found && found->isVisible();
  }

  // The texts of every visible text item.
  QStringList visibleTexts() const {
    QStringList texts;
    forEachVisibleText([&](QQuickItem* text) { texts << text->property("text").toString(); });
    return texts;
  }

  void expectTexts(const QStringList& expected) const {
    const QStringList texts = visibleTexts();
    for (const QString& text : expected) EXPECT_TRUE(texts.contains(text)) << text.toStdString();
  }

  // No visible text is cut with an ellipsis, wider than its box, or outside the window's width.
  void expectNothingClipped() const {
    const qreal windowWidth = _window->width();
    forEachVisibleText([&](QQuickItem* text) {
      const QString content = text->property("text").toString();
      if (content.isEmpty()) return;
      EXPECT_FALSE(text->property("truncated").toBool()) << "cut: " << content.toStdString();
      const bool wraps = text->property("wrapMode").toInt() != 0;
      if (!wraps) {
        EXPECT_LE(text->property("contentWidth").toReal(), text->width() + 1) << "overflows: " << content.toStdString();
      }
      const QRectF box = text->mapRectToScene(QRectF(0, 0, text->width(), text->height()));
      EXPECT_GE(box.left(), -0.5) << "left of the window: " << content.toStdString();
      EXPECT_LE(box.right(), windowWidth + 0.5) << "right of the window: " << content.toStdString();
    });
  }

  template <class Visit>
  void forEachVisibleText(Visit visit) const {
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* node) {
      if (!node->isVisible() || node->opacity() == 0) return;
      if (node->inherits("QQuickText")) visit(node);
      for (QQuickItem* child : node->childItems()) walk(child);
    };
    // Popups (the dialog) live on the window's overlay, itself an item under the content item.
    walk(_window->contentItem());
  }

  QTemporaryDir _dir;
  ServicePaths _paths;
  std::unique_ptr<FakeDaemon> _daemon;
  std::unique_ptr<LocalVpnService> _service;
  testing::FakeTray _tray;
  testing::FakeWindow _windows;
  testing::FakePrefs _prefs;
  std::unique_ptr<VpnAppState> _state;
  std::unique_ptr<QQmlApplicationEngine> _engine;
  QQuickWindow* _window = nullptr;
};

TEST_F(ScreensTest, FirstRunInRussian) {
  open({920, 640}, nullptr);
  shoot("first_run_ru");
  expectTexts({"Перед первым подключением", "Понятно", "ВАШЕ СОЕДИНЕНИЕ", "Готов к подключению",
               "Защищённая сессия не начата", "Подключение", "Серверы", "Настройки", "Режим",
               "Авто — скорость и маскировка", "Получено", "Не измерено",
               "При подключении трафик идёт к выбранному VPN-серверу."});
  EXPECT_TRUE(shown("first-run-notice"));
  EXPECT_FALSE(item("connection-action")->isEnabled());
  EXPECT_EQ(item("connection-action")->property("text").toString(), "Подключить");
  EXPECT_FALSE(shown("finish-installation"));
  EXPECT_FALSE(shown("restore-internet"));
  expectNothingClipped();

  // Continue acknowledges the notice; Connect becomes available.
  QMetaObject::invokeMethod(item("continue"), "clicked");
  EXPECT_TRUE(waitFor([&] { return !shown("first-run-notice"); }));
  EXPECT_TRUE(item("connection-action")->isEnabled());
  EXPECT_EQ(_prefs.values.value("onboarded"), QVariant(true));
  shoot("first_run_acknowledged_ru");
}

TEST_F(ScreensTest, ConnectedAndVerifiedInEnglish) {
  _prefs.values = {{"english", true}, {"onboarded", true}};
  open({920, 640}, kConnectedVerified);
  shoot("connected_verified_en");
  expectTexts({"Connected", "Network protection active", "YOUR CONNECTION", "de-fra-014", "vless", "reality",
               "203.0.113.47", "Reachable through VPN", "—", "Not measured", "Connection", "Servers", "Settings"});
  EXPECT_TRUE(item("connection-action")->isEnabled());
  EXPECT_EQ(item("connection-action")->property("text").toString(), "Disconnect");
  EXPECT_FALSE(shown("first-run-notice"));
  EXPECT_FALSE(shown("error-notice"));
  EXPECT_FALSE(shown("auto-select"));
  expectNothingClipped();
}

TEST_F(ScreensTest, ServiceUnavailable) {
  for (const bool english : {false, true}) {
    _prefs.values = {{"english", english}, {"onboarded", true}};
    open({920, 640}, nullptr, /*daemonUp=*/false);
    shoot(english ? "service_unavailable_en" : "service_unavailable_ru");
    if (english)
      expectTexts({"Service unavailable", "Protection state unknown", "Finish installation", "Restore internet access"});
    else
      expectTexts({"Служба недоступна", "Состояние защиты неизвестно", "Завершить установку", "Восстановить интернет"});
    EXPECT_TRUE(shown("error-notice"));
    EXPECT_TRUE(shown("finish-installation"));
    EXPECT_TRUE(shown("restore-internet"));
    EXPECT_FALSE(item("connection-action")->isEnabled());
    expectNothingClipped();
    TearDown();
  }
}

TEST_F(ScreensTest, BlockedWaitingForRecovery) {
  for (const bool english : {true, false}) {
    _prefs.values = {{"english", english}};
    open({920, 640}, kBlocked);
    shoot(english ? "blocked_recovery_en" : "blocked_recovery_ru");
    if (english)
      expectTexts({"Connection paused", "Network protection active",
                   "Disconnection was not confirmed. Select Restore internet access.", "Restore internet access"});
    else
      expectTexts({"Подключение приостановлено", "Защита сети включена",
                   "Отключение не подтверждено. Нажмите «Восстановить интернет».", "Восстановить интернет"});
    // Disconnect works even before the first-run notice is acknowledged.
    EXPECT_TRUE(item("connection-action")->isEnabled());
    EXPECT_TRUE(shown("restore-internet"));
    EXPECT_FALSE(shown("finish-installation"));
    expectNothingClipped();
    TearDown();
  }
}

TEST_F(ScreensTest, RecoveryConfirmation) {
  open({920, 640}, kBlocked);
  QMetaObject::invokeMethod(item("restore-internet"), "clicked");
  ASSERT_TRUE(waitFor([&] { return _state->confirmingRecovery(); }));
  testing::settle(400);
  shoot("recovery_dialog_ru");
  expectTexts({"Восстановить интернет?", "Отмена", "Восстановить",
               "Служба VPN будет остановлена, а блокировка Orvane снята. Интернет пойдёт напрямую, без защиты VPN. "
               "Потребуется подтверждение администратора."});
  expectNothingClipped();
  QMetaObject::invokeMethod(item("recovery-cancel"), "clicked");
  EXPECT_TRUE(waitFor([&] { return !_state->confirmingRecovery(); }));
  EXPECT_FALSE(_state->busy());
}

TEST_F(ScreensTest, NarrowLayoutWithAPinnedServer) {
  for (const bool english : {false, true}) {
    _prefs.values = {{"english", english}, {"onboarded", true}};
    open({480, 640}, kConnectedPinned);
    shoot(english ? "narrow_pinned_en" : "narrow_pinned_ru");
    if (english)
      expectTexts({"Verification unavailable", "Disconnect and use automatic selection", "Compatibility", "nl-ams-002",
                   "0 B", "Not verified"});
    else
      expectTexts({"Проверка недоступна", "Отключить и вернуть автовыбор", "Совместимость", "nl-ams-002", "0 B",
                   "Не подтверждена"});
    EXPECT_TRUE(shown("auto-select"));
    EXPECT_FALSE(shown("footer"));  // compact
    expectNothingClipped();
    TearDown();
  }
}

TEST_F(ScreensTest, WideWindowWithExtendedRailInLightTheme) {
  _prefs.values = {{"english", true}, {"onboarded", true}, {"dark", false}};
  open({1120, 720}, kConnectedVerified);
  shoot("extended_light_en");
  expectTexts({"Connection", "Servers", "Settings", "Connected"});
  expectNothingClipped();
}

TEST_F(ScreensTest, ShortWindowIsCompact) {
  _prefs.values = {{"onboarded", true}};
  open({920, 500}, kConnectedVerified);
  shoot("compact_ru");
  EXPECT_FALSE(shown("footer"));
  expectNothingClipped();
}

TEST_F(ScreensTest, ThemeButtonAndNavigation) {
  _prefs.values = {{"english", true}, {"onboarded", true}};
  QQuickWindow* window = open({920, 640}, kConnectedVerified);
  ASSERT_NE(window, nullptr);
  const QColor before = window->color();
  QMetaObject::invokeMethod(item("theme-button"), "clicked");
  EXPECT_FALSE(_state->dark());
  EXPECT_TRUE(waitFor([&] { return window->color() == QColor("#F3F7F5"); }, 2000));
  EXPECT_NE(before, window->color());

  QMetaObject::invokeMethod(item("nav-1"), "clicked");
  EXPECT_EQ(_state->tab(), 1);
  EXPECT_TRUE(waitFor([&] { return visibleTexts().contains("Verified servers"); }));
  EXPECT_FALSE(shown("connection-action"));
  QMetaObject::invokeMethod(item("nav-0"), "clicked");
  EXPECT_TRUE(waitFor([&] { return shown("connection-action"); }));
}

TEST_F(ScreensTest, WindowManagerPresentsTheWindowAndKeepsItOpen) {
  _prefs.values = {{"onboarded", true}};
  open({300, 300}, nullptr);
  QuickWindowManager manager;
  manager.attach(_window);
  manager.present();
  EXPECT_EQ(_window->size(), QSize(920, 640));
  EXPECT_EQ(_window->minimumSize(), QSize(480, 460));
  EXPECT_EQ(_window->title(), "Orvane VPN");
  EXPECT_TRUE(_window->isVisible());

  int closeRequests = 0;
  QObject::connect(&manager, &WindowManager::closeRequested, [&] { ++closeRequests; });
  _window->close();
  EXPECT_EQ(closeRequests, 1);
  EXPECT_TRUE(_window->isVisible());

  manager.hide();
  EXPECT_FALSE(_window->isVisible());
  manager.show();
  EXPECT_TRUE(_window->isVisible());
}

}  // namespace
}  // namespace orv::ui

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  QGuiApplication application(argc, argv);
  QGuiApplication::setFont(QFont("sans"));
  orv::ui::useMaterialStyle();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
