// The state object, headless, against a fake daemon on a real Unix socket and fake tray, window
// and preference store.
#include "ui/src/app_state.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "ui/src/identity.h"
#include "ui/tests/support/fake_daemon.h"
#include "ui/tests/support/fakes.h"
#include "ui/tests/support/helpers.h"

namespace orv::ui {
namespace {

using testing::FakeDaemon;
using testing::waitFor;

// Builds a daemon state record. The caller's own "protected" and "verified" win; otherwise
// "protected" is true for any name but "Disconnected", so record("Blocked") counts as protected,
// and "verified" is false. A "state" passed in extra is overwritten by name.
QJsonObject record(const QString& name, QJsonObject extra = {}) {
  extra.insert("state", name);
  if (!extra.contains("protected")) extra.insert("protected", name != "Disconnected");
  if (!extra.contains("verified")) extra.insert("verified", false);
  return extra;
}

// Four of the five parameters are strings in a fixed order (mode, country, protocol, server), so
// swapped arguments still compile. An empty string stands for no choice, as in the app's default
// selection.
QJsonObject selectionRecord(const QString& mode, const QString& country, const QString& protocol,
                            const QString& server, bool metered) {
  return {{"mode", mode}, {"country", country}, {"protocol", protocol}, {"server", server}, {"metered", metered}};
}

// Each test gets a fresh temporary directory, fake daemon and real LocalVpnService, but no state
// object: the test first fills prefs and daemon->state, then calls start(), since the first poll
// and the preference load happen there.
class AppStateTest : public ::testing::Test {
 protected:
  // The daemon listens before the service is built, and the script exists before anything can run
  // it. A fatal failure here makes GoogleTest skip the test body.
  void SetUp() override {
    ASSERT_TRUE(_dir.isValid());
    _paths.socket = _dir.filePath("control.sock");
    _paths.pkexec = _dir.filePath("pkexec");
    _paths.replyTimeout = std::chrono::milliseconds(2000);
    setScriptStatus(0);
    daemon = std::make_unique<FakeDaemon>(_paths.socket);
    ASSERT_TRUE(daemon->start());
    service = std::make_unique<LocalVpnService>(_paths);
  }

  // The state object holds raw pointers to the service and the fakes, so it goes first, then the
  // service. The daemon is still alive while both shut down.
  void TearDown() override {
    state.reset();
    service.reset();
  }

