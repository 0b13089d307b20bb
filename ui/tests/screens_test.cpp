// The window rendered offscreen in the states a user meets. Every screen is saved as a PNG under
// the build tree (screenshots/) and checked for its texts, its controls' states and for texts that
// are cut off or stick out of the window.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFont>
#include <QJsonArray>
#include <QJsonDocument>
#include <QQmlProperty>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <QPainter>

#include <algorithm>
#include <cmath>

#include "ui/src/app_state.h"
#include "ui/src/desktop.h"
#include "ui/src/icons.h"
#include "ui/src/window.h"
#include "ui/tests/support/fake_daemon.h"
#include "ui/tests/support/fakes.h"
#include "ui/tests/support/helpers.h"

namespace orv::ui {
namespace {

using testing::FakeDaemon;
using testing::waitFor;

// Text that does not parse gives an empty object and no error, so a typo in a record below shows
// up as missing texts on the screen, not as a parse failure.
QJsonObject parse(const char* json) { return QJsonDocument::fromJson(json).object(); }

// The three traffic figures are null, which the page has to show as not measured rather than as
// zero. The selection pins no server although `server_id` names the one in use, so there is no
// automatic selection to go back to.
const char* kConnectedVerified = R"({"state":"Connected","health":"Healthy","generation":3,"protected":true,
  "verified":true,"google_verified":true,"server_id":"de-fra-014","country":"DE","protocol":"vless",
  "camouflage":"reality","exit_ip":"203.0.113.47","since":"2024-05-01T10:00:00+02:00",
  "selection":{"mode":"auto","country":"","protocol":"","server":"","metered":false},
  "bytes_down":null,"bytes_up":null,"speed_mbps":null})";

// The opposite of the record above: connected but not verified, with a server pinned in the
// selection. `bytes_down` is 0 and `bytes_up` is null, so a counted zero ("0 B") and an absent
// figure stand side by side on one screen.
const char* kConnectedPinned = R"({"state":"Connected","health":"Degraded","generation":5,"protected":true,
  "verified":false,"google_verified":false,"server_id":"nl-ams-002","protocol":"hysteria2",
  "selection":{"mode":"compatibility","country":"NL","protocol":"","server":"nl-ams-002","metered":false},
  "bytes_down":0,"bytes_up":null,"speed_mbps":null})";

// Protected but with no connection, and with an error that asks for recovery. This is the record
// to use where "restore-internet" must be on the page while the daemon is still answering.
const char* kBlocked = R"({"state":"Blocked","health":"Healthy","generation":0,"protected":true,"verified":false,
  "google_verified":false,"error":"network_recovery_required",
  "selection":{"mode":"auto","country":"","protocol":"","server":"","metered":false},
  "bytes_down":null,"bytes_up":null,"speed_mbps":null})";

// Connected for 1:02:03 with traffic counted.
const char* kConnectedWithTraffic = R"({"state":"Connected","health":"Healthy","generation":7,"protected":true,
  "verified":true,"google_verified":true,"server_id":"de-fra-016","country":"DE","protocol":"vless",
  "camouflage":"reality","exit_ip":"203.0.113.47","since":"2024-05-01T09:10:31+02:00",
  "selection":{"mode":"auto","country":"","protocol":"vless","server":"de-fra-016","metered":false},
  "bytes_down":1536000000,"bytes_up":48230000,"speed_mbps":23.46})";

// Mode, country and server in the selection all differ from the defaults, so the settings page can
// show them only by taking them from the daemon's record.
const char* kConnectedInGermany = R"({"state":"Connected","health":"Healthy","generation":4,"protected":true,
  "verified":true,"google_verified":true,"server_id":"de-fra-014","country":"DE","protocol":"vless",
  "camouflage":"reality","exit_ip":"203.0.113.47",
  "selection":{"mode":"compatibility","country":"DE","protocol":"","server":"de-fra-014","metered":false},
  "bytes_down":null,"bytes_up":null,"speed_mbps":null})";

// About thirty records as the service sends them; the last lacks its country and server id.
QJsonObject sampleCatalog() {
  // The first thirteen records or so are not enough to see a repeat: the list wraps after fifteen
  // places, so fourteen of them come twice in the 29 records and "it-mil" once.
  const char* places[][2] = {{"de-fra", "DE"}, {"nl-ams", "NL"}, {"fi-hel", "FI"}, {"se-sto", "SE"},
                             {"pl-waw", "PL"}, {"at-vie", "AT"}, {"ch-zrh", "CH"}, {"fr-par", "FR"},
                             {"gb-lon", "GB"}, {"us-nyc", "US"}, {"jp-tyo", "JP"}, {"sg-sin", "SG"},
                             {"ca-tor", "CA"}, {"es-mad", "ES"}, {"it-mil", "IT"}};
  // Five protocols divide the fifteen places evenly, so a place keeps its protocol when the list
  // wraps: records 0 and 15 are both "de-fra" with vless. The tests that count two German cards
  // rest on this.
  const char* protocols[] = {"vless", "hysteria2", "trojan", "shadowsocks", "vmess"};
  QJsonArray records;
  for (int i = 0; i < 29; ++i) {
    const auto& [city, country] = places[i % 15];
    // The number is the record's place in the whole list, counted from one and padded to three
    // digits, not a count within the city. Record 0 is "de-fra-001" and record 15 is "de-fra-016".
    QJsonObject record{{"server_id", QString("%1-%2").arg(city).arg(i + 1, 3, 10, QChar('0'))},
                       {"country", country},
                       {"protocol", protocols[i % 5]}};
    // One record in seven, starting with i = 3 ("se-sto-004"), carries null for a site not
    // measured. The others get a figure from 90.5 up to 889.5; i = 0 gives exactly 90.5, which the
    // servers page test looks for in both languages' number formats.
    record.insert("site_throughput_mbps", i % 7 == 3 ? QJsonValue() : QJsonValue(90 + (i * 37) % 800 + 0.5));
    records.append(record);
  }
  // The thirtieth record has a figure but neither id nor country. It sits last so that tests can
  // reach its card at index 29.
  records.append(QJsonObject{{"protocol", "vless"}, {"site_throughput_mbps", 120}});
  return {{"records", records}};
}

