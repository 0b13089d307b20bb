// The app's icons, drawn with QPainter: line icons for the window (any size, one colour), the tray
// image and the application icon.
#pragma once

#include <QColor>
#include <QImage>
#include <QQuickImageProvider>
#include <QString>
#include <QStringList>

#include "ui/src/tray_kind.h"

namespace orv::ui {

// Names: shield power check globe sliders shuffle install restore info light_mode dark_mode
// star star_outline search refresh. An unknown name draws nothing.
QImage drawIcon(const QString& name, int size, const QColor& color);
QStringList iconNames();
// The tray image of each kind of state: a shield in the kind's colour with a dark rim and a white
// sign, so it reads on light and dark panels alike.
QImage drawTrayIcon(TrayKind kind, int size);
QImage drawAppIcon(int size);

// Serves "image://icons/NAME" (optionally "NAME?color=#rrggbb") to QML; drawn white by default
// so that controls can tint it.
class IconProvider : public QQuickImageProvider {
 public:
  IconProvider();
  QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};

}  // namespace orv::ui
