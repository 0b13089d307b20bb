// The app's C++ types as the window's QML module sees them: the state object as the singleton
// `App`, registered at build time (no context properties), so that the QML compiler and qmllint
// know every property the window binds to.
#pragma once

#include <QPointer>
#include <QQmlEngine>

#include "ui/src/app_state.h"
#include "ui/src/servers_model.h"

namespace orv::ui {

struct AppSingleton {
  Q_GADGET
  QML_FOREIGN(orv::ui::VpnAppState)
  QML_NAMED_ELEMENT(App)
  QML_SINGLETON

 public:
  // The state object the next window is built over; set before the window is loaded.
  static inline QPointer<VpnAppState> instance;
  static VpnAppState* create(QQmlEngine* qmlEngine, QJSEngine* jsEngine);
};

// The servers page's model, known to QML only through `App.serverCards`.
struct ServersModelForeign {
  Q_GADGET
  QML_FOREIGN(orv::ui::ServersModel)
  QML_ANONYMOUS
};

}  // namespace orv::ui