// Runs the real app state, service client and QML window against a fake daemon on a socket in a
// temporary directory; tray, window manager, preferences and notifier are fakes. A test first sets
// `_prefs` and the daemon's replies, then calls `open`, and only then uses the helpers, since they
// all work on `_window`. Tests that go through several variants end each pass with `TearDown` and
// open a new window in the next.
class ScreensTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(_dir.isValid());
    // The paths have to be filled in before the service is made from them. A test that changes a
    // path later makes a new service too.
    _paths.socket = _dir.filePath("control.sock");
    // Nothing creates this file, so by default no test can start the system's own pkexec and ask
    // for a password.
    _paths.pkexec = _dir.filePath("no-pkexec");
    _daemon = std::make_unique<FakeDaemon>(_paths.socket);
    ASSERT_TRUE(_daemon->start());
    _service = std::make_unique<LocalVpnService>(_paths);
  }

  // The window's QML is bound to the state, so the engine goes first; the other way round its
  // bindings would outlive the object they read. Loops call this at the end of a pass and gtest
  // calls it once more after the test, when both pointers are already empty and nothing happens.
  // Daemon, service and fakes stay, so what a pass set on them carries over to the next.
  void TearDown() override {
    _engine.reset();
    _state.reset();
  }

  // Builds the window at `size` with the daemon reporting `record` (or gone, when null).
  QQuickWindow* open(QSize size, const char* record, bool daemonUp = true) {
    // A null record leaves the daemon's present state as it is, either its initial one or that of
    // the pass before. Whether the daemon answers at all is decided by `daemonUp` alone.
    if (record) _daemon->state = parse(record);
    if (!daemonUp) _daemon->stop();
    // An earlier pass may have stopped the daemon, either through `daemonUp` or as part of its
    // steps, so it is started again here when needed.
    if (daemonUp && !_daemon->listening()) {
      EXPECT_TRUE(_daemon->start());
    }
    // The state is given the fakes by pointer, and the clock as a function that reads `_now` on
    // each call. A test therefore moves time on by assigning `_now`, with no real waiting.
    _state = std::make_unique<VpnAppState>(
        _service.get(), VpnAppState::Platform{&_tray, &_windows, &_prefs, [] {}, std::chrono::minutes(1), nullptr,
                                              &_notifier, [this] { return _now; }, 1000});
    // The window is built only after the first poll has ended, so that it starts from what the
    // daemon reported, or from its absence, and not from the state before any answer.
    EXPECT_TRUE(waitFor([&] { return !_state->polling(); }));
    _engine = std::make_unique<QQmlApplicationEngine>();
    QQuickWindow* window = loadMainWindow(*_engine, *_state);
    // gtest's ASSERT macros need a function that returns nothing, so the null case is recorded as
    // a failure here and left by hand on the next line.
    EXPECT_NE(window, nullptr);
    if (!window) return nullptr;
    // The size is set before the window is shown, so that the first layout is already the one
    // under test.
    window->resize(size);
    window->show();
    // Until the window is exposed it has not been drawn, and grabbing it or clicking in it would
    // give nothing dependable.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
    _window = window;
    return window;
  }

  // Lets bindings and animations finish, then saves the screen.
  QImage shoot(const QString& name) {
    // The pause is real time, long enough for transitions to end. Without it the picture and the
    // checks that follow could catch a page halfway through fading in.
    testing::settle(400);
    const QImage image = _window->grabWindow();
    EXPECT_FALSE(image.isNull());
    // The grabbed image is in device pixels while the window's size is in logical ones: at a ratio
    // of 2, a 920 x 640 window gives 1840 x 1280.
    EXPECT_EQ(image.size(), _window->size() * _window->devicePixelRatio());
    // Creating a directory that exists already counts as success, so each test can do this
    // whatever order they run in.
    QDir().mkpath(ORV_UI_SCREENSHOT_DIR);
    EXPECT_TRUE(image.save(QDir(ORV_UI_SCREENSHOT_DIR).filePath(name + ".png")));
    return image;
  }

  // The first item of that name in the visual tree, or null.
  QQuickItem* find(const char* objectName) const {
    // Searches depth first, a parent before its children, and goes through `childItems`, which
    // also holds delegates and items without a QObject parent in the tree. Hidden items are found
    // as well; ask `shown` when visibility matters. The lambda is kept in a std::function because
    // it has to call itself by name.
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
    // A missing item is recorded as a failure, and the content item is handed back in its place,
    // so a caller that goes straight on to `->property(...)` fails its check instead of crashing
    // the whole run.
    QQuickItem* found = find(objectName);
    if (!found) ADD_FAILURE() << "no item " << objectName;
    return found ? found : _window->contentItem();
  }
  // Every item of that name in the visual tree.
  QList<QQuickItem*> all(const char* objectName) const {
    // Items come in tree order, hidden ones included. Tests index into the result and rely on
    // cards standing in the order of the catalog's records.
    QList<QQuickItem*> found;
    std::function<void(QQuickItem*)> search = [&](QQuickItem* node) {
      if (node->objectName() == QLatin1String(objectName)) found << node;
      for (QQuickItem* child : node->childItems()) search(child);
    };
    search(_window->contentItem());
    return found;
  }

  // A user's click in the middle of the item, scrolled into view first.
  void click(QQuickItem* target) {
    // An item below the visible part of the page lies outside the window, where a mouse click
    // cannot reach it. Without an item called "page" there is nothing to scroll and the click goes
    // ahead.
    if (auto* page = find("page")) {
      auto* content = page->property("contentItem").value<QQuickItem*>();
      // Measured against the scrolled content and not the window, so the result is the same
      // however far the page is scrolled already.
      const qreal top = target->mapToItem(content, QPointF(0, 0)).y();
      // Content shorter than the page would give a negative end, and `std::clamp` is undefined
      // when its upper bound lies below its lower one; hence the floor of 0.
      const qreal end = std::max(0.0, page->property("contentHeight").toReal() - page->height());
      // Puts the item's top in the middle of the page, as far as the ends allow. With a page 500
      // high and content of 2000, an item at 1200 scrolls to 950, one at 100 stays at 0, and one
      // at 1900 stops at 1500.
      page->setProperty("contentY", std::clamp(top - page->height() / 2, 0.0, end));
    }
    // Worked out after scrolling, because the scroll has moved the item within the window.
    const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    QTest::mouseClick(_window, Qt::LeftButton, {}, centre.toPoint());
  }

  // Selects a page through the navigation; the servers page waits for its catalog.
  void showPage(int index) {
    // Emits the button's signal directly, so its handler runs without a mouse and regardless of
    // where the button is. An index other than 1 or 2 selects the first page.
    QMetaObject::invokeMethod(item(index == 1 ? "nav-1" : index == 2 ? "nav-2" : "nav-0"), "clicked");
    // The wait covers the catalog for all three pages, since the settings page's lists are filled
    // from it too and it can still be loading after the start.
    EXPECT_TRUE(waitFor([&] { return _state->tab() == index && !_state->catalogLoading(); }));
    testing::settle(100);
  }

  // The window in English with the sample catalog, on the servers page.
  void openServersPage() {
    // Preferences and catalog are set before `open`, which makes the state that reads them.
    _prefs.values = {{"english", true}, {"onboarded", true}};
    _daemon->catalog = sampleCatalog();
    open({920, 640}, nullptr);
    showPage(1);
  }

  // Scrolls the page to its end.
  void scrollToEnd() {
    auto* page = qobject_cast<QQuickItem*>(find("page"));
    // ADD_FAILURE is an expression of type void, so it can be returned from a function without a
    // result.
    if (!page) return ADD_FAILURE() << "no page";
    page->setProperty("contentY", std::max(0.0, page->property("contentHeight").toReal() - page->height()));
  }

  // An item that does not exist counts as not shown, so a misspelt name passes an EXPECT_FALSE
  // unnoticed. A hidden ancestor hides the item too. Opacity plays no part here, unlike in
  // `forEachVisibleText`, and where several items share the name only the first is looked at.
  bool shown(const char* objectName) const {
    QQuickItem* found = find(objectName);
    return found && found->isVisible();
  }

  // The texts of every visible text item.
  QStringList visibleTexts() const {
    // An elided text still reports its full string here, so finding it does not mean that the user
    // can read all of it; `expectNothingClipped` checks that.
    QStringList texts;
    forEachVisibleText([&](QQuickItem* text) { texts << text->property("text").toString(); });
    return texts;
  }

  // Each expected string has to equal a whole text item, line breaks included. A card's body, for
  // example, is looked up as "de-fra-001\nSite measurement: 90.5 Mbps", not by one of its lines.
  void expectTexts(const QStringList& expected) const {
    const QStringList texts = visibleTexts();
    for (const QString& text : expected) EXPECT_TRUE(texts.contains(text)) << text.toStdString();
  }

  // No visible text is cut with an ellipsis, wider than its box, or outside the window's width;
  // only texts under `root` when given.
  void expectNothingClipped(QQuickItem* root = nullptr) const {
    // Only left and right are checked against the window. Pages scroll, so a text below the lower
    // edge is nothing unusual.
    const qreal windowWidth = _window->width();
    forEachVisibleText(root, [&](QQuickItem* text) {
      const QString content = text->property("text").toString();
      if (content.isEmpty()) return;
      EXPECT_FALSE(text->property("truncated").toBool()) << "cut: " << content.toStdString();
      // Wrap mode 0 is no wrapping. A text that wraps adapts to its box, so comparing its width
      // with the box is meaningful only for single lines.
      const bool wraps = text->property("wrapMode").toInt() != 0;
      if (!wraps) {
        // The text's natural width is fractional and depends on the font, so one pixel of slack
        // keeps rounding from counting as overflow. The half pixel in the window checks below does
        // the same.
        EXPECT_LE(text->property("contentWidth").toReal(), text->width() + 1)
            << "overflows: " << content.toStdString();
      }
      const QRectF box = text->mapRectToScene(QRectF(0, 0, text->width(), text->height()));
      EXPECT_GE(box.left(), -0.5) << "left of the window: " << content.toStdString();
      EXPECT_LE(box.right(), windowWidth + 0.5) << "right of the window: " << content.toStdString();
    });
  }

  // Walks the whole window; the overload below can start at any item.
  template <class Visit>
  void forEachVisibleText(Visit visit) const {
    forEachVisibleText(nullptr, visit);
  }
  // Calls `visit` for the text items a user can see under `root`, parents before children. `visit`
  // must not add or remove items, since the walk is going through their child lists.
  template <class Visit>
  void forEachVisibleText(QQuickItem* root, Visit visit) const {
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* node) {
      // A hidden or fully transparent item ends the walk for everything beneath it. The children
      // of a transparent item may have an opacity of 1 themselves and still be invisible on the
      // screen.
      if (!node->isVisible() || node->opacity() == 0) return;
      // The class is matched by name because its header is private to Qt. What a text field or a
      // dropdown shows in its editor is not such an item, so tests read those through
      // `displayText` or `text`.
      if (node->inherits("QQuickText")) visit(node);
      for (QQuickItem* child : node->childItems()) walk(child);
    };
    // Popups (the dialog) live on the window's overlay, itself an item under the content item.
    walk(root ? root : _window->contentItem());
  }

  // Members are destroyed from the bottom up: engine, state, the fakes the state points to,
  // service, daemon, and last the directory holding the socket. A new member that the state uses
  // belongs above `_state`.
  QTemporaryDir _dir;
  ServicePaths _paths;
  std::unique_ptr<FakeDaemon> _daemon;
  std::unique_ptr<LocalVpnService> _service;
  testing::FakeTray _tray;
  testing::FakeWindow _windows;
  testing::FakePrefs _prefs;
  testing::FakeNotifier _notifier;
  // Fixed so that the timer has a known value. `kConnectedWithTraffic` is connected since
  // 09:10:31+02:00, which is 07:10:31 UTC, and that is 1:02:03 before this moment.
  QDateTime _now = QDateTime::fromString("2024-05-01T08:12:34Z", Qt::ISODate);
  std::unique_ptr<VpnAppState> _state;
  std::unique_ptr<QQmlApplicationEngine> _engine;
  // Not owned by the fixture. `open` sets it anew for each window, so the helpers may not be
  // called before it.
  QQuickWindow* _window = nullptr;
};

