// Loads the app's window (QML, Material style) bound to the state object.
#pragma once

#include <QQmlApplicationEngine>
#include <QQuickWindow>

#include "ui/src/app_state.h"

namespace orv::ui {

// Selects the Material style; call before the first engine is created.
void useMaterialStyle();

// Loads the main window into `engine`, bound to `state`. Returns null if the window cannot be
// built. The window starts hidden.
QQuickWindow* loadMainWindow(QQmlApplicationEngine& engine, VpnAppState& state);

}  // namespace orv::ui
