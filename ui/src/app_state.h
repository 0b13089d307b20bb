// The desktop app's one state object: every field the window shows, every operation it offers,
// the status poll, the preferences and the tray. QML only binds to its properties and calls its
// invokable operations.
#pragma once

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariantList>
#include <QVariantMap>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "ui/src/language.h"
#include "ui/src/platform.h"
#include "ui/src/servers_model.h"
#include "ui/src/service.h"

namespace orv::ui {

class VpnAppState : public QObject {
  Q_OBJECT
  // Fields (every change, of any field, is announced by `changed`).
  Q_PROPERTY(bool english READ english NOTIFY changed)
  Q_PROPERTY(bool dark READ dark NOTIFY changed)
  Q_PROPERTY(bool onboarded READ onboarded NOTIFY changed)
  Q_PROPERTY(bool metered READ metered NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(int tab READ tab NOTIFY changed)
  Q_PROPERTY(QString mode READ mode NOTIFY changed)
  Q_PROPERTY(QString country READ country NOTIFY changed)
  Q_PROPERTY(QString protocol READ protocol NOTIFY changed)
  Q_PROPERTY(QString server READ server NOTIFY changed)
  Q_PROPERTY(QString query READ query NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)
  Q_PROPERTY(QString setupError READ setupError NOTIFY changed)
  Q_PROPERTY(QString commandResult READ commandResult NOTIFY changed)
  Q_PROPERTY(bool notifications READ notifications NOTIFY changed)
  Q_PROPERTY(QVariantMap serviceState READ serviceStateMap NOTIFY changed)
  Q_PROPERTY(QVariantList records READ recordsList NOTIFY changed)
  Q_PROPERTY(QStringList favorites READ favoritesList NOTIFY changed)
  Q_PROPERTY(bool catalogLoading READ catalogLoading NOTIFY changed)
  Q_PROPERTY(QString catalogError READ catalogError NOTIFY changed)
  Q_PROPERTY(bool trayReady READ trayReady NOTIFY changed)
  Q_PROPERTY(bool confirmingRecovery READ confirmingRecovery NOTIFY changed)
  // Derived values.
  Q_PROPERTY(QString stateName READ stateName NOTIFY changed)
  Q_PROPERTY(bool serviceAvailable READ serviceAvailable NOTIFY changed)
  Q_PROPERTY(bool active READ active NOTIFY changed)
  Q_PROPERTY(bool verified READ verified NOTIFY changed)
  Q_PROPERTY(QString status READ status NOTIFY changed)
  // The connection page.
  Q_PROPERTY(QString protectionText READ protectionText NOTIFY changed)
  Q_PROPERTY(bool protectionActive READ protectionActive NOTIFY changed)
  Q_PROPERTY(QString mainButtonLabel READ mainButtonLabel NOTIFY changed)
  Q_PROPERTY(bool mainButtonEnabled READ mainButtonEnabled NOTIFY changed)
  Q_PROPERTY(bool showAutoSelect READ showAutoSelect NOTIFY changed)
  Q_PROPERTY(QString autoSelectLabel READ autoSelectLabel NOTIFY changed)
  Q_PROPERTY(bool showSetup READ showSetup NOTIFY changed)
  Q_PROPERTY(bool showRestore READ showRestore NOTIFY changed)
  Q_PROPERTY(QVariantList details READ details NOTIFY changed)
  Q_PROPERTY(QString downloadedText READ downloadedText NOTIFY changed)
  Q_PROPERTY(QString uploadedText READ uploadedText NOTIFY changed)
  Q_PROPERTY(QString rateText READ rateText NOTIFY changed)
  // How long the connection has been up; empty unless Connected. Ticks every second.
  Q_PROPERTY(QString timerText READ timerText NOTIFY clockChanged)
  // At most one notice of each kind, the newest: an error, and information.
  Q_PROPERTY(QString errorNotice READ errorNotice NOTIFY changed)
  Q_PROPERTY(QString errorNoticeCommand READ errorNoticeCommand NOTIFY changed)
  Q_PROPERTY(bool errorNoticeDismissible READ errorNoticeDismissible NOTIFY changed)
  Q_PROPERTY(QString infoNotice READ infoNotice NOTIFY changed)
  Q_PROPERTY(bool infoNoticeDismissible READ infoNoticeDismissible NOTIFY changed)
  Q_PROPERTY(bool serversNoticeIsError READ serversNoticeIsError NOTIFY changed)
  // The servers page.
  Q_PROPERTY(QObject* serverCards READ serverCards CONSTANT)
  Q_PROPERTY(QString serversNotice READ serversNotice NOTIFY changed)
  Q_PROPERTY(bool showNoServers READ showNoServers NOTIFY changed)
  // The settings page. The dropdowns' choices change only when their content does, so an open
  // dropdown survives the status poll.
  Q_PROPERTY(bool selectionEnabled READ selectionEnabled NOTIFY changed)
  Q_PROPERTY(QVariantList modeChoices READ modeChoices NOTIFY choicesChanged)
  Q_PROPERTY(QVariantList countryChoices READ countryChoices NOTIFY choicesChanged)
  Q_PROPERTY(QVariantList protocolChoices READ protocolChoices NOTIFY choicesChanged)
  Q_PROPERTY(int modeIndex READ modeIndex NOTIFY changed)
  Q_PROPERTY(int countryIndex READ countryIndex NOTIFY changed)
  Q_PROPERTY(int protocolIndex READ protocolIndex NOTIFY changed)
  Q_PROPERTY(QString languageLabel READ languageLabel NOTIFY changed)
  Q_PROPERTY(QString pinnedServerText READ pinnedServerText NOTIFY changed)
  // The daemon's always-on setting ("Launch & connect at startup").
  Q_PROPERTY(bool alwaysOn READ alwaysOn NOTIFY changed)
  Q_PROPERTY(bool alwaysOnEnabled READ alwaysOnEnabled NOTIFY changed)
  Q_PROPERTY(QString alwaysOnNote READ alwaysOnNote NOTIFY changed)
  // The daemon's local-network setting ("Local network").
  Q_PROPERTY(bool localNetwork READ localNetwork NOTIFY changed)
  Q_PROPERTY(bool localNetworkEnabled READ localNetworkEnabled NOTIFY changed)
  Q_PROPERTY(QString localNetworkNote READ localNetworkNote NOTIFY changed)

 public:
  struct Platform {
    Tray* tray = nullptr;
    WindowManager* window = nullptr;
    PreferenceStore* prefs = nullptr;
    // Ends the app's process with exit status 0.
    std::function<void()> exitApp;
    std::chrono::milliseconds pollInterval{kPollInterval};
    // The login autostart entry, kept to the daemon's always-on setting; none: left alone.
    Autostart* autostart = nullptr;
    Notifier* notifier = nullptr;
    // The wall clock of the connection timer; the system's unless replaced.
    std::function<QDateTime()> now = {};
    // The desktop user's id, for the administrator's setup command; the process's unless set.
    std::optional<uint> uid = {};
  };
  // How often the daemon's state is polled.
  static constexpr std::chrono::milliseconds kPollInterval{2000};

  // Start-up: sets up the tray, loads the preferences, polls once and starts the poll timer.
  VpnAppState(LocalVpnService* service, Platform platform, QObject* parent = nullptr);
  ~VpnAppState() override;

  bool english() const { return _english; }
  bool dark() const { return _dark; }
  bool onboarded() const { return _onboarded; }
  bool metered() const { return _metered; }
  bool busy() const { return _busy; }
  int tab() const { return _tab; }
  QString mode() const { return _mode; }
  QString country() const { return _country; }
  QString protocol() const { return _protocol; }
  QString server() const { return _server; }
  QString query() const { return _query; }
  QString error() const { return _error; }
  QString setupError() const { return _setupError; }
  QString commandResult() const { return _commandResult; }
  bool notifications() const { return _notifications; }
  std::chrono::milliseconds pollInterval() const { return _timer.intervalAsDuration(); }
  const QJsonObject& serviceState() const { return _serviceState; }
  QVariantMap serviceStateMap() const { return _serviceState.toVariantMap(); }
  const QJsonArray& records() const { return _records; }
  QVariantList recordsList() const { return _records.toVariantList(); }
  const QSet<QString>& favorites() const { return _favorites; }
  QStringList favoritesList() const;
  bool polling() const { return _polling; }
  bool catalogLoading() const { return _catalogLoading; }
  QString catalogError() const { return _catalogError; }
  bool trayReady() const { return _trayReady; }
  bool confirmingRecovery() const { return static_cast<bool>(_recoveryAnswer); }

  QString stateName() const;
  bool serviceAvailable() const;
  bool active() const;
  bool verified() const;
  Selection selection() const;
  QString status() const;

  QString protectionText() const;
  // The state record says "protected": true.
  bool protectionActive() const { return _serviceState.value(QStringLiteral("protected")) == QJsonValue(true); }
  QString mainButtonLabel() const;
  bool mainButtonEnabled() const;
  bool showAutoSelect() const;
  QString autoSelectLabel() const;
  bool showSetup() const;
  bool showRestore() const;
  QVariantList details() const;
  QString downloadedText() const;
  QString uploadedText() const;
  QString rateText() const;
  QString timerText() const;
  QString errorNotice() const;
  QString errorNoticeCommand() const;
  bool errorNoticeDismissible() const;
  QString infoNotice() const;
  bool infoNoticeDismissible() const;
  bool serversNoticeIsError() const;
  // The tray's tooltip: "Orvane · " and the status, with the connection's time while connected.
  QString trayToolTip() const;

  ServersModel* serverCards() { return &_serverCards; }
  QString serversNotice() const;
  bool showNoServers() const;

  // The selection can change only while disconnected.
  bool selectionEnabled() const { return !active(); }
  const QVariantList& modeChoices() const { return _modeChoices; }
  const QVariantList& countryChoices() const { return _countryChoices; }
  const QVariantList& protocolChoices() const { return _protocolChoices; }
  int modeIndex() const;
  int countryIndex() const;
  int protocolIndex() const;
  QString languageLabel() const;
  QString pinnedServerText() const;
  // False while unknown.
  bool alwaysOn() const { return _alwaysOn.value_or(false); }
  bool alwaysOnKnown() const { return _alwaysOn.has_value(); }
  // A settings request is in flight.
  bool settingsBusy() const { return _settingsBusy; }
  bool alwaysOnEnabled() const;
  QString alwaysOnNote() const;
  // False while unknown.
  bool localNetwork() const { return _localNetwork.value_or(false); }
  bool localNetworkEnabled() const;
  QString localNetworkNote() const;

  Q_INVOKABLE QString message(const QString& code) const;

  // Operations started by the window.
  Q_INVOKABLE void _toggle();
  Q_INVOKABLE void _recover();
  // The answer of the recovery confirmation dialog: true for "Restore", false for anything else.
  Q_INVOKABLE void _answerRecovery(bool restore);
  Q_INVOKABLE void _setup();
  Q_INVOKABLE void _clearPinnedServer();
  Q_INVOKABLE void _catalog();
  Q_INVOKABLE void _selectTab(int index);
  Q_INVOKABLE void _toggleTheme();
  Q_INVOKABLE void _acknowledgeNotice();
  Q_INVOKABLE void _setEnglish(bool english);
  // Hides the result of the last command until the next one.
  Q_INVOKABLE void _dismissCommandResult();
  // Hides the notice of that kind ("error" or "info") when it can be dismissed.
  Q_INVOKABLE void _dismissNotice(const QString& kind);
  Q_INVOKABLE void _setNotifications(bool on);
  // Shows and focuses the window (a click on the tray icon, a second launch of the app).
  void _openWindow();

  // The servers page.
  Q_INVOKABLE void _setQuery(const QString& query);
  Q_INVOKABLE void _toggleFavorite(const QString& serverId);
  // Pins the server and the protocol of its card for the next connection and shows the connection
  // page; does not connect.
  Q_INVOKABLE void _selectServer(const QString& serverId, const QString& protocol = QString());

  // The settings page; each does nothing while active.
  Q_INVOKABLE void _setMode(const QString& mode);
  Q_INVOKABLE void _setCountry(const QString& country);
  Q_INVOKABLE void _setProtocol(const QString& protocol);
  Q_INVOKABLE void _setMetered(bool metered);
  // Clears the pinned server; unlike `_clearPinnedServer` it never disconnects.
  Q_INVOKABLE void _useAutomaticSelection();
  // Asks the daemon to change always-on; the switch shows the daemon's answer.
  Q_INVOKABLE void _setAlwaysOn(bool on);
  // Asks the daemon to open or close the local network; the switch shows the daemon's answer.
  Q_INVOKABLE void _setLocalNetwork(bool on);
  // Reads the daemon's settings (at start, when the service comes back, after each change).
  void _readSettings(std::function<void()> then = {});

  // One status poll; never two at once. `then` runs when the poll in flight has finished.
  void _poll(std::function<void()> then = {});
  void _connectionCommand(const QString& command, bool fromTray = false, std::function<void()> then = {});

 signals:
  void changed();
  // The language changed: texts made by the window's own translation calls must be redone.
  void languageChanged();
  // The dropdowns' choices changed; announced before `changed`.
  void choicesChanged();
  // A second passed on the connection timer.
  void clockChanged();

 private:
  void _load();
  void _setupTray();
  void _syncTray();
  void _updateTray();
  QString _traySignature() const;
  // The tray has gone away: closing the window now quits, and a hidden window comes back.
  void _loseTray();
  bool _trayStillThere();
  void _trayMenuAction(const QString& key);
  void _closeAction();
  void _applyLanguage();
  // The desktop notification for a change of state, if it calls for one.
  void _notifyChange(const QString& before, bool wasVerified);
  // The notice sources in order of their last change: which one each kind shows.
  enum class NoticeSource { None, Error, CommandResult, SetupError };
  NoticeSource _newestNotice(bool errors) const;
  QString _noticeCode(NoticeSource source) const;
  void _setError(const QString& code);
  void _setCommandResult(const QString& code);
  void _setSetupError(const QString& code);
  void _tickClock();
  void _redraw();
  // Brings the page models up to date with the fields.
  void _refreshPages();
  // Takes the settings of a reply, or its failure, and keeps the autostart entry to them.
  void _takeSettings(const ServiceReply& reply);

  LocalVpnService* _service;
  Platform _platform;
  Language _language;

  bool _english = false;
  bool _dark = true;
  bool _onboarded = false;
  bool _metered = false;
  bool _busy = false;
  int _tab = 0;
  QString _mode = QStringLiteral("auto");
  QString _country;
  QString _protocol;
  QString _server;
  QString _query;
  QString _error;
  // The outcome of the last command ("connect", "disconnect", "recover"): an error code, or
  // "network_restored" after a successful recovery. Polls leave it alone.
  QString _commandResult;
  // When each notice source last changed, in one count.
  quint64 _noticeCount = 0;
  quint64 _errorAt = 0, _commandResultAt = 0, _setupErrorAt = 0;
  bool _notifications = true;
  bool _firstStateSeen = false;
  QTimer _clock;
  QJsonObject _serviceState;
  QJsonArray _records;
  QSet<QString> _favorites;
  QTimer _timer;
  bool _polling = false;
  std::vector<std::function<void()>> _pollWaiters;
  bool _catalogLoading = false;
  QString _catalogError;
  QString _setupError;
  bool _trayReady = false;
  std::optional<QList<TrayMenuItem>> _trayMenu;
  QString _trayKey;
  QString _trayImage;
  QString _trayTip;
  PreferenceStore* _prefs = nullptr;  // set once the store has been opened
  std::function<void(bool)> _recoveryAnswer;
  std::optional<bool> _alwaysOn;  // the daemon's value, once read
  std::optional<bool> _localNetwork;  // the daemon's value, once read
  bool _localNetworkOffered = true;   // false: the daemon's settings have no such key
  QString _settingsProblem;       // see SettingsView::alwaysOnNote
  bool _settingsBusy = false;     // a settings request is in flight
  bool _settingsStale = false;    // the service was gone since the value was read

  ServersModel _serverCards;
  QVariantList _modeChoices;
  QVariantList _countryChoices;
  QVariantList _protocolChoices;
};

}  // namespace orv::ui