// No preferences are set, so this is what a new user meets: Russian, the notice up, and Connect
// held back until the notice is acknowledged.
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
  // The notice is waited for, since it may leave the screen later than the click. The stored
  // preference is what keeps it away at the next start.
  EXPECT_TRUE(waitFor([&] { return !shown("first-run-notice"); }));
  EXPECT_TRUE(item("connection-action")->isEnabled());
  EXPECT_EQ(_prefs.values.value("onboarded"), QVariant(true));
  shoot("first_run_acknowledged_ru");
}

// The dash and "Not measured" in the list come from the record's null figures, the other values
// straight from its members.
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
  // The daemon is stopped before the state is made, so the very first poll already finds nobody.
  for (const bool english : {false, true}) {
    _prefs.values = {{"english", english}, {"onboarded", true}};
    open({920, 640}, nullptr, /*daemonUp=*/false);
    shoot(english ? "service_unavailable_en" : "service_unavailable_ru");
    if (english)
      expectTexts(
          {"Service unavailable", "Protection state unknown", "Finish installation", "Restore internet access"});
    else
      expectTexts(
          {"Служба недоступна", "Состояние защиты неизвестно", "Завершить установку", "Восстановить интернет"});
    EXPECT_TRUE(shown("error-notice"));
    EXPECT_TRUE(shown("finish-installation"));
    EXPECT_TRUE(shown("restore-internet"));
    // The notice was acknowledged in the preferences, so the missing service is the only thing
    // left here that can disable the button.
    EXPECT_FALSE(item("connection-action")->isEnabled());
    expectNothingClipped();
    TearDown();
  }
}

TEST_F(ScreensTest, BlockedWaitingForRecovery) {
  for (const bool english : {true, false}) {
    // "onboarded" is left out on purpose: the first-run notice is still pending in both passes.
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
    // The daemon answers, so there is nothing to install; only the way back to the internet is
    // offered.
    EXPECT_FALSE(shown("finish-installation"));
    expectNothingClipped();
    TearDown();
  }
}

// Covers the way out of the dialog. Confirming it is the subject of
// `RecoveryOutcomeStaysUntilDismissed`.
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
  // Cancelling must start nothing. If the recovery command had been launched all the same, the
  // state would be busy.
  EXPECT_FALSE(_state->busy());
}

TEST_F(ScreensTest, NarrowLayoutWithAPinnedServer) {
  for (const bool english : {false, true}) {
    _prefs.values = {{"english", english}, {"onboarded", true}};
    // 480 wide is the narrow layout. The pinned server is what brings up the button for going back
    // to automatic selection, and with it the longest label on this page.
    open({480, 640}, kConnectedPinned);
    shoot(english ? "narrow_pinned_en" : "narrow_pinned_ru");
    if (english)
      expectTexts({"Verification unavailable", "Disconnect and use automatic selection", "Compatibility",
                   "nl-ams-002", "0 B", "Not verified"});
    else
      expectTexts({"Проверка недоступна", "Отключить и вернуть автовыбор", "Совместимость", "nl-ams-002", "0 Б",
                   "Не подтверждена"});
    EXPECT_TRUE(shown("auto-select"));
    EXPECT_FALSE(shown("footer"));  // compact
    expectNothingClipped();
    TearDown();
  }
}

TEST_F(ScreensTest, WideWindowWithExtendedRailInLightTheme) {
  // The theme is dark when the preference is absent, as in most of these tests, so the light one
  // has to be asked for.
  _prefs.values = {{"english", true}, {"onboarded", true}, {"dark", false}};
  open({1120, 720}, kConnectedVerified);
  shoot("extended_light_en");
  expectTexts({"Connection", "Servers", "Settings", "Connected"});
  expectNothingClipped();
}

TEST_F(ScreensTest, ShortWindowIsCompact) {
  _prefs.values = {{"onboarded", true}};
  // The width is the usual 920; the height of 500 alone switches to the compact layout and drops
  // the footer.
  open({920, 500}, kConnectedVerified);
  shoot("compact_ru");
  EXPECT_FALSE(shown("footer"));
  expectNothingClipped();
}

// The main button stays square and its label whole in the small layouts, where the Russian
// "Подключить" is wider than the compact button.
TEST_F(ScreensTest, MainButtonIsSquareAndItsLabelWholeInTheSmallLayouts) {
  // One layout is compact through its height and the other through its width. With two daemon
  // states and two languages this makes eight windows.
  const struct {
    QSize size;
    const char* layout;
  } layouts[] = {{{920, 500}, "compact"}, {{480, 640}, "narrow"}};
  for (const auto& layout : layouts) {
    for (const bool daemonUp : {true, false}) {
      for (const bool english : {false, true}) {
        const QString name =
            QString("main_button_%1_%2_%3")
                .arg(layout.layout, daemonUp ? "disconnected" : "unavailable", english ? "en" : "ru");
        // The checks below are the same in all eight passes; the trace adds the pass's name to a
        // failure.
        SCOPED_TRACE(name.toStdString());
        _prefs.values = {{"english", english}, {"onboarded", true}};
        open(layout.size, R"({"state":"Disconnected","protected":false,"verified":false})", daemonUp);
        shoot(name);
        QQuickItem* button = item("connection-action");
        EXPECT_EQ(button->property("text").toString(), english ? "Connect" : "Подключить");
        // With "onboarded" set, only the daemon's presence decides whether the button can be used.
        EXPECT_EQ(button->isEnabled(), daemonUp);
        auto* background = button->property("background").value<QQuickItem*>();
        ASSERT_NE(background, nullptr);
        // Both the painted background and the button itself are measured, since a wider label
        // could stretch the one and leave the other as it was.
        EXPECT_EQ(background->size(), QSizeF(76, 76));
        EXPECT_EQ(button->size(), QSizeF(76, 76));
        // The details grid's values may be cut (their tool tip shows them whole); the button's
        // label may not.
        int labels = 0;
        // Makes sure that exactly one visible label is there to be checked. With none,
        // `expectNothingClipped` on the button would pass without having looked at anything.
        forEachVisibleText(button, [&](QQuickItem*) { ++labels; });
        EXPECT_EQ(labels, 1);
        expectNothingClipped(button);
        TearDown();
      }
    }
  }
}

