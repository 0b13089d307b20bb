#include "ui/src/window.h"

#include <QQuickStyle>

#include "ui/src/icons.h"
#include "ui/src/qml_types.h"

// Generated with the window's QML module; referenced so that a static link keeps its types.
void qml_register_types_Orvane_Ui();

namespace orv::ui {

VpnAppState* AppSingleton::create(QQmlEngine*, QJSEngine* jsEngine) {
  VpnAppState* state = instance.data();
  // The state object belongs to the app, never to the engine.
  if (state) jsEngine->setObjectOwnership(state, QJSEngine::CppOwnership);
  return state;
}

void useMaterialStyle() { QQuickStyle::setStyle(QStringLiteral("Material")); }

QQuickWindow* loadMainWindow(QQmlApplicationEngine& engine, VpnAppState& state) {
  static const auto registration = [] {
    qml_register_types_Orvane_Ui();
    return true;
  }();
  (void)registration;
  // Each engine creates its singleton once, from the state object current at that moment.
  AppSingleton::instance = &state;
  // The window's module lives in the resources, at qrc:/Orvane/Ui.
  engine.addImportPath(QStringLiteral("qrc:/"));
  engine.addImageProvider(QStringLiteral("icons"), new IconProvider);
  // Texts of the window's own translation calls follow the language switch.
  QObject::connect(&state, &VpnAppState::languageChanged, &engine, &QQmlEngine::retranslate);
  engine.load(QUrl(QStringLiteral("qrc:/Orvane/Ui/Main.qml")));
  if (engine.rootObjects().isEmpty()) return nullptr;
  return qobject_cast<QQuickWindow*>(engine.rootObjects().constFirst());
}

}  // namespace orv::ui
