// The "Launch & connect at startup" switch: the daemon's always-on setting read at start and after
// each change, the login autostart entry kept to it, and the switch disabled with its reason while
// the setting cannot be changed; the "Local network" switch on the same exchange. Headless,
// against a fake daemon on a real Unix socket.
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "ui/src/app_state.h"
#include "ui/src/autostart.h"
#include "ui/tests/support/fake_daemon.h"
#include "ui/tests/support/fakes.h"
#include "ui/tests/support/helpers.h"

namespace orv::ui {
namespace {

using testing::FakeDaemon;
using testing::waitFor;

// Runs a real `VpnAppState` and `LocalVpnService` against a fake daemon, with the tray, window and
// preferences faked and the socket and autostart entry inside a temporary directory. `SetUp`
// leaves the daemon running but creates no state, so a test can first alter the daemon or the
// preferences and then call `start`.
class AlwaysOnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(_dir.isValid());
    _paths.socket = _dir.filePath("control.sock");
    _paths.replyTimeout = std::chrono::milliseconds(2000);
    daemon = std::make_unique<FakeDaemon>(_paths.socket);
    ASSERT_TRUE(daemon->start());
    service = std::make_unique<LocalVpnService>(_paths);
    // English is chosen because the tests compare whole note texts; the Russian tests replace
    // these values before `start`.
    prefs.values = {{"english", true}, {"onboarded", true}};
  }
  // The state holds a bare pointer to the service, so it has to go first.
  void TearDown() override {
    state.reset();
    service.reset();
  }

  // With the default interval of a minute no timed poll should fall into a test, which keeps the
  // daemon's command counts predictable. Tests that wait for the app to notice a change by itself
  // pass a short one.
  VpnAppState& start(std::chrono::milliseconds pollInterval = std::chrono::minutes(1)) {
    state = std::make_unique<VpnAppState>(
        service.get(), VpnAppState::Platform{&tray, &window, &prefs, [] {}, pollInterval, &autostart});
    // Returns only after the first poll and the settings exchange have ended, so callers can check
    // values at once. It is an EXPECT because ASSERT needs a function returning void.
    EXPECT_TRUE(waitFor([this] { return !state->polling() && !state->settingsBusy(); }));
    return *state;
  }
  void change(bool on) {
    state->_setAlwaysOn(on);
    // A failed ASSERT leaves just this helper; the calling test goes on.
    ASSERT_TRUE(waitFor([this] { return !state->settingsBusy(); }));
  }
  bool entryExists() const { return QFile::exists(autostart.path()); }
  QByteArray lastLine() const { return daemon->lines.isEmpty() ? QByteArray() : daemon->lines.last(); }

  QTemporaryDir _dir;
  ServicePaths _paths;
  std::unique_ptr<FakeDaemon> daemon;
  std::unique_ptr<LocalVpnService> service;
  testing::FakeTray tray;
  testing::FakeWindow window;
  testing::FakePrefs prefs;
  // Built from `_dir`, which must therefore stay declared above it. The folder does not exist yet,
  // so enabling has to create it.
  AutostartFile autostart{_dir.filePath("config/autostart")};
  std::unique_ptr<VpnAppState> state;
};

// The note of a switch without a problem; with one, the problem's message and a space come before
// it.
const QString kWhat =
    "Blocks traffic from the start of the computer until the VPN is connected, and connects with your last "
    "selection. Disconnecting ends a session; the setting stays on.";