// A recovery's outcome stays on the page through polls until it is dismissed; after a successful
// one the page says that internet access is back and how to start the service again.
TEST_F(ScreensTest, RecoveryOutcomeStaysUntilDismissed) {
  // A script that succeeds at once takes pkexec's place, so the app sees a recovery that was
  // authorised and went well while nothing on the machine changes.
  QFile pkexec(_dir.filePath("pkexec"));
  ASSERT_TRUE(pkexec.open(QIODevice::WriteOnly));
  pkexec.write("#!/bin/sh\nexit 0\n");
  // Closed before it is run: the content has to be on disk, and Linux refuses to execute a file
  // that is still open for writing.
  pkexec.close();
  pkexec.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  _paths.pkexec = pkexec.fileName();
  // Made again so that it works with the new path. This is possible only here, before `open`,
  // while no state holds a pointer to the old service.
  _service = std::make_unique<LocalVpnService>(_paths);

  for (const bool english : {false, true}) {
    _prefs.values = {{"english", english}, {"onboarded", true}};
    open({920, 640}, kBlocked);
    QMetaObject::invokeMethod(item("restore-internet"), "clicked");
    ASSERT_TRUE(waitFor([&] { return _state->confirmingRecovery(); }));
    // Stopped before the confirmation, so that once the script has returned the service is already
    // gone and the state settles on "ServiceUnavailable".
    _daemon->stop();  // what the recovery script does to the service
    QMetaObject::invokeMethod(item("recovery-restore"), "clicked");
    // Both conditions are needed: the script may have ended before the app has noticed that the
    // daemon is gone.
    ASSERT_TRUE(waitFor([&] { return !_state->busy() && _state->stateName() == "ServiceUnavailable"; }));
    bool polled = false;
    // One more complete poll, started by hand, has to leave the message standing. The callback
    // writes to a local variable, so the wait on the next line must come before the scope ends.
    _state->_poll([&] { polled = true; });
    ASSERT_TRUE(waitFor([&] { return polled; }));
    shoot(english ? "recovery_done_en" : "recovery_done_ru");
    if (english)
      expectTexts({"Internet access is restored. Finish installation starts the VPN service again.",
                   "Finish installation", "Service unavailable"});
    else
      expectTexts({"Доступ в интернет восстановлен. «Завершить установку» снова запустит службу VPN.",
                   "Завершить установку", "Служба недоступна"});
    // News and an error: one notice of each kind.
    EXPECT_TRUE(shown("info-notice"));
    EXPECT_TRUE(shown("error-notice"));
    expectNothingClipped();

    // Looked up inside the information notice, because a search of the whole window could hit a
    // button of the same name elsewhere.
    QQuickItem* dismiss = find("info-notice")->findChild<QQuickItem*>("dismiss");
    ASSERT_NE(dismiss, nullptr);
    QMetaObject::invokeMethod(dismiss, "clicked");
    EXPECT_TRUE(waitFor([&] { return !shown("info-notice"); }));
    // Dismissing the news leaves the error alone; the service is still unavailable.
    EXPECT_TRUE(shown("error-notice"));
    TearDown();
  }
}

// Whatever the service sends is shown as it is: markup in a catalog or a state record is text.
TEST_F(ScreensTest, ServiceTextsAreNeverMarkup) {
  _prefs.values = {{"english", true}, {"onboarded", true}};
  QJsonArray records;
  // Covers elements that would show in different ways if they were interpreted: bold, colour, an
  // image to be loaded, a link, and an entity. "nl&amp;ams" has to stay as those ten characters
  // and not turn into "nl&ams".
  records.append(QJsonObject{{"server_id", "<b>de-fra-001</b>"},
                             {"country", "<font color='red'>DE</font>"},
                             {"protocol", "<img src='http://127.0.0.1:9/x.png'>vless"},
                             {"site_throughput_mbps", 90}});
  // This record has no site figure, so its card's body ends in a dash.
  records.append(QJsonObject{{"server_id", "nl&amp;ams"}, {"country", "<i>NL</i>"}, {"protocol", "<u>trojan</u>"}});
  _daemon->catalog = QJsonObject{{"records", records}};
  open({920, 640}, R"({"state":"Connected","protected":true,"verified":true,"google_verified":true,
      "server_id":"<b>de-fra-001</b>","protocol":"<u>vless</u>","camouflage":"<a href='x'>reality</a>",
      "exit_ip":"<s>203.0.113.5</s>","selection":{"mode":"auto","country":"<i>NL</i>","protocol":"","server":"","metered":false}})");
  int checked = 0;
  // Checks the format property and not the picture, since a text could contain a `<` and still
  // happen to look right. Texts of the app's own that contain an ampersand are held to the same
  // rule. It looks only at what is visible, so it runs once per page.
  const auto expectPlain = [&] {
    forEachVisibleText([&](QQuickItem* text) {
      const QString content = text->property("text").toString();
      if (!content.contains('<') && !content.contains('&')) return;
      ++checked;
      EXPECT_EQ(text->property("textFormat").toInt(), 0 /* Text.PlainText */) << content.toStdString();
    });
  };
  expectTexts({"<b>de-fra-001</b>", "<u>vless</u>", "<a href='x'>reality</a>", "<s>203.0.113.5</s>"});
  expectPlain();
  shoot("markup_connection_en");

  showPage(1);
  expectTexts({"<font color='red'>DE</font> · <img src='http://127.0.0.1:9/x.png'>vless",
               "nl&amp;ams\nSite measurement: — Mbps"});
  expectPlain();
  shoot("markup_servers_en");

  showPage(2);
  // The dropdown's entries live in its popup and are visible only while that is open. "opened"
  // turns true after the opening animation, hence the wait.
  QObject* popup = item("country")->property("popup").value<QObject*>();
  ASSERT_NE(popup, nullptr);
  QMetaObject::invokeMethod(popup, "open");
  ASSERT_TRUE(waitFor([&] { return popup->property("opened").toBool(); }));
  testing::settle(300);
  expectTexts({"<font color='red'>DE</font>", "<i>NL</i>"});
  expectPlain();
  shoot("markup_settings_en");
  // Guards against a pass with nothing checked: at least four texts on the connection page, a
  // title and a body on each of two cards, and two countries in the list make ten.
  EXPECT_GE(checked, 10);
}

TEST_F(ScreensTest, ThemeButtonAndNavigation) {
  _prefs.values = {{"english", true}, {"onboarded", true}};
  QQuickWindow* window = open({920, 640}, kConnectedVerified);
  ASSERT_NE(window, nullptr);
  // Taken before the click, so that the last colour check proves a change and not just a window
  // that was light all along.
  const QColor before = window->color();
  QMetaObject::invokeMethod(item("theme-button"), "clicked");
  EXPECT_FALSE(_state->dark());
  // The state changes at once, the window's colour possibly through an animation, so only the
  // colour is waited for.
  EXPECT_TRUE(waitFor([&] { return window->color() == QColor("#F3F7F5"); }, 2000));
  EXPECT_NE(before, window->color());

  QMetaObject::invokeMethod(item("nav-1"), "clicked");
  // The tab is set during the click itself; the page that belongs to it may take a moment to
  // appear, hence the wait on its heading.
  EXPECT_EQ(_state->tab(), 1);
  EXPECT_TRUE(waitFor([&] { return visibleTexts().contains("Verified servers"); }));
  EXPECT_FALSE(shown("connection-action"));
  QMetaObject::invokeMethod(item("nav-0"), "clicked");
  EXPECT_TRUE(waitFor([&] { return shown("connection-action"); }));
}

TEST_F(ScreensTest, WindowManagerPresentsTheWindowAndKeepsItOpen) {
  _prefs.values = {{"onboarded", true}};
  open({300, 300}, nullptr);
  // The state works with the fake window manager; this is the real one, attached to the same
  // window. The window starts at 300 x 300, so the size found below can only come from `present`.
  QuickWindowManager manager;
  manager.attach(_window);
  manager.present();
  // 920 x 640 where the screen has room, and never more than the screen.
  const QRect area = _window->screen()->availableGeometry();
  // The available area has to hold the window together with its frame, so the frame is taken off
  // before the size is limited. `boundedTo` takes the smaller value of width and height
  // separately.
  const QMargins frame = _window->frameMargins();
  EXPECT_EQ(_window->size(), QSize(920, 640).boundedTo(area.size().shrunkBy(frame)));
  EXPECT_TRUE(area.contains(_window->frameGeometry()))
      << area.width() << "x" << area.height() << " " << _window->frameGeometry().x() << ","
      << _window->frameGeometry().y();
  // The minimum gives way only where the screen is smaller (a large scale factor).
  EXPECT_EQ(_window->minimumSize(), QSize(480, 460).boundedTo(_window->size()));
  EXPECT_EQ(_window->title(), "Orvane VPN");
  EXPECT_TRUE(_window->isVisible());

  int closeRequests = 0;
  QObject::connect(&manager, &WindowManager::closeRequested, [&] { ++closeRequests; });
  // The window manager turns the close into a signal, exactly one per attempt, and the window
  // stays up. What happens next is for the receiver to decide.
  _window->close();
  EXPECT_EQ(closeRequests, 1);
  EXPECT_TRUE(_window->isVisible());

  manager.hide();
  EXPECT_FALSE(_window->isVisible());
  manager.show();
  EXPECT_TRUE(_window->isVisible());
}

