#include "ui/src/window.h"

#include <QQmlContext>
#include <QQuickStyle>

#include "ui/src/icons.h"

namespace orv::ui {

void useMaterialStyle() { QQuickStyle::setStyle(QStringLiteral("Material")); }

QQuickWindow* loadMainWindow(QQmlApplicationEngine& engine, VpnAppState& state) {
  engine.rootContext()->setContextProperty(QStringLiteral("app"), &state);
  engine.addImageProvider(QStringLiteral("icons"), new IconProvider);
  // Texts of the window's own translation calls follow the language switch.
  QObject::connect(&state, &VpnAppState::languageChanged, &engine, &QQmlEngine::retranslate);
  engine.load(QUrl(QStringLiteral("qrc:/qml/Main.qml")));
  if (engine.rootObjects().isEmpty()) return nullptr;
  return qobject_cast<QQuickWindow*>(engine.rootObjects().constFirst());
}

}  // namespace orv::ui