  // The pkexec stand-in: counts its runs and exits with `status`.
  void setScriptStatus(int status) {
    QFile file(_paths.pkexec);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // Every run appends its first argument as one line to the "runs" file, then exits with the
    // chosen status. Rewriting the script leaves that file alone, so the count carries on across
    // statuses: 126 and then 0 gives two runs.
    file.write(QString("#!/bin/sh\necho \"$1\" >> '%1'\nexit %2\n").arg(_dir.filePath("runs")).arg(status).toUtf8());
    // Closed before anyone runs it: Linux refuses to execute a file that is still open for
    // writing, and buffered text might not have reached the disk.
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  // A missing file means the script has not run yet, hence 0 rather than a failure. Otherwise
  // there is one newline for each run.
  int scriptRuns() {
    QFile file(_dir.filePath("runs"));
    if (!file.open(QIODevice::ReadOnly)) return 0;
    return int(file.readAll().count('\n'));
  }

  // Creates the state object and waits for its first poll. The timer ticks rarely unless asked.
  VpnAppState& start(std::chrono::milliseconds pollInterval = std::chrono::minutes(1)) {
    // The new object is built before the assignment destroys an old one, so a test that starts
    // twice resets state first; otherwise two state objects would briefly share the same tray and
    // window.
    state = std::make_unique<VpnAppState>(
        service.get(), VpnAppState::Platform{&tray, &window, &prefs, [this] { ++exits; }, pollInterval});
    // The first poll is followed by reading the daemon's settings.
    EXPECT_TRUE(waitFor([this] { return !state->polling() && !state->settingsBusy(); }));
    return *state;
  }

  // Runs one poll to its end, so a test can change daemon->state and then check what the app made
  // of it. With the default one-minute timer, a timer poll is unlikely to get in between.
  void poll() {
    bool done = false;
    state->_poll([&] { done = true; });
    ASSERT_TRUE(waitFor([&] { return done; }));
  }

  // Both flags matter: a command is followed by a fresh poll, and checks made between the two
  // would still see the state from before the command.
  void waitIdle() {
    ASSERT_TRUE(waitFor([this] { return !state->busy() && !state->polling(); }));
  }

  // Reads the menu set last, with separators as "-". At least one menu must have been set, because
  // last() may not be called on an empty list.
  QStringList menuKeys() const {
    QStringList keys;
    for (const TrayMenuItem& item : tray.menus.last()) keys << (item.separator ? "-" : item.key);
    return keys;
  }

  QTemporaryDir _dir;
  ServicePaths _paths;
  std::unique_ptr<FakeDaemon> daemon;
  std::unique_ptr<LocalVpnService> service;
  testing::FakeTray tray;
  testing::FakeWindow window;
  testing::FakePrefs prefs;
  int exits = 0;
  // Declared last, so that it is destroyed first even without TearDown: it points at the service,
  // tray, window and prefs above, and its exit callback captures the fixture.
  std::unique_ptr<VpnAppState> state;
};

TEST_F(AppStateTest, FirstStartUsesDefaultsInRussian) {
  VpnAppState& app = start();
  EXPECT_FALSE(app.english());
  EXPECT_TRUE(app.dark());
  EXPECT_FALSE(app.onboarded());
  EXPECT_TRUE(app.favorites().isEmpty());
  EXPECT_EQ(app.tab(), 0);
  EXPECT_EQ(app.selection(), Selection{});
  EXPECT_EQ(app.status(), "Готов к подключению");
  EXPECT_EQ(app.protectionText(), "Защищённая сессия не начата");
  // Connect waits for the first-run notice to be acknowledged.
  EXPECT_EQ(app.mainButtonLabel(), "Подключить");
  EXPECT_FALSE(app.mainButtonEnabled());
  // Running on defaults must not store them; a preference is written once the user changes it.
  EXPECT_TRUE(prefs.writes.isEmpty());
  EXPECT_EQ(daemon->commands(), QStringList({"status", "settings"}));

  EXPECT_EQ(tray.icon, QDir(QCoreApplication::applicationDirPath()).filePath("assets/tray.png"));
  EXPECT_TRUE(app.trayReady());
  EXPECT_EQ(menuKeys(), QStringList({"status", "-", "open", "connect", "disconnect", "-", "exit"}));
  EXPECT_EQ(tray.item("status")->label, "Готов к подключению");
  EXPECT_TRUE(tray.item("status")->disabled);
  EXPECT_EQ(tray.item("open")->label, "Открыть приложение");
  EXPECT_EQ(tray.item("connect")->label, "Подключить");
  // Unlike the main button, the tray's connect stays enabled before the notice is acknowledged,
  // because a click there has a use: it opens the window, as
  // TrayConnectBeforeTheNoticeOpensTheWindowAndSendsNothing checks.
  EXPECT_FALSE(tray.item("connect")->disabled);
  EXPECT_EQ(tray.item("disconnect")->label, "Отключить");
  EXPECT_TRUE(tray.item("disconnect")->disabled);
  EXPECT_EQ(tray.item("exit")->label, "Закрыть приложение");
  EXPECT_EQ(tray.toolTips.last(), "Orvane · Готов к подключению");
}

TEST_F(AppStateTest, PreferencesAreLoaded) {
  // The favorites are stored out of order on purpose: the app lists them sorted, so "b", "a" comes
  // back as "a", "b".
  prefs.values = {{"english", true}, {"dark", false}, {"onboarded", true}, {"favorites", QStringList{"b", "a"}}};
  VpnAppState& app = start();
  EXPECT_TRUE(app.english());
  EXPECT_FALSE(app.dark());
  EXPECT_TRUE(app.onboarded());
  EXPECT_EQ(app.favoritesList(), QStringList({"a", "b"}));
  EXPECT_EQ(app.status(), "Ready to connect");
  EXPECT_TRUE(app.mainButtonEnabled());
  EXPECT_EQ(tray.item("exit")->label, "Quit application");
}

TEST_F(AppStateTest, PreferenceStoreThatCannotOpenKeepsDefaultsInMemory) {
  prefs.opens = false;
  // These values differ from the defaults, so reading them from a store that did not open would
  // show at once in the checks below. Later changes still take effect in memory, without a write.
  prefs.values = {{"english", true}, {"onboarded", true}};
  VpnAppState& app = start();
  EXPECT_FALSE(app.english());
  EXPECT_FALSE(app.onboarded());
  app._toggleTheme();
  app._acknowledgeNotice();
  app._setEnglish(true);
  EXPECT_FALSE(app.dark());
  EXPECT_TRUE(app.onboarded());
  EXPECT_TRUE(prefs.writes.isEmpty());
}

TEST_F(AppStateTest, PreferenceWrites) {
  VpnAppState& app = start();
  // Counted before the theme toggle, so that the single extra menu below also proves that the
  // theme alone causes no tray update.
  const auto menus = tray.menus.size();
  app._toggleTheme();
  EXPECT_FALSE(app.dark());
  EXPECT_EQ(prefs.values.value("dark"), QVariant(false));
  app._acknowledgeNotice();
  EXPECT_EQ(prefs.values.value("onboarded"), QVariant(true));
  EXPECT_EQ(tray.menus.size(), menus + 1);  // the tray's signature includes the notice
  app._setEnglish(true);
  EXPECT_EQ(prefs.values.value("english"), QVariant(true));
  EXPECT_EQ(tray.item("open")->label, "Open application");
  EXPECT_EQ(prefs.writes, QStringList({"dark", "onboarded", "english"}));
}

TEST_F(AppStateTest, DaemonGoingAwayKeepsTheLastServerAndForgetsProtection) {
  prefs.values = {{"english", true}, {"onboarded", true}};
  // Server, protocol and verification are all filled in, so that the test can tell what survives
  // the loss of the daemon (server and protocol) from what must be forgotten (verified and
  // protected).
  daemon->state = record("Connected", {{"verified", true},
                                       {"google_verified", true},
                                       {"server_id", "srv-1"},
                                       {"protocol", "vless"},
                                       {"exit_ip", "203.0.113.9"}});
  // A short interval, because this test never polls by hand: the timer itself has to find the
  // daemon gone.
  VpnAppState& app = start(std::chrono::milliseconds(100));
  ASSERT_EQ(app.stateName(), "Connected");
  EXPECT_EQ(app.protectionText(), "Network protection active");

  daemon->stop();
  // The timer notices within its period.
  ASSERT_TRUE(waitFor([&] { return app.stateName() == "ServiceUnavailable"; }, 2000));
  EXPECT_EQ(app.status(), "Service unavailable");
  EXPECT_EQ(app.error(), "service_unavailable");
  EXPECT_EQ(app.protectionText(), "Protection state unknown");
  // Null, not false: with the daemon gone the app cannot know whether traffic is still protected,
  // and false would claim that it is not.
  EXPECT_TRUE(app.serviceState().value("protected").isNull());
  EXPECT_FALSE(app.verified());
  EXPECT_EQ(app.serviceState().value("server_id"), "srv-1");
  EXPECT_EQ(app.serviceState().value("protocol"), "vless");
  EXPECT_FALSE(app.active());
  EXPECT_FALSE(app.mainButtonEnabled());
  EXPECT_TRUE(app.showSetup());
  EXPECT_TRUE(app.showRestore());
  EXPECT_TRUE(tray.item("connect")->disabled);
}

TEST_F(AppStateTest, TrayConnectBeforeTheNoticeOpensTheWindowAndSendsNothing) {
  start();
  tray.click("connect");
  // The absence of a request cannot be waited for, so the event loop runs for a while to let a
  // wrongly sent command reach the daemon before the commands are compared.
  testing::settle();
  EXPECT_EQ(window.calls, QStringList({"show", "focus"}));
  EXPECT_EQ(daemon->commands(), QStringList({"status", "settings"}));
}

TEST_F(AppStateTest, TrayConnectWhileTheDaemonIsUnreachablePollsFirst) {
  prefs.values = {{"onboarded", true}};
  VpnAppState& app = start();
  ASSERT_EQ(app.stateName(), "Disconnected");
  // The app still holds "Disconnected" from its first poll. Acting on that cached state would send
  // a connect to a dead socket, so the click has to poll before it decides.
  daemon->stop();
  tray.click("connect");
  // Busy is set within the click itself, before the event loop runs again. Without that,
  // waitIdle() could return before the work had begun.
  EXPECT_TRUE(app.busy());
  waitIdle();
  // Only the fresh poll can have found the daemon gone; the window shows the way out.
  EXPECT_EQ(app.stateName(), "ServiceUnavailable");
  EXPECT_EQ(window.calls, QStringList({"show", "focus"}));
}

TEST_F(AppStateTest, TrayConnectSendsTheSelectionBetweenPolls) {
  prefs.values = {{"onboarded", true}};
  VpnAppState& app = start();
  tray.click("connect");
  waitIdle();
  // The first two come from start(). The click then adds a fresh status, the connect and a closing
  // status that picks up the effect of the command.
  EXPECT_EQ(daemon->commands(), QStringList({"status", "settings", "status", "connect", "status"}));
  // Index 3 is the connect in the list above. The whole line is compared, so a renamed, missing or
  // reordered member fails here, and so does leaving out the empty ones.
  EXPECT_EQ(
      daemon->lines[3],
      R"({"command":"connect","selection":{"mode":"auto","country":"","protocol":"","server":"","metered":false}})");
  EXPECT_TRUE(window.calls.isEmpty());
  EXPECT_TRUE(app.error().isEmpty());
}

TEST_F(AppStateTest, ConnectWhileActiveSendsNothing) {
  prefs.values = {{"onboarded", true}};
  // "Preparing" counts as active although nothing is connected yet. The click's own poll sees it
  // and the connect is dropped, which leaves one status beyond the two requests of start().
  daemon->state = record("Preparing");
  start();
  tray.click("connect");
  waitIdle();
  EXPECT_EQ(daemon->commands(), QStringList({"status", "settings", "status"}));
}

TEST_F(AppStateTest, CommandFailureIsShownAndFromTheTrayOpensTheWindow) {
  prefs.values = {{"onboarded", true}};
  daemon->state = record("Connected");
  daemon->failures["disconnect"] = "network_recovery_required";
  VpnAppState& app = start();
  // The state is "Connected", so the toggle disconnects. Coming from the page, its failure leaves
  // the window alone; the same failure from the tray must show the window, as the user could
  // otherwise miss it.
  app._toggle();
  waitIdle();
  EXPECT_EQ(app.commandResult(), "network_recovery_required");
  EXPECT_TRUE(app.showRestore());
  EXPECT_TRUE(window.calls.isEmpty());
  tray.click("disconnect");
  waitIdle();
  EXPECT_EQ(app.commandResult(), "network_recovery_required");
  EXPECT_EQ(window.calls, QStringList({"show", "focus"}));
}

TEST_F(AppStateTest, BusyGuardsKeepCommandsFromOverlapping) {
  prefs.values = {{"onboarded", true}};
  VpnAppState& app = start();
  // The daemon takes requests but holds back its answers, which keeps the first connect in flight
  // while the other actions are tried.
  daemon->holdAnswers = true;
  app._toggle();
  ASSERT_TRUE(app.busy());
  EXPECT_FALSE(app.mainButtonEnabled());
  EXPECT_TRUE(tray.item("connect")->disabled);
  EXPECT_TRUE(tray.item("disconnect")->disabled);

  // Four ways to start a second command: the button, setup, recovery and the tray. While busy each
  // must do nothing, not even open the recovery question.
  app._toggle();
  app._setup();
  app._recover();
  tray.click("connect");
  // Waits for the first connect to arrive, then lets the loop run on, so that a second one queued
  // by the calls above would have had time to show up.
  ASSERT_TRUE(waitFor([&] { return daemon->commandCount("connect") == 1; }));
  testing::settle();
  EXPECT_FALSE(app.confirmingRecovery());
  EXPECT_EQ(scriptRuns(), 0);
  EXPECT_EQ(daemon->commandCount("connect"), 1);

  daemon->holdAnswers = false;
  daemon->release();
  waitIdle();
  EXPECT_EQ(daemon->commandCount("connect"), 1);
  EXPECT_FALSE(tray.item("connect")->disabled);
}

TEST_F(AppStateTest, PollsNeverOverlap) {
  VpnAppState& app = start();
  daemon->holdAnswers = true;
  int finished = 0;
  // Three calls made at once share one request: start() made the first status, these add the
  // second, and the count stays at 2. Their callbacks are all kept until the shared poll ends.
  for (int i = 0; i < 3; ++i) app._poll([&] { ++finished; });
  ASSERT_TRUE(waitFor([&] { return daemon->commandCount("status") == 2; }));
  testing::settle();
  EXPECT_EQ(daemon->commandCount("status"), 2);
  EXPECT_EQ(finished, 0);
  daemon->release();
  // Every caller waiting on the poll in flight hears of its end.
  EXPECT_TRUE(waitFor([&] { return finished == 3; }));
  EXPECT_EQ(daemon->commandCount("status"), 2);
}

TEST_F(AppStateTest, TimerPolls) {
  start(std::chrono::milliseconds(50));
  // One status comes from start() and nothing else here asks for another, so reaching four takes
  // at least three polls made by the timer.
  EXPECT_TRUE(waitFor([&] { return daemon->commandCount("status") >= 4; }, 3000));
}

// The app as shipped polls every 2 seconds: the platform's default, which the app's entry uses.
TEST_F(AppStateTest, ProductionPollIntervalIsTwoSeconds) {
  VpnAppState::Platform platform;  // the interval left as the app's entry leaves it
  platform.tray = &tray;
  platform.window = &window;
  platform.prefs = &prefs;
  platform.exitApp = [this] { ++exits; };
  state = std::make_unique<VpnAppState>(service.get(), std::move(platform));
  EXPECT_EQ(state->pollInterval(), std::chrono::seconds(2));
  ASSERT_TRUE(waitFor([&] { return daemon->commandCount("status") == 1; }));
  // Measured from the moment the daemon has seen the first status. An early tick of 5 % would come
  // at 1900 ms, and the bound of 1800 leaves 100 ms for the delay in noticing; the 10 s limit
  // above it just allows for a slow machine.
  QElapsedTimer sincePoll;
  sincePoll.start();
  // The next tick comes no sooner than about 2 s (a coarse timer may fire 5 % early).
  ASSERT_TRUE(waitFor([&] { return daemon->commandCount("status") == 2; }, 10000));
  EXPECT_GE(sincePoll.elapsed(), 1800);
}

TEST_F(AppStateTest, SelectionOfAnActiveConnectionIsAdoptedButMeteredIsNot) {
  // The daemon's record says metered is true, while the expected selection has false: the other
  // four members are adopted and metered stays the app's own.
  daemon->state =
      record("Connected", {{"selection", selectionRecord("compatibility", "DE", "vless", "srv-9", true)}});
  VpnAppState& app = start();
  EXPECT_EQ(app.selection(), (Selection{"compatibility", "DE", "vless", "srv-9", false}));

  // Without a run the daemon's selection is only its last one; the app keeps its own.
  daemon->state = record("Disconnected", {{"selection", selectionRecord("auto", "FR", "", "", false)}});
  poll();
  EXPECT_EQ(app.selection(), (Selection{"compatibility", "DE", "vless", "srv-9", false}));

  // Members missing from an active run's selection read as their defaults.
  daemon->state = record("Reconnecting", {{"selection", QJsonObject{{"country", "NL"}}}});
  poll();
  // The selection is replaced as a whole, not merged: the earlier "compatibility", "vless" and
  // "srv-9" are gone, mode falls back to "auto" and the rest to empty strings.
  EXPECT_EQ(app.selection(), (Selection{"auto", "NL", "", "", false}));
}

TEST_F(AppStateTest, StatusRecordErrorAndMalformedReplies) {
  VpnAppState& app = start();
  daemon->state = record("Reconnecting", {{"error", "candidates_cooldown"}});
  poll();
  EXPECT_EQ(app.error(), "candidates_cooldown");
  daemon->state = record("Connected", {{"verified", true}});
  poll();
  EXPECT_EQ(app.error(), "");
  EXPECT_TRUE(app.verified());
  // A reply whose state is not a record changes nothing.
  daemon->respond = [](const QJsonObject&) {
    return FakeDaemon::Answer{R"({"ok":true,"state":"Offline"})"
                              "\n"};
  };
  // The helper also checks that a poll with a malformed reply still reports its end; if it did
  // not, callers waiting on it would hang.
  poll();
  EXPECT_EQ(app.stateName(), "Connected");
}

TEST_F(AppStateTest, TrayIsUpdatedOnlyWhenItsSignatureChanges) {
  prefs.values = {{"english", true}};
  VpnAppState& app = start();
  // Both counts are kept because the menu and the tooltip are separate calls to the tray, and
  // neither may be repeated for an unchanged state.
  const auto menus = tray.menus.size(), tips = tray.toolTips.size();
  poll();
  poll();
  EXPECT_EQ(tray.menus.size(), menus);
  EXPECT_EQ(tray.toolTips.size(), tips);

  daemon->state = record("Connected", {{"verified", true}, {"exit_ip", "203.0.113.1"}});
  poll();
  ASSERT_EQ(tray.menus.size(), menus + 1);
  EXPECT_EQ(tray.item("status")->label, "Connected");
  EXPECT_TRUE(tray.item("connect")->disabled);
  EXPECT_FALSE(tray.item("disconnect")->disabled);
  // The label changes with the connection, because exiting the app leaves the VPN running in the
  // daemon.
  EXPECT_EQ(tray.item("exit")->label, "Close UI (keep VPN running)");
  EXPECT_EQ(tray.toolTips.last(), "Orvane · Connected");

  // A change that the tray does not show makes no tray call.
  daemon->state.insert("exit_ip", "203.0.113.2");
  poll();
  EXPECT_EQ(tray.menus.size(), menus + 1);
  EXPECT_EQ(app.serviceState().value("exit_ip"), "203.0.113.2");
}

TEST_F(AppStateTest, FailedTrayUpdateLeavesTheAppWithoutTray) {
  VpnAppState& app = start();
  const auto menus = tray.menus.size();
  // One failed update marks the tray as unusable for good: the next poll brings a new state with
  // the tray working again, yet no menu is sent, and closing the window quits instead of hiding
  // it.
  tray.menuFails = true;
  app._acknowledgeNotice();
  EXPECT_FALSE(app.trayReady());
  tray.menuFails = false;
  daemon->state = record("Connected");
  poll();
  EXPECT_EQ(tray.menus.size(), menus);
  window.requestClose();
  EXPECT_TRUE(window.calls.isEmpty());
  EXPECT_EQ(exits, 1);
}

// Without a tray a hidden window could never come back: closing it quits the app.
TEST_F(AppStateTest, CloseHidesWithATrayAndQuitsWithout) {
  start();
  window.requestClose();
  EXPECT_EQ(window.calls, QStringList{"hide"});
  EXPECT_EQ(exits, 0);
  // The first state object must let go of the tray and window before the second one attaches to
  // them, or both would react to the next close request.
  state.reset();

  window.calls.clear();
  tray.present = false;
  tray.menus.clear();
  daemon->state = record("Connected");
  VpnAppState& app = start();
  EXPECT_FALSE(app.trayReady());
  EXPECT_TRUE(tray.menus.isEmpty());
  window.requestClose();
  EXPECT_TRUE(window.calls.isEmpty());
  EXPECT_EQ(exits, 1);
  // Quitting sends nothing: the connection stays up in the daemon.
  EXPECT_EQ(daemon->commands(), QStringList({"status", "settings", "status", "settings"}));
}

TEST_F(AppStateTest, TrayGoneWhileTheWindowIsHiddenShowsTheWindow) {
  VpnAppState& app = start();
  window.requestClose();
  ASSERT_FALSE(window.visible());
  poll();
  EXPECT_EQ(window.calls, QStringList{"hide"});  // the tray is still there

  tray.present = false;
  // Each poll checks that the tray is still there. This is how a window hidden behind a vanished
  // tray comes back, since the user has no icon left to click.
  poll();
  EXPECT_FALSE(app.trayReady());
  EXPECT_EQ(window.calls, QStringList({"hide", "show", "focus"}));
  window.requestClose();
  EXPECT_EQ(exits, 1);
}

TEST_F(AppStateTest, TrayGoneWhileTheWindowIsShownQuitsOnClose) {
  VpnAppState& app = start();
  tray.present = false;
  // No poll runs after the tray disappears, so the close request has to check for the tray itself;
  // relying on the last known trayReady() would hide the window with no way back.
  window.requestClose();
  EXPECT_FALSE(app.trayReady());
  EXPECT_TRUE(window.calls.isEmpty());
  EXPECT_EQ(exits, 1);
}

TEST_F(AppStateTest, TrayOpenAndExit) {
  daemon->state = record("Connected");
  start();
  tray.click("open");
  // A click on the icon does the same as the menu's "open", so the window is shown and focused
  // twice in all.
  emit tray.iconClicked();
  EXPECT_EQ(window.calls, QStringList({"show", "focus", "show", "focus"}));
  tray.click("exit");
  testing::settle();
  EXPECT_EQ(exits, 1);
  // Leaving sends nothing: the connection stays up in the daemon.
  EXPECT_EQ(daemon->commands(), QStringList({"status", "settings"}));
}

TEST_F(AppStateTest, RecoveryAsksFirstAndReportsItsOutcome) {
  // "Blocked" counts as active, so the main button offers to disconnect, and the error code is
  // what makes the restore action appear.
  daemon->state = record("Blocked", {{"error", "network_recovery_required"}});
  VpnAppState& app = start();
  EXPECT_EQ(app.status(), "Подключение приостановлено");
  EXPECT_TRUE(app.showRestore());
  EXPECT_FALSE(app.showSetup());
  // Disconnect never waits for the first-run notice.
  EXPECT_EQ(app.mainButtonLabel(), "Отключить");
  EXPECT_TRUE(app.mainButtonEnabled());

  app._recover();
  EXPECT_TRUE(app.confirmingRecovery());
  app._answerRecovery(false);
  testing::settle();
  EXPECT_FALSE(app.confirmingRecovery());
  EXPECT_EQ(scriptRuns(), 0);

  // Exit status 126 is reported as cancelled, while 1 is reported as failed in
  // CommandResultOutlivesPolls, so the two lead to different messages.
  setScriptStatus(126);
  app._recover();
  app._answerRecovery(true);
  EXPECT_TRUE(app.busy());
  EXPECT_TRUE(app.error().isEmpty());
  waitIdle();
  EXPECT_EQ(scriptRuns(), 1);
  EXPECT_EQ(app.commandResult(), "recovery_cancelled");
  // Still the one status from start(): a cancelled recovery changed nothing, so no poll follows
  // it.
  EXPECT_EQ(daemon->commandCount("status"), 1);

  // A successful recovery stops the service; the page says how to start it again.
  setScriptStatus(0);
  daemon->stop();
  app._recover();
  app._answerRecovery(true);
  waitIdle();
  EXPECT_EQ(scriptRuns(), 2);
  EXPECT_EQ(app.stateName(), "ServiceUnavailable");
  EXPECT_EQ(app.commandResult(), "network_restored");
  EXPECT_TRUE(app.showCommandResult());
  EXPECT_EQ(app.message(app.commandResult()),
            "Доступ в интернет восстановлен. «Завершить установку» снова запустит службу VPN.");
  poll();
  EXPECT_EQ(app.commandResult(), "network_restored");
}

// The outcome of a command stays until the next command or until dismissed; polls, which
// report the daemon's own error, leave it alone.
TEST_F(AppStateTest, CommandResultOutlivesPolls) {
  prefs.values = {{"onboarded", true}};
  daemon->state = record("Blocked", {{"error", "network_recovery_required"}});
  VpnAppState& app = start();

  setScriptStatus(1);
  app._recover();
  app._answerRecovery(true);
  waitIdle();
  // The daemon no longer reports an error, so from here on the command result alone keeps the
  // restore action on offer. That is why dismissing it below also removes the action.
  daemon->state = record("Disconnected");
  poll();
  poll();
  EXPECT_EQ(app.error(), "");
  EXPECT_EQ(app.commandResult(), "recovery_failed");
  EXPECT_TRUE(app.showCommandResult());
  EXPECT_TRUE(app.showRestore());  // the way out after a failed recovery stays offered

  app._dismissCommandResult();
  EXPECT_EQ(app.commandResult(), "");
  EXPECT_FALSE(app.showRestore());

  // A refused selection keeps its (fallback) sentence; the next command clears it.
  daemon->failures["connect"] = "invalid_selection";
  app._toggle();
  waitIdle();
  poll();
  EXPECT_EQ(app.commandResult(), "invalid_selection");
  daemon->failures.clear();
  app._toggle();
  // Checked before waiting: the old result is cleared when the next command starts, not when it
  // ends, so a stale message never shows beside a running command.
  EXPECT_EQ(app.commandResult(), "");
  waitIdle();
  EXPECT_EQ(app.commandResult(), "");

  // The same code in the state record is shown once.
  daemon->state = record("Blocked", {{"error", "network_recovery_required"}});
  daemon->failures["disconnect"] = "network_recovery_required";
  poll();
  app._toggle();
  waitIdle();
  poll();
  EXPECT_EQ(app.commandResult(), "network_recovery_required");
  EXPECT_EQ(app.error(), "network_recovery_required");
  // The result and the record's error hold the same code, and the error is already on the page, so
  // the separate notice is held back although commandResult() keeps its value.
  EXPECT_FALSE(app.showCommandResult());
}

TEST_F(AppStateTest, SetupReportsItsOwnError) {
  // Stopped before start(), so that the very first poll fails and the app opens in
  // "ServiceUnavailable", the state in which setup is offered.
  daemon->stop();
  VpnAppState& app = start();
  ASSERT_EQ(app.stateName(), "ServiceUnavailable");
  setScriptStatus(1);
  app._setup();
  waitIdle();
  // Setup keeps its failure apart from error(), which the polls own and still set to
  // "service_unavailable".
  EXPECT_EQ(app.setupError(), "setup_failed");
  EXPECT_EQ(app.error(), "service_unavailable");

  ASSERT_TRUE(daemon->start());
  setScriptStatus(0);
  app._setup();
  // Cleared as soon as setup begins, before its outcome is known, so the earlier failure does not
  // stand next to the new attempt.
  EXPECT_TRUE(app.setupError().isEmpty());
  waitIdle();
  EXPECT_EQ(app.stateName(), "Disconnected");
  EXPECT_EQ(scriptRuns(), 2);
}

// A failed setup's notice goes once the service is reachable, however it became so.
TEST_F(AppStateTest, SetupNoticeGoesWithTheFirstSuccessfulPoll) {
  daemon->stop();
  VpnAppState& app = start();
  setScriptStatus(126);
  app._setup();
  waitIdle();
  EXPECT_EQ(app.setupError(), "setup_cancelled");
  poll();
  EXPECT_EQ(app.setupError(), "setup_cancelled");  // still unreachable

  ASSERT_TRUE(daemon->start());
  poll();
  EXPECT_EQ(app.stateName(), "Disconnected");
  EXPECT_TRUE(app.setupError().isEmpty());
}

TEST_F(AppStateTest, AutomaticSelectionDisconnectsFirst) {
  prefs.values = {{"english", true}};
  daemon->state = record("Connected", {{"selection", selectionRecord("auto", "", "", "srv-9", false)}});
  VpnAppState& app = start();
  ASSERT_EQ(app.server(), "srv-9");
  EXPECT_TRUE(app.showAutoSelect());
  EXPECT_EQ(app.autoSelectLabel(), "Disconnect and use automatic selection");

  // A disconnect that fails keeps the pin.
  daemon->failures["disconnect"] = "network_recovery_required";
  app._clearPinnedServer();
  waitIdle();
  EXPECT_EQ(app.server(), "srv-9");

  daemon->failures.clear();
  // Switches the state when the disconnect arrives and before the answer goes out, so the poll
  // after the command reads "Disconnected". The default answer still gives the reply itself.
  daemon->respond = [this](const QJsonObject& request) {
    if (request.value("command") == "disconnect") daemon->state = record("Disconnected");
    return daemon->defaultAnswer(request);
  };
  app._clearPinnedServer();
  EXPECT_TRUE(waitFor([&] { return app.server().isEmpty(); }));
  // One disconnect failed and kept the pin, the other succeeded and cleared it: the pin is dropped
  // after the daemon has agreed, not when the button is pressed.
  EXPECT_EQ(daemon->commandCount("disconnect"), 2);
}

TEST_F(AppStateTest, AutomaticSelectionWithoutAConnectionOnlyUnpins) {
  // The pin cannot be preset, so it is adopted from an active run first; the following
  // "Disconnected" then leaves it in place, as an idle daemon's selection is ignored.
  daemon->state = record("Connected", {{"selection", selectionRecord("auto", "", "", "srv-9", false)}});
  VpnAppState& app = start();
  daemon->state = record("Disconnected");
  poll();
  ASSERT_EQ(app.server(), "srv-9");
  EXPECT_EQ(app.autoSelectLabel(), "Вернуть автовыбор");
  app._clearPinnedServer();
  EXPECT_TRUE(app.server().isEmpty());
  EXPECT_EQ(daemon->commandCount("disconnect"), 0);
}

TEST_F(AppStateTest, CatalogRefreshes) {
  VpnAppState& app = start();
  // The 5 is not an object and is dropped without rejecting the rest: three elements become two
  // records, with "b" moving up to index 1.
  daemon->catalog =
      QJsonObject{{"records", QJsonArray{QJsonObject{{"server_id", "a"}}, 5, QJsonObject{{"server_id", "b"}}}}};
  daemon->holdAnswers = true;
  // Selecting the servers tab asks for the catalog each time, but a load already in flight absorbs
  // the repeats, so the daemon sees one request.
  for (int i = 0; i < 3; ++i) app._selectTab(1);
  EXPECT_TRUE(app.catalogLoading());
  EXPECT_EQ(app.tab(), 1);
  testing::settle();
  daemon->holdAnswers = false;
  daemon->release();
  ASSERT_TRUE(waitFor([&] { return !app.catalogLoading(); }));
  EXPECT_EQ(daemon->commandCount("catalog"), 1);
  ASSERT_EQ(app.records().size(), 2);
  EXPECT_EQ(app.records()[1].toObject().value("server_id"), "b");

  // A catalog without records keeps the list.
  daemon->catalog = QJsonObject{};
  app._catalog();
  ASSERT_TRUE(waitFor([&] { return !app.catalogLoading(); }));
  EXPECT_EQ(app.records().size(), 2);

  // A failed request empties the list, unlike the reply without records above, which keeps the two
  // entries already there.
  daemon->failures["catalog"] = "catalog_unavailable";
  app._catalog();
  ASSERT_TRUE(waitFor([&] { return !app.catalogLoading(); }));
  EXPECT_EQ(app.catalogError(), "catalog_unavailable");
  EXPECT_TRUE(app.records().isEmpty());

  app._selectTab(0);
  // There is no such tab, so the call is ignored and the current one stays.
  app._selectTab(7);
  EXPECT_EQ(app.tab(), 0);
}

// The server ids of the servers page's cards, in order.
QStringList cardIds(VpnAppState& app) {
  QStringList ids;
  for (const ServerCard& card : app.serverCards()->cards()) ids << card.serverId;
  return ids;
}

QStringList choiceValues(const QVariantList& choices) {
  QStringList values;
  for (const QVariant& choice : choices) values << choice.toMap().value("value").toString();
  return values;
}

// Keeps the order given, and every server gets the protocol "vless", so tests that use it differ
// by id and country alone.
QJsonObject catalogOf(std::initializer_list<std::pair<const char*, const char*>> servers) {
  QJsonArray records;
  for (const auto& [id, country] : servers)
    records.append(QJsonObject{{"server_id", id}, {"country", country}, {"protocol", "vless"}});
  return {{"records", records}};
}

TEST_F(AppStateTest, SearchFiltersTheServersAndSurvivesPageChanges) {
  // The second id contains "de" although its country is NL, which shows that the search matches
  // text anywhere in the id.
  daemon->catalog = catalogOf({{"de-fra-014", "DE"}, {"nl-ams-de2", "NL"}, {"fr-par-001", "FR"}});
  VpnAppState& app = start();
  app._selectTab(1);
  ASSERT_TRUE(waitFor([&] { return !app.catalogLoading(); }));
  EXPECT_EQ(cardIds(app), QStringList({"de-fra-014", "nl-ams-de2", "fr-par-001"}));

  app._setQuery("de");
  EXPECT_EQ(cardIds(app), QStringList({"de-fra-014", "nl-ams-de2"}));
  EXPECT_FALSE(app.showNoServers());
  app._setQuery("xyz");
  EXPECT_TRUE(cardIds(app).isEmpty());
  EXPECT_TRUE(app.showNoServers());

  app._selectTab(0);
  // Coming back loads the catalog again, so the last check also covers the kept query being
  // applied to freshly loaded records.
  app._selectTab(1);
  EXPECT_EQ(app.query(), "xyz");
  ASSERT_TRUE(waitFor([&] { return !app.catalogLoading(); }));
  EXPECT_TRUE(cardIds(app).isEmpty());
}

TEST_F(AppStateTest, EmptyListTextGivesWayToTheNotice) {
  prefs.values = {{"english", true}};
  VpnAppState& app = start();
  app._catalog();
  ASSERT_TRUE(waitFor([&] { return !app.catalogLoading(); }));
  EXPECT_TRUE(app.records().isEmpty());
  EXPECT_TRUE(app.showNoServers());
  EXPECT_EQ(app.serversNotice(), "");

  // The connection's own error shows when the catalog has none; the catalog's comes first.
  daemon->state = record("Blocked", {{"error", "network_offline"}});
  poll();
  EXPECT_FALSE(app.showNoServers());
  EXPECT_EQ(app.serversNotice(), "Offline. Waiting for your network.");
  daemon->failures["catalog"] = "catalog_unavailable";
  app._catalog();
  EXPECT_FALSE(app.showNoServers());  // never while loading
  ASSERT_TRUE(waitFor([&] { return !app.catalogLoading(); }));
  EXPECT_EQ(app.serversNotice(), "The catalog is unavailable. Try again later.");
}

TEST_F(AppStateTest, PinningShowsTheConnectionPageWithoutConnecting) {
  prefs.values = {{"onboarded", true}};
  daemon->catalog = catalogOf({{"de-fra-014", "DE"}, {"at-vie-003", "AT"}});
  VpnAppState& app = start();
  app._selectTab(1);
  ASSERT_TRUE(waitFor([&] { return !app.catalogLoading(); }));
  // Pinning stores the server and returns to the connection page in the same call; connecting is
  // left to the user, which the settle and the zero count below confirm.
  app._selectServer("at-vie-003");
  EXPECT_EQ(app.server(), "at-vie-003");
  EXPECT_EQ(app.tab(), 0);
  EXPECT_EQ(app.pinnedServerText(), "at-vie-003");
  EXPECT_TRUE(app.showAutoSelect());
  testing::settle();
  EXPECT_EQ(daemon->commandCount("connect"), 0);

  // The mode keeps the pin; a country or a protocol of the user's choosing replaces it.
  app._setMode("compatibility");
  EXPECT_EQ(app.selection(), (Selection{"compatibility", "", "", "at-vie-003", false}));
  app._setCountry("DE");
  EXPECT_EQ(app.selection(), (Selection{"compatibility", "DE", "", "", false}));
  EXPECT_EQ(app.pinnedServerText(), "Автоматически");
  app._selectServer("de-fra-014");
  app._setProtocol("vless");
  EXPECT_EQ(app.selection(), (Selection{"compatibility", "DE", "vless", "", false}));

  // The settings page's automatic selection only unpins.
  app._selectServer("de-fra-014");
  app._useAutomaticSelection();
  EXPECT_TRUE(app.server().isEmpty());
  app._setMetered(true);
  app._toggle();
  waitIdle();
  // The newest request is the status that follows every command sent this way, so the connect is
  // the one before it.
  EXPECT_EQ(daemon->lines.last(), R"({"command":"status"})");
  EXPECT_EQ(
      daemon->lines[daemon->lines.size() - 2],
      R"({"command":"connect","selection":{"mode":"compatibility","country":"DE","protocol":"vless","server":"","metered":true}})");
}

TEST_F(AppStateTest, CurrentCountryStaysOfferedAndSelected) {
  // Covers both edge cases of the country list: "de" and "DE" are different values, sorted with
  // capitals first, and an empty country adds no entry, since "" already means automatic at index
  // 0.
  daemon->catalog = catalogOf({{"de-1", "de"}, {"de-2", "DE"}, {"at-1", "AT"}, {"x", ""}});
  VpnAppState& app = start();
  app._catalog();
  ASSERT_TRUE(waitFor([&] { return !app.catalogLoading(); }));
  EXPECT_EQ(choiceValues(app.countryChoices()), QStringList({"", "AT", "DE", "de"}));
  EXPECT_EQ(app.countryIndex(), 0);
  EXPECT_EQ(choiceValues(app.protocolChoices()), QStringList({"", "vless"}));

  app._setCountry("de");
  EXPECT_EQ(app.countryIndex(), 3);
  // A refreshed catalog without the chosen country still offers it.
  daemon->catalog = catalogOf({{"se-1", "SE"}, {"at-1", "AT"}});
  app._catalog();
  ASSERT_TRUE(waitFor([&] { return !app.catalogLoading(); }));
  EXPECT_EQ(choiceValues(app.countryChoices()), QStringList({"", "AT", "SE", "de"}));
  EXPECT_EQ(app.countryIndex(), 3);
  EXPECT_EQ(app.country(), "de");

  // So does a country adopted from the daemon's run.
  daemon->state = record("Connecting", {{"selection", selectionRecord("auto", "NL", "wireguard", "", false)}});
  poll();
  // "de" has vanished: beyond the catalog's own countries, the list keeps the one now selected,
  // not earlier choices. "NL" is sorted in between "AT" and "SE", which gives index 2.
  EXPECT_EQ(choiceValues(app.countryChoices()), QStringList({"", "AT", "NL", "SE"}));
  EXPECT_EQ(app.countryIndex(), 2);
  EXPECT_EQ(choiceValues(app.protocolChoices()), QStringList({"", "vless", "wireguard"}));
  EXPECT_EQ(app.protocolIndex(), 2);
}

TEST_F(AppStateTest, FavoritesArePersistedWholeOnlyOnceTheStoreIsOpen) {
  daemon->catalog = catalogOf({{"a", "DE"}, {"b", "NL"}});
  {
    prefs.opens = false;
    VpnAppState& app = start();
    app._catalog();
    ASSERT_TRUE(waitFor([&] { return !app.catalogLoading(); }));
    app._toggleFavorite("b");
    EXPECT_EQ(app.favoritesList(), QStringList{"b"});
    EXPECT_FALSE(app.serverCards()->cards()[0].favorite);
    EXPECT_TRUE(app.serverCards()->cards()[1].favorite);
    EXPECT_TRUE(prefs.writes.isEmpty());
    // The favorites are stored as a whole list, so writing just "b" without having read the store
    // would wipe what it already holds, such as the "old" of the second half.
    EXPECT_FALSE(prefs.values.contains("favorites"));
  }

  state.reset();
  prefs.opens = true;
  prefs.values = {{"favorites", QStringList{"old"}}};
  VpnAppState& app = start();
  app._toggleFavorite("b");
  // The new favorite joins the one loaded from the store, and the full list is written in sorted
  // order.
  EXPECT_EQ(prefs.values.value("favorites"), QVariant(QStringList({"b", "old"})));
  app._toggleFavorite("old");
  EXPECT_EQ(prefs.values.value("favorites"), QVariant(QStringList({"b"})));
  app._toggleFavorite("");  // a record without a server id has nothing to remember
  EXPECT_EQ(prefs.writes, QStringList({"favorites", "favorites"}));
}

TEST_F(AppStateTest, SelectionIsFrozenWhileActiveButTheLanguageIsNot) {
  daemon->catalog = catalogOf({{"de-1", "DE"}, {"at-1", "AT"}});
  daemon->state =
      record("Connected", {{"verified", true}, {"selection", selectionRecord("auto", "DE", "", "", false)}});
  VpnAppState& app = start();
  app._catalog();
  ASSERT_TRUE(waitFor([&] { return !app.catalogLoading(); }));
  ASSERT_TRUE(app.active());
  EXPECT_FALSE(app.selectionEnabled());

  // Each setter has to refuse by itself while a run is active; a disabled control on the page
  // would not stop a direct call like these.
  app._selectServer("at-1");
  app._setMode("compatibility");
  app._setCountry("AT");
  app._setProtocol("vless");
  app._setMetered(true);
  EXPECT_EQ(app.selection(), (Selection{"auto", "DE", "", "", false}));
  EXPECT_EQ(app.tab(), 0);
  app._setEnglish(true);
  EXPECT_TRUE(app.english());
  EXPECT_EQ(prefs.values.value("english"), QVariant(true));

  daemon->state = record("Disconnected");
  poll();
  EXPECT_TRUE(app.selectionEnabled());
  app._setCountry("AT");
  EXPECT_EQ(app.country(), "AT");
}

TEST_F(AppStateTest, LanguageSwitchRelabelsBothPagesAndTheTray) {
  daemon->catalog = QJsonObject{
      {"records",
       QJsonArray{QJsonObject{
           {"server_id", "de-1"}, {"country", "DE"}, {"protocol", "vless"}, {"site_throughput_mbps", 95}}}}};
  VpnAppState& app = start();
  app._catalog();
  ASSERT_TRUE(waitFor([&] { return !app.catalogLoading(); }));
  int choiceChanges = 0;
  // Counts how often the dropdowns are rebuilt. Two language switches must give two signals, and a
  // poll without news none, or an open dropdown could be disturbed at every tick.
  QObject::connect(&app, &VpnAppState::choicesChanged, [&] { ++choiceChanges; });

  // The app starts in Russian, so the first row is a real switch to English and the second a
  // switch back. The server id and the unit stay the same in both languages.
  const struct {
    bool english;
    const char *languageLabel, *body, *automatic, *mode, *open;
  } rows[] = {
      {true, "Русский интерфейс", "de-1\nSite measurement: 95 Mbps", "Automatic", "Auto — speed & camouflage",
       "Open application"},
      {false, "English interface", "de-1\nЗамер сайта: 95 Mbps", "Автоматически", "Авто — скорость и маскировка",
       "Открыть приложение"},
  };
  for (const auto& row : rows) {
    app._setEnglish(row.english);
    EXPECT_EQ(app.languageLabel(), row.languageLabel);
    EXPECT_EQ(app.serverCards()->cards()[0].body, row.body);
    EXPECT_EQ(app.countryChoices()[0].toMap().value("label"), row.automatic);
    EXPECT_EQ(app.pinnedServerText(), row.automatic);
    EXPECT_EQ(app.modeChoices()[0].toMap().value("label"), row.mode);
    EXPECT_EQ(tray.item("open")->label, row.open);
  }
  EXPECT_EQ(choiceChanges, 2);
  // A poll that changes nothing leaves the dropdowns alone.
  poll();
  EXPECT_EQ(choiceChanges, 2);
}

TEST_F(AppStateTest, ResultsAfterTheStateIsGoneAreDropped) {
  prefs.values = {{"onboarded", true}};
  VpnAppState& app = start();
  // Leaves a connect, a catalog request and a poll without answers, so that their results are
  // still to come when the state object is destroyed.
  daemon->holdAnswers = true;
  app._toggle();
  app._catalog();
  app._poll();
  testing::settle();
  const auto menus = tray.menus.size();
  state.reset();
  daemon->release();
  // The service is still alive and can receive the released answers, so a callback that kept using
  // the destroyed state object would run within this wait.
  testing::settle(200);
  EXPECT_EQ(tray.menus.size(), menus);
  EXPECT_TRUE(window.calls.isEmpty());
  // The tray's signals no longer reach anything.
  tray.click("connect");
  window.requestClose();
  EXPECT_TRUE(window.calls.isEmpty());
}

// The desktop finds the window's launcher and icon by the name the app gives itself (Wayland's
// app id): the installed desktop entry and the icon carry that name.
TEST(AppIdentityTest, DesktopEntryIsNamedAsTheAppNamesItself) {
  QFile entry(QString(ORV_UI_SOURCE_DIR "/../packaging/%1.desktop").arg(kDesktopFileName));
  ASSERT_TRUE(entry.open(QIODevice::ReadOnly)) << entry.fileName().toStdString();
  const QString text = QString::fromUtf8(entry.readAll());
  // The newlines on both sides make this match a whole line, so a longer icon name or another key
  // ending in "Icon" does not pass. The next check pins the launch command in the same way,
  // without arguments.
  EXPECT_TRUE(text.contains(QString("\nIcon=%1\n").arg(kDesktopFileName))) << text.toStdString();
  EXPECT_TRUE(text.contains("\nExec=/usr/lib/orvane/ui/orvane_vpn\n")) << text.toStdString();
}

}  // namespace
}  // namespace orv::ui