// Started at login (hidden in the tray): the window is set up but not shown until it is opened.
TEST_F(ScreensTest, WindowManagerPresentsAHiddenWindowForTheTray) {
  _prefs.values = {{"onboarded", true}};
  open({300, 300}, nullptr);
  // `open` shows the window to get it drawn, so it is hidden again to match a start in the tray.
  _window->hide();
  QuickWindowManager manager;
  manager.attach(_window);
  // Size and title are set all the same, so that `show` alone is enough later.
  manager.present(/*visible=*/false);
  EXPECT_FALSE(_window->isVisible());
  const QRect area = _window->screen()->availableGeometry();
  EXPECT_EQ(_window->size(), QSize(920, 640).boundedTo(area.size().shrunkBy(_window->frameMargins())));
  EXPECT_EQ(_window->title(), "Orvane VPN");
  manager.show();
  EXPECT_TRUE(_window->isVisible());
}

// The window opens inside the screen it opens on, also where the screen is smaller than the
// window (a 1280 x 800 screen at scale 2 gives 640 x 400 logical pixels).
TEST(WindowPlacementTest, TheWindowFitsItsScreen) {
  // The window is centred where it fits: on 1920 x 1080, x is (1920 - 920) / 2 = 500 and y is
  // (1080 - 640) / 2 = 220. The area's own origin is added, so the second screen gives 1920 + 180
  // = 2100. Where the area is smaller in both directions, the window takes the whole of it, below
  // a panel if there is one.
  const struct {
    QRect area;
    QRect placed;
  } rows[] = {
      {{0, 0, 1920, 1080}, {500, 220, 920, 640}},   {{0, 0, 640, 400}, {0, 0, 640, 400}},
      {{0, 28, 640, 372}, {0, 28, 640, 372}},  // a panel at the top
      {{1920, 0, 1280, 800}, {2100, 80, 920, 640}},  // the second screen
      {{0, 0, 800, 600}, {0, 0, 800, 600}},
  };
  for (const auto& row : rows) EXPECT_EQ(fitWindow(kWindowSize, row.area), row.placed) << row.area.width();
}

TEST_F(ScreensTest, ServersPageWithACatalog) {
  for (const QSize size : {QSize(920, 640), QSize(480, 640)}) {
    for (const bool english : {false, true}) {
      const QString name =
          QString("servers_catalog_%1%2").arg(english ? "en" : "ru", size.width() < 720 ? "_narrow" : "");
      _prefs.values = {{"english", english}, {"onboarded", true}};
      _daemon->catalog = sampleCatalog();
      open(size, nullptr);
      showPage(1);
      shoot(name);
      if (english)
        expectTexts({"Verified servers", "Country, server or protocol", "Germany (DE) · vless", "— · vless", "Select",
                     "de-fra-001\nSite measurement: 90.5 Mbps", "se-sto-004\nSite measurement: — Mbps",
                     "—\nSite measurement: 120 Mbps"});
      else
        expectTexts({"Проверенные серверы", "Страна, сервер или протокол", "Выбрать", "Германия (DE) · vless",
                     "Великобритания (GB) · shadowsocks", "de-fra-001\nЗамер сайта: 90,5 Мбит/с"});
      // Cards scrolled out of sight are counted too, so all thirty records must have their items
      // at once. The count is an ASSERT because the lines below index up to 29.
      const QList<QQuickItem*> selects = all("select");
      ASSERT_EQ(selects.size(), 30);
      for (int i = 0; i < 29; ++i) EXPECT_TRUE(selects[i]->isEnabled()) << i;
      // Without a server id there is nothing to pin or to remember.
      EXPECT_FALSE(selects[29]->isEnabled());
      EXPECT_FALSE(all("favorite")[29]->isEnabled());
      EXPECT_FALSE(shown("no-servers"));
      EXPECT_FALSE(shown("servers-notice"));
      expectNothingClipped();

      // For the picture only: an item scrolled out of view still counts as shown.
      scrollToEnd();
      shoot(name + "_end");
      EXPECT_TRUE(shown("refresh"));
      TearDown();
    }
  }
}

// An empty catalog is an answer and not a failure, so the page says that nothing matches and shows
// no error.
TEST_F(ScreensTest, ServersPageWithAnEmptyCatalog) {
  for (const bool english : {false, true}) {
    _prefs.values = {{"english", english}, {"onboarded", true}};
    _daemon->catalog = QJsonObject{{"records", QJsonArray()}};
    open({920, 640}, nullptr);
    showPage(1);
    shoot(english ? "servers_empty_en" : "servers_empty_ru");
    if (english)
      expectTexts({"Verified servers", "No matching servers yet. Refresh the catalog later.", "Refresh"});
    else
      expectTexts({"Проверенные серверы", "Подходящих серверов пока нет. Обновите каталог позже.", "Обновить"});
    EXPECT_TRUE(all("select").isEmpty());
    expectNothingClipped();
    TearDown();
  }
}

TEST_F(ScreensTest, ServersPageFailedRefreshShowsOnlyItsNotice) {
  // Two errors compete here: the refused catalog and the one in the `kBlocked` record. The
  // catalog's comes first on this page, as in `ServersView::noticeCode`, and an empty-list text
  // beside it would wrongly suggest that the catalog had been read.
  _prefs.values = {{"english", true}, {"onboarded", true}};
  _daemon->failures["catalog"] = "catalog_unavailable";
  open({920, 640}, kBlocked);
  showPage(1);
  shoot("servers_catalog_failed_en");
  expectTexts({"The catalog is unavailable. Try again later.", "Refresh"});
  EXPECT_EQ(all("servers-notice").size(), 1);
  EXPECT_FALSE(shown("no-servers"));
  expectNothingClipped();
}

TEST_F(ScreensTest, SearchFavouriteAndSelectOnTheServersPage) {
  openServersPage();

  // Key events go to whichever item has the focus, so the field must have it before the first key.
  item("search")->forceActiveFocus();
  for (const char key : {'D', 'E'}) QTest::keyClick(_window, key, Qt::ShiftModifier);
  EXPECT_EQ(_state->query(), "DE");
  // Two servers in Germany and none with "de" elsewhere in their text.
  EXPECT_TRUE(waitFor([&] { return all("select").size() == 2; }));
  shoot("servers_search_en");

  // Index 1 counts within the filtered cards: "de-fra-001" comes first, "de-fra-016" second.
  click(all("favorite")[1]);
  EXPECT_TRUE(waitFor([&] { return _state->favorites().contains("de-fra-016"); }));
  EXPECT_EQ(_prefs.values.value("favorites"), QVariant(QStringList{"de-fra-016"}));
  // `icon.source` is a grouped property, which `QObject::property` cannot reach by that name;
  // QQmlProperty can. The card not clicked is checked as well, so that a star on every card would
  // be noticed.
  EXPECT_EQ(QQmlProperty::read(all("favorite")[1], "icon.source").toUrl(), QUrl("image://icons/star"));
  EXPECT_EQ(QQmlProperty::read(all("favorite")[0], "icon.source").toUrl(), QUrl("image://icons/star_outline"));
  shoot("servers_favorite_en");

  // Selecting pins the server and goes back to the connection page.
  click(all("select")[1]);
  EXPECT_TRUE(waitFor([&] { return _state->tab() == 0 && shown("auto-select"); }));
  EXPECT_EQ(_state->server(), "de-fra-016");
  expectTexts({"de-fra-016", "Use automatic selection"});
  // The pause gives an unwanted connect command time to arrive; the count right after the click
  // would be 0 in any case.
  testing::settle();
  EXPECT_EQ(_daemon->commandCount("connect"), 0);

  // The search text is still there when the page comes back.
  showPage(1);
  // The query is kept in the state, and the field has to take it from there when the page is shown
  // again.
  EXPECT_EQ(item("search")->property("text").toString(), "DE");
}