TEST_F(AlwaysOnTest, TheSwitchShowsAndChangesTheDaemonsSettingAndKeepsTheAutostartEntryToIt) {
  VpnAppState& app = start();
  // A read carries no "settings" object. The lines are compared as raw text, so key order and
  // spacing count too.
  EXPECT_EQ(lastLine(), R"({"command":"settings"})");
  EXPECT_FALSE(app.alwaysOn());
  EXPECT_TRUE(app.alwaysOnEnabled());
  EXPECT_EQ(app.alwaysOnNote(), kWhat);
  EXPECT_FALSE(entryExists());

  change(true);
  EXPECT_EQ(lastLine(), R"({"command":"settings","settings":{"always_on":true}})");
  EXPECT_TRUE(app.alwaysOn());
  EXPECT_EQ(daemon->settings.value("always_on"), true);
  ASSERT_TRUE(entryExists());
  QFile entry(autostart.path());
  ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
  const QByteArray text = entry.readAll();
  EXPECT_EQ(text, AutostartFile::contents());
  EXPECT_TRUE(text.contains("\nExec=/usr/lib/orvane/ui/orvane_vpn --hidden\n")) << text.toStdString();

  // Turning it off changes only the setting: no disconnect or connect is sent.
  change(false);
  EXPECT_FALSE(app.alwaysOn());
  EXPECT_FALSE(entryExists());
  EXPECT_EQ(daemon->commandCount("disconnect"), 0);
  EXPECT_EQ(daemon->commandCount("connect"), 0);
}

TEST_F(AlwaysOnTest, ASettingMadeElsewhereIsAdoptedAtStart) {
  // Set before `start`, so the very first read already finds the switch on, without any change
  // made through the app.
  daemon->settings = QJsonObject{{"always_on", true}};
  VpnAppState& app = start();
  EXPECT_TRUE(app.alwaysOn());
  EXPECT_TRUE(entryExists()) << "the app starts at login whenever the daemon connects at boot";
}

TEST_F(AlwaysOnTest, DisabledWithItsReasonWhileTheServiceIsUnavailable) {
  daemon->stop();
  // The short interval lets the app discover by its own polls that the daemon has come back or
  // gone.
  VpnAppState& app = start(std::chrono::milliseconds(100));
  EXPECT_FALSE(app.alwaysOnEnabled());
  EXPECT_EQ(app.alwaysOnNote(), "Unavailable while the VPN service is not running");
  app._setAlwaysOn(true);
  // Checked without waiting: a change asked for while the service is unavailable is dropped, not
  // queued.
  EXPECT_FALSE(app.settingsBusy());

  // Back: the setting is read again, also when it was known before the service went away.
  daemon->settings = QJsonObject{{"always_on", true}};
  ASSERT_TRUE(daemon->start());
  // The app has not read the setting so far; this is its first successful read.
  ASSERT_TRUE(waitFor([&] { return app.alwaysOnEnabled(); }));
  EXPECT_TRUE(app.alwaysOn());
  daemon->stop();
  ASSERT_TRUE(waitFor([&] { return !app.alwaysOnEnabled(); }));
  EXPECT_TRUE(app.alwaysOn()) << "the last value stays shown";
  daemon->settings = QJsonObject{{"always_on", false}};
  ASSERT_TRUE(daemon->start());
  // Waiting for both conditions matters: the old value true stays shown during the outage, and the
  // test needs the new false to have replaced it.
  ASSERT_TRUE(waitFor([&] { return app.alwaysOnEnabled() && !app.alwaysOn(); }));
  EXPECT_FALSE(entryExists());
}

