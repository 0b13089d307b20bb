/*
 * Draws the app's icons in code, so they can be made at any size and colour without image files.
 * Named icons come from a table of drawing functions; drawIcon() looks one up, and IconProvider
 * exposes it to QML by parsing the name, colour and size from the request. The tray and
 * application icons have their own functions but share the shield path, the pen helper and the
 * blank canvas. Coordinates throughout are grid units, and each entry point scales the painter
 * before it draws.
 */
#include "ui/src/icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QUrlQuery>

#include <cmath>
#include <functional>
#include <map>
#include <numbers>

namespace orv::ui {
namespace {

// Every icon is drawn on a 24 x 24 grid and scaled to the requested size.
using Drawing = std::function<void(QPainter&, const QColor&)>;

// The width is in grid units and grows with the icon: 2.0 is 2 pixels at size 24 and 4 at size 48.
// The round caps add half the width beyond each end point.
QPen line(const QColor& color, double width = 2.0) {
  QPen pen(color, width);
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  return pen;
}

QPainterPath shieldPath() {
  QPainterPath path;
  // The outline is symmetric about x = 12 and runs from the top at y = 2 to the foot at y = 22.
  // Keep the two curves mirrored when changing either.
  path.moveTo(12, 2);
  path.lineTo(20, 5);
  path.lineTo(20, 11);
  path.cubicTo(20, 16, 16.5, 20.5, 12, 22);
  path.cubicTo(7.5, 20.5, 4, 16, 4, 11);
  path.lineTo(4, 5);
  path.closeSubpath();
  return path;
}

QPainterPath starPath() {
  QPainterPath path;
  // Ten points 36 degrees apart alternate between the outer and inner radius. Point 0 is at -90
  // degrees, which is straight up, at (12, 3.3); point 1 is an inner corner near (14.35, 9.56).
  for (int i = 0; i < 10; ++i) {
    const double radius = i % 2 == 0 ? 9.5 : 4.0;
    const double angle = -std::numbers::pi / 2 + i * std::numbers::pi / 5;
    // The centre is at 12.8 because the lower tips reach only about 7.7 below it while the top one
    // reaches 9.5 above; the star then spans y from 3.3 to about 20.5, close to the middle of the
    // grid.
    const QPointF point(12 + radius * std::cos(angle), 12.8 + radius * std::sin(angle));
    if (i == 0)
      path.moveTo(point);
    else
      path.lineTo(point);
  }
  path.closeSubpath();
  return path;
}

// An arrowhead at `tip`, pointing along `angle` (radians, screen coordinates).
void arrowHead(QPainter& p, QPointF tip, double angle, const QColor& color) {
  // The spread is the angle in radians between the shaft and each barb. For a tip at (21, 7) and
  // angle 0 the barbs start near (17.6, 9.1) and (17.6, 4.9).
  const double spread = 0.55, length = 4.0;
  QPainterPath head;
  head.moveTo(tip - QPointF(length * std::cos(angle - spread), length * std::sin(angle - spread)));
  head.lineTo(tip);
  head.lineTo(tip - QPointF(length * std::cos(angle + spread), length * std::sin(angle + spread)));
  // The painter keeps this pen and brush afterwards, so a caller that needs others must set them
  // again.
  p.setPen(line(color));
  p.setBrush(Qt::NoBrush);
  p.drawPath(head);
}

// A circular arrow: an arc of `span` degrees starting at `start` (Qt's counter-clockwise degrees)
// with an arrowhead at its end.
void circularArrow(QPainter& p, const QColor& color, double start, double span) {
  const QRectF box(4.5, 4.5, 15, 15);
  p.setPen(line(color));
  p.setBrush(Qt::NoBrush);
  // drawArc() counts in sixteenths of a degree.
  p.drawArc(box, int(start * 16), int(span * 16));
  const double end = (start + span) * std::numbers::pi / 180;
  // The minus sign turns Qt's counter-clockwise angle into a y that grows downwards. With start 60
  // and span -300 the end is at 120 degrees and the tip near (8.25, 5.5).
  const QPointF tip(12 + 7.5 * std::cos(end), 12 - 7.5 * std::sin(end));
  // The tangent of the arc at its end, in screen coordinates (y grows downwards).
  const double direction = span > 0 ? -end - std::numbers::pi / 2 : -end + std::numbers::pi / 2;
  // The sign of the span picks one of the two tangents. In that example the head points 30 degrees
  // above the rightward direction, which is clockwise travel at the upper left.
  arrowHead(p, tip, direction, color);
}

const std::map<QString, Drawing>& drawings() {
  // The table is built on the first call, which C++ guards against concurrent callers, and only
  // read after that. This matters because Qt may call an image provider from its loading thread.
  static const std::map<QString, Drawing> table = {
      {QStringLiteral("shield"),
       [](QPainter& p, const QColor& c) {
         p.setPen(Qt::NoPen);
         p.setBrush(c);
         p.drawPath(shieldPath());
       }},
      {QStringLiteral("power"),
       [](QPainter& p, const QColor& c) {
         p.setPen(line(c, 2.2));
         // The arc starts at 55 degrees and runs 290 clockwise to 125, which leaves a gap of 70
         // degrees centred on the top for the bar.
         p.drawArc(QRectF(5, 5.5, 14, 14), 55 * 16, -290 * 16);
         p.drawLine(QPointF(12, 3), QPointF(12, 11.5));
       }},
      {QStringLiteral("check"),
       [](QPainter& p, const QColor& c) {
         p.setPen(line(c, 2.6));
         p.drawPolyline(QPolygonF{QPointF(4.5, 12.5), QPointF(9.5, 17.5), QPointF(19.5, 6.5)});
       }},
      {QStringLiteral("globe"),
       [](QPainter& p, const QColor& c) {
         p.setPen(line(c, 1.7));
         p.setBrush(Qt::NoBrush);
         p.drawEllipse(QRectF(3, 3, 18, 18));
         p.drawEllipse(QRectF(8, 3, 8, 18));
         p.drawLine(QPointF(3, 12), QPointF(21, 12));
         // At this height the circle's edge is at about x = 4.2, so the line ends just inside it
         // and its round cap meets the outline.
         p.drawLine(QPointF(4.5, 7.5), QPointF(19.5, 7.5));
         p.drawLine(QPointF(4.5, 16.5), QPointF(19.5, 16.5));
       }},
      {QStringLiteral("sliders"),
       [](QPainter& p, const QColor& c) {
         p.setPen(line(c));
         for (const double y : {6.0, 12.0, 18.0}) p.drawLine(QPointF(4, y), QPointF(20, y));
         // The knobs are filled as well as stroked, so each reaches 3.4 units from its centre: 2.4
         // plus half the pen.
         p.setBrush(c);
         p.drawEllipse(QPointF(15, 6), 2.4, 2.4);
         p.drawEllipse(QPointF(8, 12), 2.4, 2.4);
         p.drawEllipse(QPointF(13, 18), 2.4, 2.4);
       }},
      {QStringLiteral("shuffle"),
       [](QPainter& p, const QColor& c) {
         p.setPen(line(c));
         p.setBrush(Qt::NoBrush);
         // The two curves mirror each other about y = 12 and cross at (12, 12).
         QPainterPath down, up;
         down.moveTo(3, 7);
         down.lineTo(7, 7);
         down.cubicTo(12, 7, 12, 17, 17, 17);
         down.lineTo(20.5, 17);
         up.moveTo(3, 17);
         up.lineTo(7, 17);
         up.cubicTo(12, 17, 12, 7, 17, 7);
         up.lineTo(20.5, 7);
         p.drawPath(down);
         p.drawPath(up);
         // The shafts stop at 20.5, half a unit short of the tips, so their round caps do not
         // blunt the points.
         arrowHead(p, QPointF(21, 7), 0, c);
         arrowHead(p, QPointF(21, 17), 0, c);
       }},
      {QStringLiteral("install"),
       [](QPainter& p, const QColor& c) {
         p.setPen(line(c));
         p.drawLine(QPointF(12, 3), QPointF(12, 14));
         // An angle of pi / 2 points down, since y grows downwards.
         arrowHead(p, QPointF(12, 14.5), std::numbers::pi / 2, c);
         p.drawPolyline(QPolygonF{QPointF(4, 15), QPointF(4, 20), QPointF(20, 20), QPointF(20, 15)});
       }},
      {QStringLiteral("restore"),
       [](QPainter& p, const QColor& c) {
         circularArrow(p, c, 150, 280);
         p.setPen(line(c));
         // One line through the centre makes both hands of a clock inside the arrow.
         p.drawPolyline(QPolygonF{QPointF(12, 8.5), QPointF(12, 12), QPointF(14.5, 13.5)});
       }},
      {QStringLiteral("refresh"), [](QPainter& p, const QColor& c) { circularArrow(p, c, 60, -300); }},
      {QStringLiteral("info"),
       [](QPainter& p, const QColor& c) {
         p.setPen(line(c, 1.8));
         p.setBrush(Qt::NoBrush);
         p.drawEllipse(QRectF(3, 3, 18, 18));
         p.setPen(line(c, 2.2));
         p.drawLine(QPointF(12, 11), QPointF(12, 16.5));
         // Without a pen the dot keeps its exact radius; a stroke would make it wider than the
         // stem.
         p.setPen(Qt::NoPen);
         p.setBrush(c);
         p.drawEllipse(QPointF(12, 7.7), 1.3, 1.3);
       }},
      {QStringLiteral("error"),
       [](QPainter& p, const QColor& c) {
         p.setPen(line(c, 1.8));
         p.setBrush(Qt::NoBrush);
         p.drawEllipse(QRectF(3, 3, 18, 18));
         p.setPen(line(c, 2.2));
         // The sign of "info" turned over: the bar is above and the dot below.
         p.drawLine(QPointF(12, 7.5), QPointF(12, 13));
         p.setPen(Qt::NoPen);
         p.setBrush(c);
         p.drawEllipse(QPointF(12, 16.4), 1.3, 1.3);
       }},
      {QStringLiteral("light_mode"),
       [](QPainter& p, const QColor& c) {
         p.setPen(Qt::NoPen);
         p.setBrush(c);
         p.drawEllipse(QPointF(12, 12), 4.2, 4.2);
         p.setPen(line(c));
         for (int i = 0; i < 8; ++i) {
           const double angle = i * std::numbers::pi / 4;
           const QPointF direction(std::cos(angle), std::sin(angle));
           // The rays start at 7.0, or 6.0 with their caps, and so stay clear of the disc, whose
           // radius is 4.2.
           p.drawLine(QPointF(12, 12) + direction * 7.0, QPointF(12, 12) + direction * 9.5);
         }
       }},
      {QStringLiteral("dark_mode"),
       [](QPainter& p, const QColor& c) {
         QPainterPath moon, bite;
         moon.addEllipse(QPointF(12, 12), 8.5, 8.5);
         bite.addEllipse(QPointF(17, 7.5), 7.5, 7.5);
         p.setPen(Qt::NoPen);
         p.setBrush(c);
         // Subtracting one path from the other leaves the cut-out transparent, so the crescent
         // works on any background.
         p.drawPath(moon.subtracted(bite));
       }},
      {QStringLiteral("star"),
       [](QPainter& p, const QColor& c) {
         // The thin stroke in the same colour rounds the tips of the filled star. The outlined
         // star uses the same path, so switching between the two does not move the shape.
         p.setPen(line(c, 1.2));
         p.setBrush(c);
         p.drawPath(starPath());
       }},
      {QStringLiteral("star_outline"),
       [](QPainter& p, const QColor& c) {
         p.setPen(line(c, 1.8));
         p.setBrush(Qt::NoBrush);
         p.drawPath(starPath());
       }},
      {QStringLiteral("search"),
       [](QPainter& p, const QColor& c) {
         p.setPen(line(c, 2.2));
         p.setBrush(Qt::NoBrush);
         p.drawEllipse(QPointF(10, 10), 6, 6);
         // The handle starts just outside the ring's centre line, which crosses the diagonal at
         // about 14.2, so the two strokes join.
         p.drawLine(QPointF(14.5, 14.5), QPointF(20, 20));
       }},
      {QStringLiteral("close"),
       [](QPainter& p, const QColor& c) {
         p.setPen(line(c, 2.0));
         p.drawLine(QPointF(6, 6), QPointF(18, 18));
         p.drawLine(QPointF(18, 6), QPointF(6, 18));
       }},
  };
  return table;
}

QImage canvas(int size) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  // QImage does not initialise its pixels, so without this the background would hold arbitrary
  // data.
  image.fill(Qt::transparent);
  return image;
}

const QColor kSeed(0x21, 0xB9, 0x9A);

}  // namespace