TEST_F(ScreensTest, SettingsPage) {
  for (const bool withCatalog : {true, false}) {
    for (const bool english : {false, true}) {
      const QString name = QString("settings_%1_%2").arg(withCatalog ? "catalog" : "empty", english ? "en" : "ru");
      _prefs.values = {{"english", english}, {"onboarded", true}};
      _daemon->catalog = withCatalog ? sampleCatalog() : QJsonObject{{"records", QJsonArray()}};
      open({920, 640}, nullptr);
      // The servers page is passed through first, so the catalog has been asked for and has
      // answered before the lists are counted.
      showPage(1);
      showPage(2);
      shoot(name);
      // The whole page at once.
      _window->resize(920, 1100);
      // Taller than the page needs in practice, so that one picture holds all its rows.
      shoot(name + "_whole");
      if (english)
        expectTexts({"Settings", "Русский интерфейс", "Connection mode", "Country", "Automatic", "Protocol",
                     "Pinned server", "Metered network", "Skip large throughput tests",
                     "Kill switch & DNS protection", "Required during a protected session",
                     "External IPv6 is blocked", "During the VPN session", "Local network", "Off",
                     "Launch & connect at startup", "External telemetry", "Version 0.1.8 · test build"});
      else
        expectTexts({"Настройки", "English interface", "Режим подключения", "Страна", "Автоматически", "Протокол",
                     "Зафиксированный сервер", "Лимитная сеть", "Без больших проверок скорости",
                     "Kill switch и защита DNS", "Обязательны во время защищённой сессии",
                     "Внешний IPv6 заблокирован", "Во время VPN-сессии", "Локальная сеть", "Выключено",
                     "Автозапуск и автоподключение", "Внешняя телеметрия", "Версия 0.1.8 · тестовая сборка"});
      // A dropdown shows its value in an editor, not in a text item.
      EXPECT_EQ(item("mode")->property("displayText").toString(),
                english ? "Auto — speed & camouflage" : "Авто — скорость и маскировка");
      EXPECT_EQ(item("country")->property("displayText").toString(), english ? "Automatic" : "Автоматически");
      // Fifteen countries plus "Automatic" make 16. The record without a country adds no entry,
      // and repeated countries count once. For protocols it is five plus one; with an empty
      // catalog only "Automatic" is left.
      EXPECT_EQ(item("country")->property("count").toInt(), withCatalog ? 16 : 1);
      EXPECT_EQ(item("protocol")->property("count").toInt(), withCatalog ? 6 : 1);
      for (const char* control : {"mode", "country", "protocol", "metered", "language-switch"})
        EXPECT_TRUE(item(control)->isEnabled()) << control;
      // Nothing is pinned, so there is no pin to clear.
      EXPECT_FALSE(shown("settings-auto-select"));
      expectNothingClipped();
      // Russian has the longer labels, so it alone is tried at 480 wide, and only once.
      if (withCatalog && !english) {
        // The narrow layout with the longer language.
        _window->resize(480, 1100);
        shoot(name + "_narrow");
        expectNothingClipped();
      }
      TearDown();
    }
  }
}

TEST_F(ScreensTest, ChoosingACountryClearsThePin) {
  openServersPage();
  // The first card is "de-fra-001". The rest of the test is about losing this pin, so it stops
  // here if the pin was not set.
  click(all("select")[0]);
  ASSERT_TRUE(waitFor([&] { return _state->server() == "de-fra-001"; }));
  showPage(2);
  EXPECT_EQ(item("pinned-server")->property("text").toString(), "de-fra-001");
  EXPECT_TRUE(shown("settings-auto-select"));
  shoot("settings_pinned_en");

  QQuickItem* country = item("country");
  // Entry 0 is "Automatic" and the countries follow in sorted order, which makes entry 1 Austria.
  // Emitting the signal does not move the dropdown's own index, so "AT" can appear in it below
  // only by way of the state.
  QMetaObject::invokeMethod(country, "activated", Q_ARG(int, 1));
  EXPECT_EQ(_state->country(), "AT");
  EXPECT_TRUE(_state->server().isEmpty());
  EXPECT_TRUE(waitFor([&] { return country->property("displayText").toString() == "AT"; }));
  EXPECT_EQ(item("pinned-server")->property("text").toString(), "Automatic");
  EXPECT_FALSE(shown("settings-auto-select"));
}

TEST_F(ScreensTest, WhileConnectedOnlyTheLanguageCanChange) {
  // No language and no selection are stored, so the window starts in Russian and what the
  // dropdowns show comes from the daemon.
  _prefs.values = {{"onboarded", true}};
  _daemon->catalog = sampleCatalog();
  open({920, 640}, kConnectedInGermany);
  showPage(1);
  // Changing servers needs a disconnect first, so none of the cards may be selected while
  // connected.
  for (QQuickItem* select : all("select")) EXPECT_FALSE(select->isEnabled());
  shoot("servers_connected_ru");

  showPage(2);
  // The daemon's selection shows in the dropdowns.
  EXPECT_EQ(item("country")->property("displayText").toString(), "DE");
  EXPECT_EQ(item("mode")->property("displayText").toString(), "Совместимость");
  EXPECT_EQ(item("pinned-server")->property("text").toString(), "de-fra-014");
  for (const char* control : {"mode", "country", "protocol", "metered", "settings-auto-select"})
    EXPECT_FALSE(item(control)->isEnabled()) << control;
  // A real click on the disabled switch, which must leave the state as it was.
  click(item("metered"));
  EXPECT_FALSE(_state->metered());
  shoot("settings_connected_ru");

  QQuickItem* language = item("language-switch");
  EXPECT_TRUE(language->isEnabled());
  // The language belongs to the window and not to the connection, so it may change at any time.
  // The texts of the open page, the dropdowns' values and the tray menu all have to follow without
  // a restart.
  click(language);
  ASSERT_TRUE(waitFor([&] { return _state->english(); }));
  EXPECT_EQ(_prefs.values.value("english"), QVariant(true));
  EXPECT_TRUE(waitFor([&] { return visibleTexts().contains("Connection mode"); }));
  expectTexts({"Settings", "Русский интерфейс", "Pinned server", "Servers"});
  EXPECT_EQ(item("mode")->property("displayText").toString(), "Compatibility");
  EXPECT_EQ(_tray.item("open")->label, "Open application");
  shoot("settings_connected_en");

  // A page that was built in Russian has to come back in English, with the figures in the English
  // number format too.
  showPage(1);
  expectTexts({"Verified servers", "Select", "de-fra-001\nSite measurement: 90.5 Mbps"});
  for (QQuickItem* select : all("select")) EXPECT_FALSE(select->isEnabled());

  showPage(2);
  // And back again, to show that the change works in both directions within one window.
  click(item("language-switch"));
  ASSERT_TRUE(waitFor([&] { return !_state->english(); }));
  EXPECT_TRUE(waitFor([&] { return visibleTexts().contains("Режим подключения"); }));
  EXPECT_EQ(_tray.item("open")->label, "Открыть приложение");
}

// The startup switch shows the daemon's setting: a click asks the daemon, and a change it refuses
// puts the switch back.
TEST_F(ScreensTest, TheStartupSwitchShowsTheDaemonsSetting) {
  _prefs.values = {{"english", true}, {"onboarded", true}};
  open({920, 640}, nullptr);
  showPage(2);
  QQuickItem* always = item("always-on");
  // The switch can be used only once the daemon's settings have been read; a click before that
  // would do nothing.
  ASSERT_TRUE(waitFor([&] { return always->isEnabled(); }));
  EXPECT_FALSE(always->property("checked").toBool());
  click(always);
  ASSERT_TRUE(waitFor([&] { return _daemon->settings.value("always_on") == QJsonValue(true); }));
  // Enabled again means that the daemon has answered, and checked that the switch took over the
  // new value.
  EXPECT_TRUE(waitFor([&] { return always->property("checked").toBool() && always->isEnabled(); }));
  shoot("settings_always_on_en");

  // From here on the fake refuses to change settings, so the click below asks for "off" and the
  // setting stays on.
  _daemon->failures["settings"] = "settings_write_failed";
  click(always);
  EXPECT_TRUE(waitFor([&] { return always->isEnabled() && always->property("checked").toBool(); }));
  EXPECT_TRUE(_state->alwaysOn());
  // The message is longer than the part looked for, and a list's `contains` compares whole
  // entries, so the texts are joined and searched as one.
  EXPECT_TRUE(waitFor([&] { return visibleTexts().join("\n").contains("could not save the setting"); }));

  _daemon->stop();
  // Polled by hand, so that the test need not wait for the next regular poll to find the daemon
  // gone.
  _state->_poll();
  EXPECT_TRUE(waitFor([&] { return !always->isEnabled(); }));
  EXPECT_TRUE(waitFor([&] { return visibleTexts().contains("Unavailable while the VPN service is not running"); }));
}

