/*
 * Holds what the window and the tray show, and turns user actions into requests to the local
 * daemon. A status poll replaces _serviceState, and the getters derive button, notice and timer
 * state from it; _redraw then rebuilds the lists and signals the window, while _syncTray brings
 * the tray in line. Connection, recovery and setup commands share _busy, so one runs at a time,
 * and after a successful reply they poll again before releasing it, so the result shown comes from
 * the daemon. Settings and catalog requests have flags of their own and can overlap a command.
 * Stored preferences are read once, during construction, and written back as the user changes
 * them.
 */
#include "ui/src/app_state.h"

#include <QCoreApplication>
#include <QDir>

#include <algorithm>
#include <utility>

#include <unistd.h>

#include "ui/src/connection_view.h"
#include "ui/src/countries.h"
#include "ui/src/messages.h"
#include "ui/src/servers_view.h"
#include "ui/src/settings_view.h"
#include "ui/src/tray_kind.h"

namespace orv::ui {
namespace {

const QString kDisconnected = QStringLiteral("Disconnected");
// _poll writes this name into the state itself when a status request fails, so an unreachable
// daemon is handled as one more state.
const QString kServiceUnavailable = QStringLiteral("ServiceUnavailable");

// A missing key, a null and a value of another type all give the fallback, while an empty string
// is returned as it is. With fallback "auto", {"mode": 3} gives "auto" and {"mode": ""} gives "".
QString stringOr(const QJsonObject& object, const char* key, const QString& fallback) {
  const QJsonValue value = object.value(QLatin1String(key));
  return value.isString() ? value.toString() : fallback;
}

QString word(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

}  // namespace

// The pages and the tray are first filled from the defaults, then _load puts the stored
// preferences over them, and only then do the first status and catalog requests go out. The two
// hooks must be filled in before any of this, because timerText calls _platform.now without
// checking it.
VpnAppState::VpnAppState(LocalVpnService* service, Platform platform, QObject* parent)
    : QObject(parent), _service(service), _platform(std::move(platform)), _clock(this), _timer(this) {
  // Until the first reply the daemon counts as reachable but not connected, so the setup offer
  // stays hidden and nothing claims protection.
  _serviceState = QJsonObject{{QStringLiteral("state"), kDisconnected},
                              {QStringLiteral("verified"), false},
                              {QStringLiteral("protected"), false}};
  if (!_platform.exitApp) _platform.exitApp = [] { QCoreApplication::exit(0); };
  if (!_platform.now) _platform.now = [] { return QDateTime::currentDateTimeUtc(); };

  if (_platform.tray) {
    connect(_platform.tray, &Tray::iconClicked, this, &VpnAppState::_openWindow);
    connect(_platform.tray, &Tray::itemClicked, this, &VpnAppState::_trayMenuAction);
  }
  if (_platform.window) connect(_platform.window, &WindowManager::closeRequested, this, &VpnAppState::_closeAction);

  _applyLanguage();
  _refreshPages();
  _setupTray();
  _load();
  _poll();
  // The settings page's country and protocol lists need the catalog before the servers page is
  // ever opened.
  _catalog();
  connect(&_timer, &QTimer::timeout, this, [this] { _poll(); });
  _timer.start(_platform.pollInterval);
  connect(&_clock, &QTimer::timeout, this, &VpnAppState::_tickClock);
  // Only the interval is set here. The clock is started by a poll reply that leaves a connection
  // time to show, and stopped by one that does not.
  _clock.setInterval(std::chrono::seconds(1));
}

// The signals are cut while the members still exist. QObject would drop the connections only in
// its own destructor, after the members of this class are gone.
VpnAppState::~VpnAppState() {
  _timer.stop();
  _clock.stop();
  if (_platform.tray) _platform.tray->disconnect(this);
  if (_platform.window) _platform.window->disconnect(this);
}

// A QSet has no fixed order, so the list is sorted; the same favourites then always give the same
// list, both for display and in the stored preference.
QStringList VpnAppState::favoritesList() const {
  QStringList list(_favorites.begin(), _favorites.end());
  list.sort();
  return list;
}

QString VpnAppState::stateName() const { return _serviceState.value(QStringLiteral("state")).toString(); }

bool VpnAppState::serviceAvailable() const { return stateName() != kServiceUnavailable; }

// Every name but the two idle ones counts as active, so "Blocked", "Offline" and "Disconnecting"
// do too. In those states the main button means disconnect and the selection setters refuse
// changes.
bool VpnAppState::active() const {
  const QString name = stateName();
  return name != kDisconnected && name != kServiceUnavailable;
}

// Both the flag and the state name must agree. The flag has to be the JSON value true: a missing
// flag, a null or the string "true" does not count, and neither does a true flag while the state
// is, say, "Blocked".
bool VpnAppState::verified() const {
  return _serviceState.value(QStringLiteral("verified")) == QJsonValue(true) &&
         stateName() == QLatin1String("Connected");
}

Selection VpnAppState::selection() const { return Selection{_mode, _country, _protocol, _server, _metered}; }

QString VpnAppState::status() const { return ConnectionView::statusText(stateName(), verified()); }

QString VpnAppState::protectionText() const { return ConnectionView::protectionText(_serviceState); }

QString VpnAppState::mainButtonLabel() const { return ConnectionView::mainButtonLabel(active()); }

bool VpnAppState::mainButtonEnabled() const {
  // Connect needs the first-run notice acknowledged; Disconnect never does.
  return !_busy && serviceAvailable() && (active() || _onboarded);
}

// Stays on during an unfinished connection attempt, because _clearPinnedServer can disconnect
// first and unpin afterwards.
bool VpnAppState::showAutoSelect() const { return !_server.isEmpty() && !verified(); }

QString VpnAppState::autoSelectLabel() const { return ConnectionView::autoSelectLabel(active()); }

bool VpnAppState::showSetup() const { return !serviceAvailable(); }

// The codes are looked up in both places because a status reply reports through _error and a
// refused command through _commandResult.
bool VpnAppState::showRestore() const {
  const auto calledFor = [this](const char* code) {
    return _error == QLatin1String(code) || _commandResult == QLatin1String(code);
  };
  return !serviceAvailable() || calledFor("network_recovery_required") || calledFor("recovery_failed") ||
         calledFor("recovery_authentication_unavailable");
}

QVariantList VpnAppState::details() const {
  return ConnectionView::details(_serviceState, _mode, _server, _protocol, verified());
}

QString VpnAppState::downloadedText() const { return ConnectionView::downloaded(_serviceState); }

QString VpnAppState::uploadedText() const { return ConnectionView::uploaded(_serviceState); }

QString VpnAppState::timerText() const { return ConnectionView::elapsed(_serviceState, _platform.now()); }

// The time is added only for a verified connection, and an empty time leaves no trailing separator
// behind.
QString VpnAppState::trayToolTip() const {
  QString tip = QStringLiteral("Orvane · ") + status();
  const QString time = verified() ? timerText() : QString();
  if (!time.isEmpty()) tip += QStringLiteral(" · ") + time;
  return tip;
}

// Stamps a new code with the next count so that _newestNotice can order the sources. A repeated
// code keeps its old stamp: if the error has 1 and a command result has 2, the next poll reporting
// the same error leaves it at 1, and the command result stays in front. The two setters below work
// the same way.
void VpnAppState::_setError(const QString& code) {
  if (code == _error) return;
  _error = code;
  _errorAt = ++_noticeCount;
}

void VpnAppState::_setCommandResult(const QString& code) {
  if (code == _commandResult) return;
  _commandResult = code;
  _commandResultAt = ++_noticeCount;
}

void VpnAppState::_setSetupError(const QString& code) {
  if (code == _setupError) return;
  _setupError = code;
  _setupErrorAt = ++_noticeCount;
}

QString VpnAppState::_noticeCode(NoticeSource source) const {
  switch (source) {
    case NoticeSource::Error:
      return _error;
    case NoticeSource::CommandResult:
      return _commandResult;
    case NoticeSource::SetupError:
      return _setupError;
    case NoticeSource::None:
      break;
  }
  return {};
}

// Looks only at sources whose code is of the asked kind and takes the highest stamp. With an error
// stamped 4 and a command result stamped 7, the command result wins if it is an error as well; if
// it is merely informative, the error is returned for errors = true and the command result for
// errors = false.
VpnAppState::NoticeSource VpnAppState::_newestNotice(bool errors) const {
  NoticeSource newest = NoticeSource::None;
  quint64 newestAt = 0;
  for (const auto& [source, at] :
       {std::pair{NoticeSource::Error, _errorAt}, std::pair{NoticeSource::CommandResult, _commandResultAt},
        std::pair{NoticeSource::SetupError, _setupErrorAt}}) {
    const QString code = _noticeCode(source);
    if (code.isEmpty() || Messages::isError(code) != errors || at < newestAt) continue;
    newest = source;
    newestAt = at;
  }
  return newest;
}

QString VpnAppState::errorNotice() const {
  const NoticeSource source = _newestNotice(true);
  return source == NoticeSource::None ? QString() : message(_noticeCode(source));
}

// A user id supplied by the platform takes precedence over that of the running process. With no
// error notice, the code passed on is empty.
QString VpnAppState::errorNoticeCommand() const {
  const uint uid = _platform.uid.value_or(::getuid());
  return Messages::administratorCommand(_noticeCode(_newestNotice(true)), uid);
}

// A notice from _error cannot be dismissed, since it mirrors the daemon's state and the next poll
// would bring it back while the cause lasts.
bool VpnAppState::errorNoticeDismissible() const {
  const NoticeSource source = _newestNotice(true);
  return source == NoticeSource::CommandResult || source == NoticeSource::SetupError;
}

QString VpnAppState::infoNotice() const {
  const NoticeSource source = _newestNotice(false);
  return source == NoticeSource::None ? QString() : message(_noticeCode(source));
}

bool VpnAppState::infoNoticeDismissible() const {
  const NoticeSource source = _newestNotice(false);
  return source == NoticeSource::CommandResult || source == NoticeSource::SetupError;
}

bool VpnAppState::serversNoticeIsError() const {
  return Messages::isError(ServersView::noticeCode(_catalogError, _error));
}

QString VpnAppState::rateText() const { return ConnectionView::rate(_serviceState); }

QString VpnAppState::message(const QString& code) const { return Messages::message(code); }

QString VpnAppState::serversNotice() const {
  const QString code = ServersView::noticeCode(_catalogError, _error);
  return code.isEmpty() ? QString() : message(code);
}

bool VpnAppState::showNoServers() const {
  return ServersView::showEmpty(!_serverCards.cards().isEmpty(), _catalogLoading, _catalogError, _error);
}

int VpnAppState::modeIndex() const {
  // Any mode but "auto" reads as compatibility, as on the connection page.
  return _mode == QLatin1String("auto") ? 0 : 1;
}

int VpnAppState::countryIndex() const { return SettingsView::indexOf(_countryChoices, _country); }

int VpnAppState::protocolIndex() const { return SettingsView::indexOf(_protocolChoices, _protocol); }

QString VpnAppState::languageLabel() const { return SettingsView::languageLabel(_english); }

QString VpnAppState::pinnedServerText() const { return SettingsView::pinnedServer(_server); }

// The switch needs a reachable daemon, a value already read and no settings request under way.
// _setAlwaysOn checks this again, so a second click cannot send another request before the first
// is answered.
bool VpnAppState::alwaysOnEnabled() const { return serviceAvailable() && _alwaysOn.has_value() && !_settingsBusy; }

QString VpnAppState::alwaysOnNote() const {
  return SettingsView::alwaysOnNote(serviceAvailable(), _alwaysOn.has_value(), _settingsProblem);
}

bool VpnAppState::localNetworkEnabled() const {
  return serviceAvailable() && _localNetwork.has_value() && !_settingsBusy;
}

QString VpnAppState::localNetworkNote() const {
  return SettingsView::localNetworkNote(serviceAvailable(), _localNetwork.has_value(), _localNetworkOffered,
                                        _settingsProblem);
}

// If a settings request is already running, no second one is sent and the callback runs at once,
// without waiting for fresh values.
void VpnAppState::_readSettings(std::function<void()> then) {
  if (_settingsBusy) {
    if (then) then();
    return;
  }
  _settingsBusy = true;
  // The empty object names no setting, unlike the requests of the two setters below, so this only
  // reads.
  _service->settings({}, this, [this, then](ServiceReply reply) {
    _takeSettings(reply);
    if (then) then();
  });
}

// The new value is not stored here. The redraw disables the switch, and _alwaysOn changes only
// when _takeSettings finds a value in the reply, so a refused change leaves the old one showing.
void VpnAppState::_setAlwaysOn(bool on) {
  if (!alwaysOnEnabled()) return;
  _settingsBusy = true;
  _redraw();
  _service->settings(QJsonObject{{QStringLiteral("always_on"), on}}, this,
                     [this](ServiceReply reply) { _takeSettings(reply); });
}

void VpnAppState::_setLocalNetwork(bool on) {
  if (!localNetworkEnabled()) return;
  _settingsBusy = true;
  _redraw();
  _service->settings(QJsonObject{{QStringLiteral("local_network"), on}}, this,
                     [this](ServiceReply reply) { _takeSettings(reply); });
}

// Handles the replies to reads and changes alike, in three cases: a usable always_on value, a
// failed request, and a reply that lacks that value. Each case releases _settingsBusy and clears
// the stale mark, so one failure does not lock the switches.
void VpnAppState::_takeSettings(const ServiceReply& reply) {
  _settingsBusy = false;
  const QJsonValue values = reply ? reply->value(QStringLiteral("settings")) : QJsonValue();
  const QJsonValue alwaysOn = values.toObject().value(QStringLiteral("always_on"));
  // Only always_on decides whether the reply is usable. From {"settings": {"always_on": true}} the
  // value true is taken, while the local network setting becomes not offered and has no value,
  // which disables its switch.
  if (reply && alwaysOn.isBool()) {
    _settingsStale = false;
    _alwaysOn = alwaysOn.toBool();
    // A reply can carry both current values and an error; the values are taken and the error is
    // kept for the notes beside the switches.
    _settingsProblem = stringOr(*reply, "error", QString());
    // Started at login exactly while the daemon connects at boot.
    if (_platform.autostart) (void)(*_alwaysOn ? _platform.autostart->enable() : _platform.autostart->disable());
    // A daemon from before the local-network setting answers without it.
    const QJsonValue localNetwork = values.toObject().value(QStringLiteral("local_network"));
    _localNetworkOffered = localNetwork.isBool();
    _localNetwork = localNetwork.isBool() ? std::optional<bool>(localNetwork.toBool()) : std::nullopt;
  } else if (!reply) {
    // A refused change leaves the value as last read; an unreachable daemon is told by the poll.
    _settingsStale = false;
    // Other codes are kept, and "unknown_command" matters beyond the note: _poll sees it and stops
    // asking for settings that were never read.
    _settingsProblem = reply.error().code == QLatin1String("service_unavailable") ? QString() : reply.error().code;
  } else {
    _settingsStale = false;
    _settingsProblem = QStringLiteral("settings_reply_invalid");  // the fallback sentence
  }
  _redraw();
}

// The lists are rebuilt before the signals go out, so whoever reads them in response to changed()
// gets the current ones.
void VpnAppState::_redraw() {
  _refreshPages();
  emit changed();
  // The timer's text also depends on the state, not only on the clock.
  emit clockChanged();
}

void VpnAppState::_refreshPages() {
  ServersView::InUse inUse;
  // The server in use is marked only while active. After the daemon becomes unreachable the old
  // server_id may still be in the state record, and it must not mark a card then.
  if (active())
    inUse = {ServersView::member(_serviceState, "server_id"), ServersView::member(_serviceState, "protocol")};
  _serverCards.setCards(ServersView::cards(_records, _query, _favorites, _english, inUse));
  QVariantList modes = SettingsView::modeChoices();
  QVariantList countries = SettingsView::choices(SettingsView::values(_country, _records, "country"));
  QVariantList protocols = SettingsView::choices(SettingsView::values(_protocol, _records, "protocol"));
  // This runs on every redraw, so choicesChanged is held back unless one of the three lists really
  // differs. The comparison has to come before the moves below, which empty the new lists.
  if (modes == _modeChoices && countries == _countryChoices && protocols == _protocolChoices) return;
  _modeChoices = std::move(modes);
  _countryChoices = std::move(countries);
  _protocolChoices = std::move(protocols);
  emit choicesChanged();
}

void VpnAppState::_applyLanguage() {
  if (_language.apply(_english)) emit languageChanged();
}

void VpnAppState::_load() {
  if (!_platform.prefs || !_platform.prefs->open()) return;  // defaults stay, nothing is persisted
  // Set only once the store has opened. Elsewhere a null _prefs therefore means that changes live
  // in memory for this run.
  _prefs = _platform.prefs;
  // A key that was never stored gives its default: English off, dark theme on, first-run notice
  // not acknowledged, notifications on.
  _english = _prefs->boolean(QStringLiteral("english")).value_or(false);
  _dark = _prefs->boolean(QStringLiteral("dark")).value_or(true);
  _onboarded = _prefs->boolean(QStringLiteral("onboarded")).value_or(false);
  _notifications = _prefs->boolean(QStringLiteral("notifications")).value_or(true);
  const QStringList favorites = _prefs->strings(QStringLiteral("favorites")).value_or(QStringList{});
  _favorites = QSet<QString>(favorites.begin(), favorites.end());
  _applyLanguage();
  _redraw();
  _syncTray();
}

// Asks for the daemon's status and brings everything that depends on it up to date. The callback
// runs after the reply has been applied, whether the request succeeded or failed, so callers must
// look at the state to learn the outcome.
void VpnAppState::_poll(std::function<void()> then) {
  // A poll already in flight answers for this one too: its result is at least as fresh.
  if (then) _pollWaiters.push_back(std::move(then));
  if (_polling) return;
  _polling = true;
  _service->request(QStringLiteral("status"), std::nullopt, this, [this](ServiceReply reply) {
    // Both are read before the reply overwrites the state, because _notifyChange needs the old
    // values to tell what changed.
    const QString before = stateName();
    const bool wasVerified = verified();
    if (reply) {
      const QJsonValue state = reply->value(QStringLiteral("state"));
      // A reply whose state is not a record changes nothing.
      if (state.isObject()) {
        _serviceState = state.toObject();
        // A state record without an error clears the earlier one.
        _setError(stringOr(_serviceState, "error", QString()));
        // The service is reachable, however it came to be: a failed setup is no longer news.
        _setSetupError(QString());
        const QJsonValue selection = _serviceState.value(QStringLiteral("selection"));
        // A connection made earlier (perhaps by an earlier run of the app) shows its own
        // selection; the metered flag stays the user's.
        if (active() && selection.isObject()) {
          const QJsonObject chosen = selection.toObject();
          _mode = stringOr(chosen, "mode", QStringLiteral("auto"));
          _country = stringOr(chosen, "country", QString());
          _protocol = stringOr(chosen, "protocol", QString());
          _server = stringOr(chosen, "server", QString());
        }
      }
    } else {
      // The daemon cannot be reached: keep what was last known, but nothing about protection.
      _setError(reply.error().code);
      // Only these three keys are replaced; others, such as server_id, keep their last known
      // values.
      _serviceState.insert(QStringLiteral("state"), kServiceUnavailable);
      _serviceState.insert(QStringLiteral("verified"), false);
      _serviceState.insert(QStringLiteral("protected"), QJsonValue::Null);
    }
    // Released before the waiters run, so that a waiter can start another poll.
    _polling = false;
    if (!serviceAvailable()) {
      // Settings may have changed while the daemon was away. A failed poll sets the mark, the
      // first successful one afterwards reads the settings again, and _takeSettings clears the
      // mark.
      _settingsStale = true;
    } else if (_settingsStale || (!_alwaysOn && _settingsProblem != QLatin1String("unknown_command"))) {
      _readSettings();
    }
    // Must follow _setError above, because the notification for "Blocked" takes its text from
    // _error.
    _notifyChange(before, wasVerified);
    // The timer runs only while there is a connection time to show.
    if (timerText().isEmpty())
      _clock.stop();
    else if (!_clock.isActive())
      _clock.start();
    // A window closed to a tray that has since gone must come back: it could not be reached.
    if (_trayReady && _platform.window && !_platform.window->visible()) _trayStillThere();
    _redraw();
    _syncTray();
    // The list is emptied before the callbacks run, so one that polls again joins a new list
    // instead of changing the one being walked.
    for (auto& waiter : std::exchange(_pollWaiters, {})) waiter();
  });
}

// Sends connect or disconnect and stays busy until the status poll that follows has been applied.
// The callback also runs when nothing was sent, for instance when another command is running or
// the first-run notice is still open, so it must not take the command as done.
void VpnAppState::_connectionCommand(const QString& command, bool fromTray, std::function<void()> then) {
  const auto done = [then] {
    if (then) then();
  };
  if (_busy) return done();
  const bool connecting = command == QLatin1String("connect");
  if (connecting && !_onboarded) {
    // From the tray, the window shows the first-run notice that must be acknowledged first.
    if (fromTray) _openWindow();
    return done();
  }
  // Taken before the tray's preliminary poll, so no other command can slip in while that poll is
  // waiting for its reply.
  _busy = true;
  // The outcome of an earlier command would otherwise stay on the page beside this one.
  _setError(QString());
  _setCommandResult(QString());
  _redraw();
  _syncTray();

  const QPointer<VpnAppState> self(this);
  // finish is the common end of every path from here on; the guard makes a late call do nothing
  // once this object is gone.
  auto finish = [this, self, done] {
    if (!self) return;
    _busy = false;
    _redraw();
    _syncTray();
    done();
  };
  auto decide = [this, command, connecting, fromTray, finish] {
    if (!serviceAvailable()) {
      if (fromTray) _openWindow();
      return finish();
    }
    if (connecting && active()) return finish();  // already connecting or connected
    std::optional<Selection> chosen;
    // Read at this point so that, from the tray, it reflects what the preliminary poll left in
    // place. A disconnect carries no selection.
    if (connecting) chosen = selection();
    _service->request(command, chosen, this, [this, fromTray, finish](ServiceReply reply) {
      if (!reply) {
        _setCommandResult(reply.error().code);
        if (fromTray) _openWindow();
        return finish();
      }
      // A successful reply does not end the command. _busy is released by finish once the new
      // state is in, so the main button does not come back with its old meaning in between.
      _poll(finish);
    });
  };
  // From the tray the decision needs a fresh state; the window shows one already.
  if (fromTray)
    _poll(decide);
  else
    decide();
}

void VpnAppState::_toggle() {
  _connectionCommand(active() ? QStringLiteral("disconnect") : QStringLiteral("connect"));
}

// Asks for confirmation first. The work is stored in _recoveryAnswer, which also marks the dialog
// as open, and it runs when _answerRecovery passes on the user's choice.
void VpnAppState::_recover() {
  if (_busy || _recoveryAnswer) return;
  _recoveryAnswer = [this](bool restore) {
    // Another command may have started while the dialog was open.
    if (!restore || _busy) return;
    _busy = true;
    _setError(QString());
    _setCommandResult(QString());
    _redraw();
    _service->request(QStringLiteral("recover"), std::nullopt, this, [this](ServiceReply reply) {
      const auto finish = [this] {
        _busy = false;
        _redraw();
      };
      if (!reply) {
        _setCommandResult(reply.error().code);
        return finish();
      }
      // The daemon is stopped now; the page says how to start it again.
      _setCommandResult(QStringLiteral("network_restored"));
      const QPointer<VpnAppState> self(this);
      _poll([self, finish] {
        if (self) finish();
      });
    });
  };
  _redraw();  // opens the confirmation dialog
}

void VpnAppState::_answerRecovery(bool restore) {
  // Taking the function out first closes the dialog on the redraw below and leaves nothing for a
  // second answer to run.
  auto answer = std::exchange(_recoveryAnswer, {});
  _redraw();
  if (answer) answer(restore);
}

// Runs without a confirmation step. A failure goes to _setupError rather than _commandResult, so
// that _poll can withdraw it as soon as the daemon answers with a state, even if it was started in
// another way.
void VpnAppState::_setup() {
  if (_busy) return;
  _busy = true;
  _setSetupError(QString());
  _setCommandResult(QString());
  _redraw();
  _service->request(QStringLiteral("setup"), std::nullopt, this, [this](ServiceReply reply) {
    const auto finish = [this] {
      _busy = false;
      _redraw();
    };
    if (!reply) {
      _setSetupError(reply.error().code);
      return finish();
    }
    const QPointer<VpnAppState> self(this);
    _poll([self, finish] {
      if (self) finish();
    });
  });
}

// Unpins at once when idle, otherwise disconnects first and unpins from the callback. If another
// command is running, _connectionCommand calls back immediately while still active, and the pin
// stays.
void VpnAppState::_clearPinnedServer() {
  const QPointer<VpnAppState> self(this);
  auto unpin = [this, self] {
    // If the disconnect did not take effect, the pinned server stays.
    if (!self || active()) return;
    _server.clear();
    // The protocol came with the pinned server in _selectServer, so it is dropped along with it.
    _protocol.clear();
    _redraw();
  };
  if (active())
    _connectionCommand(QStringLiteral("disconnect"), false, unpin);
  else
    unpin();
}

// Fetches the server list, one request at a time; a call during a fetch is ignored.
void VpnAppState::_catalog() {
  if (_catalogLoading) return;
  _catalogLoading = true;
  _catalogError.clear();
  _redraw();
  _service->request(QStringLiteral("catalog"), std::nullopt, this, [this](ServiceReply reply) {
    if (reply) {
      const QJsonValue list = reply->value(QStringLiteral("catalog")).toObject().value(QStringLiteral("records"));
      // A catalog without a list of records leaves the records as they were.
      if (list.isArray()) {
        QJsonArray records;
        // Entries that are not objects are dropped, so the code reading the records can take each
        // one as an object.
        for (const QJsonValue& record : list.toArray())
          if (record.isObject()) records.append(record);
        _records = records;
      }
      _catalogError.clear();
    } else {
      _catalogError = reply.error().code;
      // A failed fetch empties the list rather than showing old servers next to the error, and the
      // redraw rebuilds the country and protocol choices without them.
      _records = QJsonArray();
    }
    _catalogLoading = false;
    _redraw();
  });
}

// Valid tabs are 0 to 2; other numbers are ignored. Opening tab 1 fetches the catalog again each
// time, unless a fetch is already running.
void VpnAppState::_selectTab(int index) {
  if (index < 0 || index > 2) return;
  _tab = index;
  _redraw();
  if (index == 1) _catalog();
}

void VpnAppState::_toggleTheme() {
  _dark = !_dark;
  _redraw();
  if (_prefs) _prefs->setBoolean(QStringLiteral("dark"), _dark);
}

void VpnAppState::_acknowledgeNotice() {
  _onboarded = true;
  _redraw();
  if (_prefs) _prefs->setBoolean(QStringLiteral("onboarded"), true);
  _syncTray();
}

// The language is applied before the redraw so that labels built there come out in the new one.
// The tray is synced too, and since _english is part of its signature, its menu is relabelled.
void VpnAppState::_setEnglish(bool english) {
  _english = english;
  _applyLanguage();
  _redraw();
  if (_prefs) _prefs->setBoolean(QStringLiteral("english"), english);
  _syncTray();
}

void VpnAppState::_dismissCommandResult() {
  _setCommandResult(QString());
  _redraw();
}

// Any kind other than "error" means the informative notice. Clearing the newest uncovers the next
// older one: with a setup error stamped 3 and a failed command stamped 5, the first dismissal
// leaves the setup error showing and the second removes it.
void VpnAppState::_dismissNotice(const QString& kind) {
  const NoticeSource source = _newestNotice(kind == QLatin1String("error"));
  if (source == NoticeSource::CommandResult) _setCommandResult(QString());
  if (source == NoticeSource::SetupError) _setSetupError(QString());
  _redraw();
}

void VpnAppState::_setNotifications(bool on) {
  _notifications = on;
  _redraw();
  if (_prefs) _prefs->setBoolean(QStringLiteral("notifications"), on);
}

void VpnAppState::_setQuery(const QString& query) {
  _query = query;
  _redraw();
}

void VpnAppState::_toggleFavorite(const QString& serverId) {
  if (serverId.isEmpty()) return;
  // remove returns false when the id was not in the set, and only then is it added, which makes
  // this a toggle.
  if (!_favorites.remove(serverId)) _favorites.insert(serverId);
  _redraw();
  // Before the store is open the change lives in memory only.
  if (_prefs) _prefs->setStrings(QStringLiteral("favorites"), favoritesList());
}

// Pins a server together with the protocol of its card and returns to the first tab. Refused while
// active, when the choices belong to the running connection.
void VpnAppState::_selectServer(const QString& serverId, const QString& protocol) {
  if (active() || serverId.isEmpty()) return;
  _server = serverId;
  // The card shows one way of reaching the server; that is the one the connection uses.
  _protocol = protocol;
  // A country chosen earlier that is not the server's own would leave nothing to connect to.
  for (const QJsonValue& value : _records) {
    const QJsonObject record = value.toObject();
    if (ServersView::member(record, "server_id") != serverId) continue;
    const QString country = ServersView::member(record, "country");
    // An empty country means no restriction and stays empty. With "de" chosen and a server listed
    // under "fr", the choice becomes "fr"; a server without a country changes nothing.
    if (!_country.isEmpty() && !country.isEmpty() && country != _country) _country = country;
    break;
  }
  _tab = 0;
  _redraw();
}

// Accepts only the two modes named here. While active the change would not last anyway, since
// _poll copies the connection's own selection over it.
void VpnAppState::_setMode(const QString& mode) {
  if (active() || (mode != QLatin1String("auto") && mode != QLatin1String("compatibility"))) return;
  _mode = mode;
  _redraw();
}

void VpnAppState::_setCountry(const QString& country) {
  if (active()) return;
  // A country or protocol of the user's own choosing replaces the pinned server.
  _country = country;
  _server.clear();
  _redraw();
}

void VpnAppState::_setProtocol(const QString& protocol) {
  if (active()) return;
  _protocol = protocol;
  _server.clear();
  _redraw();
}

void VpnAppState::_setMetered(bool metered) {
  if (active()) return;
  _metered = metered;
  _redraw();
}

// Drops the pinned server and its protocol but keeps the country. It does not disconnect, so it
// works only while idle; _clearPinnedServer covers the active case.
void VpnAppState::_useAutomaticSelection() {
  if (active()) return;
  _server.clear();
  _protocol.clear();
  _redraw();
}

void VpnAppState::_setupTray() {
  const QString image = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("assets/tray.png"));
  // Whether this first image can be set decides if there is a tray for this run. Without one the
  // tray updates do nothing and closing the window quits the app.
  _trayReady = _platform.tray && _platform.tray->setIcon(image);
  if (_trayReady) _syncTray();
}

// Tray calls complete before they return, so running each update at once keeps them one at a time
// and in call order.
void VpnAppState::_syncTray() { _updateTray(); }

// Sums up what the menu is built from, so _updateTray can skip an unchanged one. A menu label or
// disabled flag that comes to depend on something else needs that value in here, or the menu goes
// out of date. The connection time is left out on purpose: a tick from one second to the next must
// not rebuild the menu.
QString VpnAppState::_traySignature() const {
  return QStringList{status(),    word(active()), word(serviceAvailable()),
                     word(_busy), word(_english), word(_onboarded)}
      .join(QLatin1Char('|'));
}

// Updates image, tooltip and menu separately, each only when it differs from what was last set,
// because this runs on each clock tick as well as after state changes.
void VpnAppState::_updateTray() {
  if (!_trayReady || !_platform.tray) return;
  // The image follows the state; an image that cannot be shown keeps the one before.
  const QString image = QDir(QCoreApplication::applicationDirPath())
                            .filePath(QStringLiteral("assets/") + trayFileName(trayKindOf(stateName(), verified())));
  // The image is remembered only if it was set, so a failed attempt is repeated at the next
  // update.
  if (image != _trayImage && _platform.tray->setIcon(image)) _trayImage = image;
  // Until the first menu is in place the tooltip is left to the end of this method, which sets it
  // after the menu.
  if (const QString tip = trayToolTip(); tip != _trayTip && !_trayKey.isEmpty()) {
    _platform.tray->setToolTip(tip);
    _trayTip = tip;
  }
  const QString signature = _traySignature();
  if (signature == _trayKey) return;

  // The entries are created once and then updated in place. Their keys are what _trayMenuAction
  // receives on a click, so the two must match.
  if (!_trayMenu) {
    const auto item = [](const char* key) { return TrayMenuItem{QLatin1String(key), false, {}, false}; };
    const TrayMenuItem separator{{}, true, {}, false};
    _trayMenu = QList<TrayMenuItem>{item("status"),     separator, item("open"), item("connect"),
                                    item("disconnect"), separator, item("exit")};
  }
  const bool isActive = active();
  for (TrayMenuItem& entry : *_trayMenu) {
    if (entry.key == QLatin1String("status")) {
      entry.label = status();
      entry.disabled = true;
    } else if (entry.key == QLatin1String("open")) {
      entry.label = ConnectionView::openLabel();
    } else if (entry.key == QLatin1String("connect")) {
      entry.label = ConnectionView::connectLabel();
      // An unacknowledged first-run notice does not disable this entry: _connectionCommand answers
      // the click by opening the window where the notice is shown.
      entry.disabled = _busy || isActive || !serviceAvailable();
    } else if (entry.key == QLatin1String("disconnect")) {
      entry.label = ConnectionView::disconnectLabel();
      entry.disabled = _busy || !isActive;
    } else if (entry.key == QLatin1String("exit")) {
      entry.label = ConnectionView::exitLabel(isActive);
    }
  }
  // A menu that cannot be set is taken as the loss of the tray. The signature is stored only after
  // success.
  if (!_platform.tray->setMenu(*_trayMenu)) return _loseTray();
  _trayKey = signature;
  _trayTip = trayToolTip();
  _platform.tray->setToolTip(_trayTip);
}

void VpnAppState::_tickClock() {
  emit clockChanged();
  _syncTray();
}

// Shows a desktop notification for changes worth interrupting for, and only when the window is not
// the active one. From a verified connection, "Offline" reports a lost connection while
// "Disconnected" stays silent; going from "Connecting" to "Offline" is silent too, since nothing
// verified was lost.
void VpnAppState::_notifyChange(const QString& before, bool wasVerified) {
  const QString now = stateName();
  const bool isVerified = verified();
  // The first state is the one the window opens with; nothing has changed yet.
  const bool first = !_firstStateSeen;
  _firstStateSeen = true;
  if (first || (now == before && isVerified == wasVerified)) return;
  if (!_notifications || !_platform.notifier) return;
  if (_platform.window && _platform.window->active()) return;

  QString title, body;
  if (isVerified) {
    title = tr("Connected");
    const QString country = ServersView::member(_serviceState, "country");
    QStringList parts{ServersView::member(_serviceState, "server_id")};
    if (!country.isEmpty()) parts << Countries::label(country, _english);
    // An empty server id is removed so that the text does not begin with a separator.
    parts.removeAll(QString());
    body = parts.join(QStringLiteral(" · "));
  } else if (now == QLatin1String("Blocked")) {
    title = status();
    body = message(_error);
  } else if (now == QLatin1String("ServiceUnavailable")) {
    title = status();
    body = message(QStringLiteral("service_unavailable"));
  } else if (wasVerified && now != QLatin1String("Disconnecting") && now != QLatin1String("Disconnected")) {
    // The verified tunnel went away without the user asking.
    title = tr("Connection lost");
    body = now == QLatin1String("Offline") ? message(QStringLiteral("network_offline")) : tr("Reconnecting…");
  } else {
    return;
  }
  _platform.notifier->notify(title, body);
}

void VpnAppState::_loseTray() {
  // Gone for the rest of the run; closing the window quits the app from now on.
  _trayKey.clear();
  // Must be cleared before the redraw and the reopening of the window; from here on _updateTray
  // returns at once and does not try the missing tray again.
  _trayReady = false;
  _redraw();
  if (_platform.window && !_platform.window->visible()) _openWindow();
}

// Asks the tray itself rather than relying on _trayReady, since a tray can vanish while the app
// runs. When it has gone, this also switches to running without one and brings a hidden window
// back.
bool VpnAppState::_trayStillThere() {
  if (!_trayReady || !_platform.tray) return false;
  if (_platform.tray->available()) return true;
  _loseTray();
  return false;
}

void VpnAppState::_openWindow() {
  if (!_platform.window) return;
  _platform.window->show();
  _platform.window->focus();
}

// Connect and disconnect pass the tray flag, which makes _connectionCommand poll before deciding
// and open the window if something needs attention. Other keys, such as "status", do nothing.
void VpnAppState::_trayMenuAction(const QString& key) {
  if (key == QLatin1String("open")) return _openWindow();
  if (key == QLatin1String("connect")) return _connectionCommand(QStringLiteral("connect"), true);
  if (key == QLatin1String("disconnect")) return _connectionCommand(QStringLiteral("disconnect"), true);
  // Leaving sends nothing: a connection in progress or in place stays up in the daemon.
  if (key == QLatin1String("exit")) _platform.exitApp();
}

void VpnAppState::_closeAction() {
  if (!_platform.window) return;
  // Without a tray a hidden window could not be brought back, so closing it quits; the daemon
  // keeps any connection, as with the tray's exit.
  if (_trayStillThere())
    _platform.window->hide();
  else
    _platform.exitApp();
}

}  // namespace orv::ui