QStringList iconNames() {
  QStringList names;
  // The map is ordered by key, so the names come out sorted.
  for (const auto& [name, drawing] : drawings()) names << name;
  return names;
}

QImage drawIcon(const QString& name, int size, const QColor& color) {
  QImage image = canvas(size);
  const auto found = drawings().find(name);
  // An unknown name gives a fully transparent image of the requested size, not a null one.
  if (found == drawings().end()) return image;
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  // Dividing by 24.0 keeps the fraction: size 36 scales by 1.5.
  painter.scale(size / 24.0, size / 24.0);
  found->second(painter, color);
  return image;
}

QImage drawTrayIcon(TrayKind kind, int size) {
  QImage image = canvas(size);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.scale(size / 24.0, size / 24.0);
  // Each kind differs in colour and in its sign, so the state reads without colour too. Every fill
  // stands out 3:1 or more from white and from black panels alike.
  QColor fill;
  switch (kind) {
    case TrayKind::Disconnected:
      fill = QColor(0x7D, 0x8B, 0x90);
      break;
    case TrayKind::Working:
      fill = QColor(0xB8, 0x72, 0x0C);
      break;
    case TrayKind::Connected:
      fill = QColor(0x0F, 0x9A, 0x7E);  // the seed colour, deep enough for a light panel
      break;
    case TrayKind::Alert:
      fill = QColor(0xD9, 0x3A, 0x30);
      break;
  }
  // The dark rim carries the shape on a light panel, the fill on a dark one.
  painter.setPen(line(QColor(0x0E, 0x17, 0x1B), 1.4));
  // The rim is centred on the path, so it covers 0.7 units on each side and the shield widens from
  // 4..20 to 3.3..20.7.
  painter.setBrush(fill);
  painter.drawPath(shieldPath());
  const QPen sign = line(Qt::white, 2.4);
  // Connected and Alert draw with this pen; the other two kinds replace it first.
  painter.setPen(sign);
  painter.setBrush(Qt::NoBrush);
  switch (kind) {
    case TrayKind::Disconnected:  // a power symbol: off, ready to connect
      painter.setPen(line(Qt::white, 2.0));
      // The same gap of 70 degrees as in the "power" icon, on a circle of radius 4 that fits
      // inside the shield.
      painter.drawArc(QRectF(8, 8.2, 8, 8), 55 * 16, -290 * 16);
      painter.drawLine(QPointF(12, 6.6), QPointF(12, 11.6));
      break;
    case TrayKind::Working:  // three dots: under way
      painter.setPen(Qt::NoPen);
      painter.setBrush(Qt::white);
      // The centres are 3.7 apart and the dots 3 wide, which leaves 0.7 units between them.
      for (const double x : {8.3, 12.0, 15.7}) painter.drawEllipse(QPointF(x, 12), 1.5, 1.5);
      break;
    case TrayKind::Connected:  // a check: protected and verified
      painter.drawPolyline(QPolygonF{QPointF(8, 12.2), QPointF(11, 15.2), QPointF(16.2, 9)});
      break;
    case TrayKind::Alert:  // an exclamation mark: needs attention
      painter.drawLine(QPointF(12, 7), QPointF(12, 12.6));
      painter.setPen(Qt::NoPen);
      painter.setBrush(Qt::white);
      // The bar ends at 13.8 with its cap and the dot begins at 14.8, so one unit keeps them
      // apart.
      painter.drawEllipse(QPointF(12, 16.2), 1.4, 1.4);
      break;
  }
  return image;
}