// Each kind of state has its own tray image, and each reads on a light and on a dark panel: most of
// its silhouette stands out from either (contrast of 3:1 or more).
TEST(TrayImagesTest, OneImagePerKindLegibleOnLightAndDarkPanels) {
  // Relative luminance and contrast as the WCAG define them: the channels are made linear first
  // and then weighted by how bright the eye sees them. Contrast runs from 1 for equal colours to
  // (1 + 0.05) / (0 + 0.05) = 21 for white on black.
  const auto luminance = [](QColor c) {
    const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
  };
  const auto contrast = [&](QColor a, QColor b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
  };
  const struct {
    TrayKind kind;
    const char* name;
  } kinds[] = {{TrayKind::Disconnected, "disconnected"},
               {TrayKind::Working, "working"},
               {TrayKind::Connected, "connected"},
               {TrayKind::Alert, "alert"}};
  QList<QImage> images;
  for (const auto& k : kinds) {
    // One format for all, so that comparing images and reading their alpha mean the same for each
    // kind.
    const QImage image = drawTrayIcon(k.kind, 64).convertToFormat(QImage::Format_ARGB32);
    // Compared with those drawn before it, so each pair is compared once.
    for (const QImage& other : images) EXPECT_NE(image, other) << k.name;
    images << image;
    for (const QColor panel : {QColor("#F2F2F2"), QColor("#FFFFFF"), QColor("#202124"), QColor("#000000")}) {
      QImage shown(image.size(), QImage::Format_ARGB32);
      shown.fill(panel);
      // The painter is a temporary and is gone at the end of this statement, so the drawing is
      // complete before the pixels are read.
      QPainter(&shown).drawImage(0, 0, image);
      int opaque = 0, standingOut = 0;
      for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
          // Pixels less than half opaque are background or soft edges. They take on the panel's
          // colour and would lower the share unfairly.
          if (qAlpha(image.pixel(x, y)) < 128) continue;
          ++opaque;
          if (contrast(QColor(shown.pixel(x, y)), panel) >= 3.0) ++standingOut;
        }
      // More than 1365 of the 4096 pixels have to be covered. An almost empty image would
      // otherwise pass the next check with a handful of pixels.
      EXPECT_GT(opaque, 64 * 64 / 3) << k.name;
      EXPECT_GE(standingOut, opaque / 2) << k.name << " on " << panel.name().toStdString();
      QDir().mkpath(ORV_UI_SCREENSHOT_DIR);
      const QString file = QString("tray_%1_on_%2.png").arg(k.name, panel.name().mid(1));
      // Enlarged only for the file. `mid(1)` takes the "#" off the colour, which gives names such
      // as "tray_alert_on_202124.png".
      EXPECT_TRUE(shown.scaled(128, 128).save(QDir(ORV_UI_SCREENSHOT_DIR).filePath(file)));
    }
  }
  // The states a tray shows map onto the four.
  EXPECT_EQ(trayKindOf("Disconnected", false), TrayKind::Disconnected);
  EXPECT_EQ(trayKindOf("Connected", true), TrayKind::Connected);
  // The state's name alone does not decide: with the flag false, "Connected" still counts as work
  // in progress, so the tray does not promise too much.
  EXPECT_EQ(trayKindOf("Connected", false), TrayKind::Working);
  for (const char* moving : {"Preparing", "Connecting", "Verifying", "Reconnecting", "Disconnecting"})
    EXPECT_EQ(trayKindOf(moving, false), TrayKind::Working) << moving;
  for (const char* alert : {"Blocked", "Offline", "ServiceUnavailable"})
    EXPECT_EQ(trayKindOf(alert, false), TrayKind::Alert) << alert;
}

// Connected with traffic: the timer and the traffic in human units, nothing cut at the smallest and
// the largest layout, in both languages.
TEST_F(ScreensTest, ConnectedWithTrafficAndTimer) {
  // Three sizes and two languages, six windows in all.
  for (const QSize size : {QSize(480, 640), QSize(920, 640), QSize(1280, 800)}) {
    for (const bool english : {false, true}) {
      const QString name =
          QString("connected_traffic_%1x%2_%3").arg(size.width()).arg(size.height()).arg(english ? "en" : "ru");
      SCOPED_TRACE(name.toStdString());
      _prefs.values = {{"english", english}, {"onboarded", true}};
      open(size, kConnectedWithTraffic);
      shoot(name);
      // Amounts are in decimal units and rounded to a tenth: 1536000000 bytes are 1.536 GB and
      // show as 1.5, 48230000 show as 48.2 MB, and 23.46 shows as 23.5 Mbps. Russian has the same
      // figures with a decimal comma.
      if (english)
        expectTexts({"Connected", "Connected for 1:02:03", "1.5 GB", "48.2 MB", "23.5 Mbps", "Downloaded", "Uploaded",
                     "Current rate", "Auto — speed & camouflage", "vless", "de-fra-016"});
      else
        expectTexts({"Подключено", "Время подключения: 1:02:03", "1,5 ГБ", "48,2 МБ", "23,5 Мбит/с", "Получено",
                     "Отправлено", "Сейчас", "Авто — скорость и маскировка", "vless", "de-fra-016"});
      expectNothingClipped();
      // The timer counts on.
      _now = _now.addSecs(2);
      // The state's clock is already two seconds ahead; the real time allowed here is for the
      // window's own timer to read it.
      EXPECT_TRUE(waitFor(
          [&] { return visibleTexts().contains(english ? "Connected for 1:02:05" : "Время подключения: 1:02:05"); },
          3000));
      // Put back, so that the next pass starts at 1:02:03 again.
      _now = _now.addSecs(-2);
      // The connection lost: no more time, no more traffic.
      _daemon->state =
          parse(R"({"state":"Reconnecting","protected":true,"verified":false,"since":"2024-05-01T09:10:31+02:00",
        "bytes_down":null,"bytes_up":null,"speed_mbps":null})");
      bool polled = false;
      _state->_poll([&] { polled = true; });
      ASSERT_TRUE(waitFor([&] { return polled; }));
      testing::settle(100);
      // The new record still carries "since", so it is the state and not the missing time that has
      // to hide the timer.
      EXPECT_FALSE(shown("timer"));
      EXPECT_EQ(item("downloaded")->property("value").toString(), "—");
      TearDown();
    }
  }
}

// Errors look like errors and information like information; pkexec missing gives the command to run.
TEST_F(ScreensTest, ErrorAndInformationNotices) {
  for (const bool english : {false, true}) {
    _prefs.values = {{"english", english}, {"onboarded", true}};
    // This name does not exist either, so launching it fails. The state from the pass before is
    // gone by now, so the service can be replaced.
    _paths.pkexec = _dir.filePath("no-such-pkexec");
    _service = std::make_unique<LocalVpnService>(_paths);
    // Without a daemon the page offers "finish-installation", which is the button this test needs.
    open({920, 700}, nullptr, /*daemonUp=*/false);
    QMetaObject::invokeMethod(item("finish-installation"), "clicked");
    ASSERT_TRUE(waitFor([&] { return !_state->busy() && !_state->setupError().isEmpty(); }));
    testing::settle(200);
    shoot(english ? "notice_pkexec_missing_en" : "notice_pkexec_missing_ru");
    QQuickItem* notice = item("error-notice");
    EXPECT_EQ(all("error-notice").size(), 1);
    EXPECT_TRUE(notice->isVisible());
    EXPECT_FALSE(shown("info-notice"));
    QQuickItem* icon = notice->findChild<QQuickItem*>("notice-icon");
    ASSERT_NE(icon, nullptr);
    // Only the start of the address is compared, which leaves room for what may follow the icon's
    // name.
    EXPECT_TRUE(icon->property("source").toString().startsWith("image://icons/error")) << "the error role's icon";
    QQuickItem* command = notice->findChild<QQuickItem*>("notice-command");
    ASSERT_NE(command, nullptr);
    EXPECT_TRUE(command->isVisible());
    // The user may have to type or copy this command, so it stands in an item of its own and is
    // compared to the letter.
    EXPECT_EQ(command->property("text").toString(), "sudo env PKEXEC_UID=1000 /usr/lib/orvane/configure-service");
    expectTexts({english ? "Administrator authentication is not available on this desktop, so an administrator "
                           "has to finish setup from a terminal:"
                         : "Подтверждение прав администратора на этом рабочем столе недоступно, поэтому "
                           "администратору нужно завершить установку в терминале:"});
    expectNothingClipped();
    TearDown();
  }
}