TEST_F(AlwaysOnTest, ProblemsOfTheDaemonsSettingsAreSaid) {
  struct Case {
    const char* name;
    std::function<void(FakeDaemon&)> setUp;
    bool on;
    bool enabled;
    QString note;
  };
  const Case cases[] = {
      {"damaged settings file",
       [](FakeDaemon& d) {
         // Only "settings" gets the special answer; other commands keep the default one, so the
         // service still counts as available. The reply has "ok" true together with an "error", so
         // `SocketCall` delivers it as a success and the state has to look at the code inside it.
         d.respond = [&d](const QJsonObject& request) -> FakeDaemon::Answer {
           if (request.value("command") != "settings") return d.defaultAnswer(request);
           return {FakeDaemon::line(
               {{"ok", true}, {"settings", QJsonObject{{"always_on", true}}}, {"error", "settings_unreadable"}})};
         };
       },
       true, true,
       "The VPN service cannot read its settings: protection at startup stays on until a setting is changed. " +
           kWhat},
      {"a daemon without the command", [](FakeDaemon& d) { d.failures["settings"] = "unknown_command"; }, false,
       false, "This version of the VPN service does not offer it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The assignment destroys the previous daemon before `start` is called on the new one, which
    // uses the same path. The service can stay, since it opens a new connection for each request.
    daemon = std::make_unique<FakeDaemon>(_paths.socket);
    ASSERT_TRUE(daemon->start());
    c.setUp(*daemon);
    VpnAppState& app = start();
    EXPECT_EQ(app.alwaysOn(), c.on);
    EXPECT_EQ(app.alwaysOnEnabled(), c.enabled);
    EXPECT_EQ(app.alwaysOnNote(), c.note);
    // Later polls do not ask again.
    bool polled = false;
    // Polls by hand instead of waiting for the interval. The wait below also covers
    // `settingsBusy`, so that a settings request set off by the poll would be over before the
    // count is taken.
    app._poll([&] { polled = true; });
    ASSERT_TRUE(waitFor([&] { return polled && !app.settingsBusy(); }));
    // The one request is the read made in `start`; this round's daemon began with no commands.
    EXPECT_EQ(daemon->commandCount("settings"), 1);
    // Ends this round's state before the next round takes its daemon away.
    state.reset();
  }
}

TEST_F(AlwaysOnTest, AChangeTheDaemonCannotSaveLeavesEverythingAsItWas) {
  VpnAppState& app = start();
  // Set after `start`, so the initial read succeeds and just the change fails. The switch stays
  // enabled, unlike after "unknown_command", so the user can try again.
  daemon->failures["settings"] = "settings_write_failed";
  change(true);
  EXPECT_FALSE(app.alwaysOn());
  EXPECT_TRUE(app.alwaysOnEnabled());
  EXPECT_EQ(app.alwaysOnNote(), "The VPN service could not save the setting. " + kWhat);
  EXPECT_FALSE(entryExists());
}

TEST_F(AlwaysOnTest, TheNoteIsInRussianToo) {
  prefs.values = {{"english", false}, {"onboarded", true}};
  VpnAppState& app = start();
  EXPECT_EQ(app.alwaysOnNote(),
            QString("Блокирует трафик с момента включения компьютера до подключения VPN и подключается с вашим "
                    "последним выбором. Отключение завершает сеанс, настройка остаётся включённой."));
  daemon->stop();
  bool polled = false;
  // One poll by hand is enough for the app to find the daemon gone.
  app._poll([&] { polled = true; });
  ASSERT_TRUE(waitFor([&] { return polled; }));
  EXPECT_EQ(app.alwaysOnNote(), QString("Недоступно, пока служба VPN не запущена"));
}

// The "Local network" switch rides on the same settings exchange.
class LocalNetworkTest : public AlwaysOnTest {
 protected:
  void SetUp() override {
    AlwaysOnTest::SetUp();
    // Both keys are given, because the switch is offered only if the daemon's settings hold
    // "local_network". The base `SetUp` must run first, as it creates the daemon.
    daemon->settings = QJsonObject{{"always_on", false}, {"local_network", false}};
  }
  void open(bool on) {
    state->_setLocalNetwork(on);
    ASSERT_TRUE(waitFor([this] { return !state->settingsBusy(); }));
  }
};

const QString kLocalNetworkWhat = "Devices on this network can reach this computer, and it can reach them.";

TEST_F(LocalNetworkTest, TheSwitchShowsAndChangesOnlyTheLocalNetwork) {
  VpnAppState& app = start();
  EXPECT_FALSE(app.localNetwork());
  EXPECT_TRUE(app.localNetworkEnabled());
  EXPECT_EQ(app.localNetworkNote(), kLocalNetworkWhat);

  open(true);
  // The request names the changed key alone, so it cannot overwrite "always_on" with a value the
  // app read earlier.
  EXPECT_EQ(lastLine(), R"({"command":"settings","settings":{"local_network":true}})");
  EXPECT_TRUE(app.localNetwork());
  EXPECT_EQ(daemon->settings.value("local_network"), true);
  EXPECT_FALSE(app.alwaysOn()) << "the other setting is left alone";
  EXPECT_FALSE(entryExists());
  open(false);
  EXPECT_FALSE(app.localNetwork());
  // Counts cannot be negative, so a sum of 0 means neither command was sent.
  EXPECT_EQ(daemon->commandCount("disconnect") + daemon->commandCount("connect"), 0);

  // A change the daemon cannot save leaves the switch where it was, and says why.
  daemon->failures["settings"] = "settings_write_failed";
  open(true);
  EXPECT_FALSE(app.localNetwork());
  EXPECT_EQ(app.localNetworkNote(), "The VPN service could not save the setting. " + kLocalNetworkWhat);
}

TEST_F(LocalNetworkTest, DisabledWithItsReason) {
  struct Case {
    const char* name;
    std::function<void(FakeDaemon&)> setUp;
    QString note;
  };
  const Case cases[] = {
      {"a daemon from before the setting",
       [](FakeDaemon& d) {
         // The command works here but the key is absent. The note equals that of the next case,
         // though there the daemon refuses the whole command.
         d.settings = QJsonObject{{"always_on", true}};
       },
       "This version of the VPN service does not offer it"},
      {"a daemon without settings", [](FakeDaemon& d) { d.failures["settings"] = "unknown_command"; },
       "This version of the VPN service does not offer it"},
      {"no daemon", [](FakeDaemon& d) { d.stop(); }, "Unavailable while the VPN service is not running"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    daemon = std::make_unique<FakeDaemon>(_paths.socket);
    ASSERT_TRUE(daemon->start());
    // Applied after the daemon runs and before the app starts, so the app's first exchange already
    // meets the condition.
    c.setUp(*daemon);
    VpnAppState& app = start();
    EXPECT_FALSE(app.localNetworkEnabled());
    EXPECT_FALSE(app.localNetwork());
    EXPECT_EQ(app.localNetworkNote(), c.note);
    // `start` may already have sent a settings request, so the count is compared with this value
    // rather than with 0.
    const int before = daemon->commandCount("settings");
    app._setLocalNetwork(true);
    EXPECT_FALSE(app.settingsBusy()) << "nothing is asked of a daemon that cannot take it";
    EXPECT_EQ(daemon->commandCount("settings"), before);
    state.reset();
  }
}

TEST_F(LocalNetworkTest, TheNoteIsInRussianToo) {
  prefs.values = {{"english", false}, {"onboarded", true}};
  VpnAppState& app = start();
  EXPECT_EQ(app.localNetworkNote(),
            QString("Устройства этой сети могут обращаться к этому компьютеру, а он — к ним."));
}

TEST(AutostartFile, EnableWritesTheEntryOnceAndDisableRemovesIt) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // Neither "a" nor "b" exists, so `enable` has to make the whole path.
  AutostartFile entry(dir.filePath("a/b/autostart"));
  EXPECT_EQ(entry.path(), dir.filePath("a/b/autostart/orvane_vpn.desktop"));
  EXPECT_TRUE(entry.disable()) << "nothing to remove is no failure";
  ASSERT_TRUE(entry.enable());
  ASSERT_TRUE(QFile::exists(entry.path()));
  const QDateTime written = QFileInfo(entry.path()).lastModified();
  ASSERT_TRUE(entry.enable());
  // An unchanged time shows that a second `enable` leaves an existing entry alone instead of
  // writing it again.
  EXPECT_EQ(QFileInfo(entry.path()).lastModified(), written);
  const QByteArray text = AutostartFile::contents();
  EXPECT_TRUE(text.startsWith("[Desktop Entry]\nType=Application\n"));
  EXPECT_TRUE(text.contains("\nNoDisplay=true\n"));
  ASSERT_TRUE(entry.disable());
  EXPECT_FALSE(QFile::exists(entry.path()));
  // A folder that cannot be made is a failure.
  QFile blocker(dir.filePath("file"));
  // A regular file stands where a folder would be needed, so creating "file/autostart" fails
  // whatever rights the test runs with.
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  EXPECT_FALSE(AutostartFile(dir.filePath("file/autostart")).enable());
}

}  // namespace
}  // namespace orv::ui