QImage drawAppIcon(int size) {
  // The tray's shield on a rounded dark tile, as launchers show application icons.
  QImage image = canvas(size);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.scale(size / 24.0, size / 24.0);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(0x10, 0x19, 0x1F));
  painter.drawRoundedRect(QRectF(0.5, 0.5, 23, 23), 5.5, 5.5);
  // The three calls shrink what follows about the centre instead of the corner: x becomes 12 +
  // 0.78 * (x - 12), so the shield spans 5.76 to 18.24 across. They must come after the tile,
  // which keeps its full size.
  painter.translate(12, 12);
  painter.scale(0.78, 0.78);
  painter.translate(-12, -12);
  painter.setBrush(kSeed);
  painter.drawPath(shieldPath());
  // Pen widths shrink as well, so 2.2 is drawn as about 1.7 units.
  painter.setPen(line(Qt::white, 2.2));
  painter.drawArc(QRectF(8, 8.2, 8, 8), 55 * 16, -290 * 16);
  painter.drawLine(QPointF(12, 6.6), QPointF(12, 11.6));
  return image;
}

IconProvider::IconProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}

QImage IconProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize) {
  const qsizetype question = id.indexOf(QLatin1Char('?'));
  // For "star?color=red" the name is "star" and the query "color=red". Without a question mark the
  // index is -1, for which left() returns the whole id.
  const QString name = id.left(question);
  QColor color(Qt::white);
  if (question >= 0) {
    const QUrlQuery query(id.mid(question + 1));
    const QColor asked(query.queryItemValue(QStringLiteral("color")));
    // A missing or unreadable colour is invalid and leaves the icon white.
    if (asked.isValid()) color = asked;
  }
  // The result is always square on the larger side: a request of 32 x 0 gives 32, and one with
  // neither side set gives 48.
  const int side = std::max(requestedSize.width(), requestedSize.height()) > 0
                       ? std::max(requestedSize.width(), requestedSize.height())
                       : 48;
  if (size) *size = QSize(side, side);
  return drawIcon(name, side, color);
}

}  // namespace orv::ui