// Tab reaches the navigation and the main button, and every control it reaches shows a ring.
TEST_F(ScreensTest, FocusRingsOnEveryFocusableControl) {
  for (const bool dark : {true, false}) {
    _prefs.values = {{"english", true}, {"onboarded", true}, {"dark", dark}};
    // Blocked is a state in which the main button and "restore-internet" can both be used, so both
    // are stops for the Tab key.
    open({1120, 720}, kBlocked);
    QStringList reached;
    // Fourteen steps are more than the six controls required below; the order in which they are
    // reached is left open.
    for (int i = 0; i < 14; ++i) {
      QTest::keyClick(_window, Qt::Key_Tab);
      testing::settle(60);
      QQuickItem* focused = _window->activeFocusItem();
      // A step may leave nothing focused, or only the root item, which is no control and needs no
      // ring.
      if (!focused || focused == _window->contentItem()) continue;
      const QString name =
          focused->objectName().isEmpty() ? focused->metaObject()->className() : focused->objectName();
      reached << name;
      if (i == 3) shoot(dark ? "focus_ring_dark_en" : "focus_ring_light_en");
      // Text fields and dropdowns draw their own focus; every other control has a ring.
      if (focused->inherits("QQuickTextField") || focused->inherits("QQuickComboBox")) continue;
      QQuickItem* ring = nullptr;
      // `findChildren` goes down through all levels, so a control nested in this one could supply
      // its ring instead. Only a ring whose visual parent is the focused control counts.
      for (QQuickItem* child : focused->findChildren<QQuickItem*>("focus-ring"))
        if (child->parentItem() == focused) ring = child;
      ASSERT_NE(ring, nullptr) << name.toStdString();
      EXPECT_TRUE(ring->isVisible()) << name.toStdString();
    }
    for (const char* wanted : {"nav-0", "nav-1", "nav-2", "connection-action", "restore-internet", "theme-button"})
      EXPECT_TRUE(reached.contains(wanted)) << wanted << " in " << reached.join(", ").toStdString();
    TearDown();
  }
}

// The settings page's lists come filled before the servers page has been opened; the server in use
// is marked on the servers page.
TEST_F(ScreensTest, CatalogAtStartAndTheServerInUse) {
  _prefs.values = {{"english", true}, {"onboarded", true}};
  _daemon->catalog = sampleCatalog();
  open({920, 640}, kConnectedWithTraffic);
  // Waited for on the connection page, without opening the servers page: the state asks for the
  // catalog by itself.
  ASSERT_TRUE(waitFor([&] { return !_state->catalogLoading(); }));
  showPage(2);
  // Still one request after the settings page was opened, so its lists come from the copy already
  // loaded.
  EXPECT_EQ(_daemon->commandCount("catalog"), 1);
  EXPECT_EQ(item("country")->property("count").toInt(), 16);
  EXPECT_EQ(item("protocol")->property("count").toInt(), 6);
  showPage(1);
  const QList<QQuickItem*> marks = all("in-use");
  // Each card may have a mark, hidden when it does not apply, so visible marks are counted and not
  // items. The record's "de-fra-016" with vless matches one card; its neighbour "de-fra-001" has
  // the same country and protocol and stays unmarked.
  int visible = 0;
  for (QQuickItem* mark : marks) visible += mark->isVisible();
  EXPECT_EQ(visible, 1);
  shoot("servers_in_use_en");

  // Searching by name, in either language.
  item("search")->forceActiveFocus();
  // "ger" stands in neither the code "DE" nor the server ids. The two cards are found by the
  // country's name, and in lower case.
  for (const char key : {'g', 'e', 'r'}) QTest::keyClick(_window, key);
  EXPECT_TRUE(waitFor([&] { return all("select").size() == 2; }));
  expectTexts({"Germany (DE) · vless"});
  shoot("servers_search_name_en");
}

// Every state the daemon reports, in both languages: its status text, the tray image of its kind,
// and nothing cut.
TEST_F(ScreensTest, EveryStateInBothLanguages) {
  // One row per state: the daemon's record, the status text in both languages and the file name of
  // the tray image. Two rows carry an error that must not replace the status. A new state belongs
  // here and in `TrayImagesTest`.
  const struct {
    const char* name;
    const char* record;
    const char* english;
    const char* russian;
    const char* tray;
  } states[] = {
      {"disconnected", R"({"state":"Disconnected","protected":false,"verified":false})", "Ready to connect",
       "Готов к подключению", "tray-disconnected.png"},
      {"preparing", R"({"state":"Preparing","protected":false,"verified":false})", "Finding a server",
       "Выбираем сервер", "tray-working.png"},
      {"reconnecting", R"({"state":"Reconnecting","protected":true,"verified":false,"error":"candidates_cooldown"})",
       "Reconnecting", "Восстанавливаем связь", "tray-working.png"},
      {"connecting", R"({"state":"Connecting","protected":true,"verified":false})", "Connecting", "Подключаемся",
       "tray-working.png"},
      {"verifying", R"({"state":"Verifying","protected":true,"verified":false})", "Verifying connection",
       "Проверяем соединение", "tray-working.png"},
      {"connected", kConnectedWithTraffic, "Connected", "Подключено", "tray-connected.png"},
      {"offline", R"({"state":"Offline","protected":true,"verified":false,"error":"network_offline"})", "Offline",
       "Нет сети", "tray-alert.png"},
      {"blocked", kBlocked, "Connection paused", "Подключение приостановлено", "tray-alert.png"},
      {"disconnecting", R"({"state":"Disconnecting","protected":true,"verified":false})", "Disconnecting",
       "Отключаемся", "tray-working.png"},
  };
  for (const auto& state : states) {
    for (const bool english : {false, true}) {
      SCOPED_TRACE(std::string(state.name) + (english ? " en" : " ru"));
      _prefs.values = {{"english", english}, {"onboarded", true}};
      open({920, 640}, state.record);
      shoot(QString("state_%1_%2").arg(state.name, english ? "en" : "ru"));
      EXPECT_EQ(item("status")->property("text").toString(), english ? state.english : state.russian);
      // Only the end is compared, as the folder in front of "assets/" depends on where the app
      // finds its files.
      EXPECT_TRUE(_tray.icon.endsWith(QString("assets/") + state.tray)) << _tray.icon.toStdString();
      expectNothingClipped();
      TearDown();
    }
  }
}

// The local-network switch: disabled with its reason against a daemon from before the setting,
// and a click on it changes the daemon's setting once the daemon has one.
TEST_F(ScreensTest, TheLocalNetworkSwitchShowsTheDaemonsSetting) {
  _prefs.values = {{"english", true}, {"onboarded", true}};
  open({920, 640}, nullptr);
  showPage(2);
  // The fake daemon's settings have no "local_network" at first, as with an older service. The
  // switch is there but disabled, and the reason stands beside it.
  QQuickItem* lan = item("local-network");
  EXPECT_TRUE(waitFor([&] { return visibleTexts().contains("This version of the VPN service does not offer it"); }));
  EXPECT_FALSE(lan->isEnabled());

  _daemon->settings.insert("local_network", false);
  // Read again by hand; changing the fake's settings does not tell the app anything.
  _state->_readSettings();
  ASSERT_TRUE(waitFor([&] { return lan->isEnabled(); }));
  EXPECT_TRUE(visibleTexts().contains("Devices on this network can reach this computer, and it can reach them."));
  click(lan);
  ASSERT_TRUE(waitFor([&] { return _daemon->settings.value("local_network") == QJsonValue(true); }));
  EXPECT_TRUE(waitFor([&] { return lan->property("checked").toBool() && lan->isEnabled(); }));
  // Changing one setting has to leave the other as it was.
  EXPECT_EQ(_daemon->settings.value("always_on"), QJsonValue(false));
  shoot("settings_local_network_en");
}

}  // namespace
}  // namespace orv::ui

int main(int argc, char** argv) {
  // Set only when the variable is empty, so a developer can choose another platform and watch the
  // windows. It has to happen before the application object exists, which loads the platform
  // plugin.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // The software renderer needs no graphics card or driver, so the pictures can be made on a build
  // machine. It must be chosen before the first window is created.
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  // As in the app; QTest's input helpers also take the application object for a QApplication.
  QApplication application(argc, argv);
  // One generic family for all tests, since text widths decide whether the checks for cut texts
  // pass.
  QApplication::setFont(QFont("sans"));
  // Controls take their style when the first QML using them is loaded, so this comes before any
  // test opens a window.
  orv::ui::useMaterialStyle();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
