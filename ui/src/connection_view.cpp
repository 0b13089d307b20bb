/*
 * Turns the daemon's JSON state record, together with the app's own mode, server, protocol and
 * verification flag, into translated display text. All functions are static and keep no state, so
 * each call reads the record afresh and picks up the current language. displayValue() and
 * present() are the base of the details grid, while bytes(), megabits() and duration() do the
 * number work for the functions that read traffic, rate and uptime. Absent or wrongly typed
 * members lead to a dash, an empty string or a fallback text instead of an error.
 */
#include "ui/src/connection_view.h"

#include <QJsonDocument>
#include <QLocale>
#include <QRegularExpression>
#include <QVariantMap>

#include <algorithm>
#include <cmath>

namespace orv::ui {
namespace {

// A missing or non-string state gives an empty string, which matches none of the names compared
// against it.
QString stateName(const QJsonObject& record) { return record.value(QStringLiteral("state")).toString(); }

QVariantMap cell(const QString& label, const QString& value) {
  return {{QStringLiteral("label"), label}, {QStringLiteral("value"), value}};
}

}  // namespace

const QString ConnectionView::kDash = QString(QChar(0x2014));

bool ConnectionView::present(const QJsonObject& record, const QString& key) {
  const QJsonValue value = record.value(key);
  // QJsonObject::value() returns Undefined for an absent key, so both checks are needed to treat
  // "not there" and an explicit null alike.
  return !value.isUndefined() && !value.isNull();
}

QString ConnectionView::displayValue(const QJsonValue& value) {
  switch (value.type()) {
    case QJsonValue::String:
      return value.toString();
    case QJsonValue::Double: {
      // Integers keep every digit; other numbers use the shortest form that reads back the same.
      const QVariant number = value.toVariant();
      // Going through the variant matters above 2^53: 9007199254740993 keeps its last digit here,
      // while a double would turn it into 9007199254740992.
      if (number.typeId() == QMetaType::LongLong) return QString::number(number.toLongLong());
      // The 'f' format rules out exponents, so 0.00001 does not become "1e-05", and the C locale
      // keeps the point whatever the app's language.
      return QLocale::c().toString(value.toDouble(), 'f', QLocale::FloatingPointShortest);
    }
    case QJsonValue::Bool:
      return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Array:
      return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Object:
      return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    case QJsonValue::Null:
    case QJsonValue::Undefined:
      break;
  }
  return {};
}

QString ConnectionView::statusText(const QString& name, bool verified) {
  // A connected tunnel is called "Connected" only once the caller has verified it.
  if (name == QLatin1String("Connected")) return verified ? tr("Connected") : tr("Verification unavailable");
  if (name == QLatin1String("Preparing")) return tr("Finding a server");
  if (name == QLatin1String("Connecting")) return tr("Connecting");
  if (name == QLatin1String("Verifying")) return tr("Verifying connection");
  if (name == QLatin1String("Reconnecting")) return tr("Reconnecting");
  if (name == QLatin1String("Offline")) return tr("Offline");
  if (name == QLatin1String("Blocked")) return tr("Connection paused");
  if (name == QLatin1String("Disconnecting")) return tr("Disconnecting");
  if (name == QLatin1String("ServiceUnavailable")) return tr("Service unavailable");
  // Any other name, including the empty one of a record without a state, ends here.
  return tr("Ready to connect");
}

QString ConnectionView::protectionText(const QJsonObject& record) {
  // This comes before the "protected" test, so a true flag in such a record is not shown as active
  // protection.
  if (stateName(record) == QLatin1String("ServiceUnavailable")) return tr("Protection state unknown");
  // Only the JSON value true counts; 1 or the string "true" falls through to the last text.
  if (record.value(QStringLiteral("protected")) == QJsonValue(true)) return tr("Network protection active");
  return tr("Protected session has not started");
}

QString ConnectionView::mainButtonLabel(bool active) { return active ? disconnectLabel() : connectLabel(); }

QString ConnectionView::openLabel() { return tr("Open application"); }

QString ConnectionView::connectLabel() { return tr("Connect"); }

QString ConnectionView::disconnectLabel() { return tr("Disconnect"); }

QString ConnectionView::exitLabel(bool active) {
  return active ? tr("Close UI (keep VPN running)") : tr("Quit application");
}

QString ConnectionView::autoSelectLabel(bool active) {
  return active ? tr("Disconnect and use automatic selection") : tr("Use automatic selection");
}

QString ConnectionView::modeLabel(const QString& mode) {
  return mode == QLatin1String("auto") ? tr("Auto — speed & camouflage") : tr("Compatibility");
}

QString ConnectionView::automaticLabel() { return tr("Automatic"); }

QVariantList ConnectionView::details(const QJsonObject& record, const QString& mode, const QString& server,
                                     const QString& protocol, bool verified) {
  const auto member = [&record](const char* key) { return displayValue(record.value(QLatin1String(key))); };
  const auto has = [&record](const char* key) { return present(record, QLatin1String(key)); };

  const QString modeText = modeLabel(mode);
  QString serverText = automaticLabel();
  // The record wins over the user's pinned server, because it tells what is in use; a member that
  // is present but empty still wins and leaves the cell blank.
  if (has("server_id"))
    serverText = member("server_id");
  else if (!server.isEmpty())
    serverText = server;
  QString protocolText = automaticLabel();
  if (has("protocol"))
    protocolText = member("protocol");
  else if (!protocol.isEmpty())
    protocolText = protocol;
  const QString camouflageText = has("camouflage") ? member("camouflage") : kDash;
  // An exit IP in the record is withheld behind a dash until the connection is verified, and the
  // Google check below follows the same rule.
  const QString exitText = verified && has("exit_ip") ? member("exit_ip") : kDash;
  const bool googleVerified = verified && record.value(QStringLiteral("google_verified")) == QJsonValue(true);
  const QString googleText = googleVerified ? tr("Reachable through VPN") : tr("Not verified");

  return {
      cell(tr("Mode"), modeText),
      cell(tr("Server"), serverText),
      cell(tr("Protocol"), protocolText),
      cell(tr("Camouflage"), camouflageText),
      cell(tr("Verified exit IP"), exitText),
      cell(tr("Google check"), googleText),
  };
}

namespace {

// The language's decimal separator, without grouping: "1235 GB", "12,5 Мбит/с".
QLocale numbers() {
  // A default-constructed QLocale takes the application's default locale, so building it on each
  // call follows a language change.
  QLocale locale;
  locale.setNumberOptions(QLocale::OmitGroupSeparator);
  return locale;
}

}  // namespace

QString ConnectionView::bytes(double count) {
  const QLocale locale = numbers();
  // The cast drops the fraction: 999.9 gives "999 B".
  if (count < 1000) return locale.toString(qint64(count)) + QLatin1Char(' ') + tr("B");
  const QString units[] = {tr("KB"), tr("MB"), tr("GB")};
  int unit = 0;
  // For 1500000 the first division gives 1500 KB and one pass of the loop 1.5 MB. The limit on
  // unit keeps the index inside the array of three.
  double value = count / 1000;
  // Past a thousand gigabytes the count stays in GB.
  while (value >= 999.95 && unit < 2) {
    value /= 1000;
    ++unit;
  }
  // Three significant figures at most: "1.5 KB", "15.2 MB", "152 MB".
  const int decimals = value < 99.95 ? 1 : 0;
  // The cut at 99.95 is where one decimal would round up to three digits: 99.94 gives "99.9",
  // 99.96 gives "100" and not "100.0".
  return locale.toString(value, 'f', decimals) + QLatin1Char(' ') + units[unit];
}

QString ConnectionView::mbps() { return tr("Mbps"); }

QString ConnectionView::megabits(double rate) {
  // At most one decimal, none when it is zero: "12 Mbps", "12.5 Mbps"; a rate too small to show
  // is less than a tenth, not nothing.
  const QLocale locale = numbers();
  // Negative rates count as zero and print as "0 Mbps".
  const double value = std::max(0.0, rate);
  // Rounding comes before the choice of decimals: 11.96 becomes 12 and prints without a decimal,
  // 12.34 becomes 12.3, and 0.04 becomes 0 and takes the "< 0.1" branch.
  const double rounded = std::round(value * 10) / 10;
  if (value > 0 && rounded == 0)
    return QStringLiteral("< ") + locale.toString(0.1, 'f', 1) + QLatin1Char(' ') + mbps();
  const bool whole = rounded == std::floor(rounded);
  return locale.toString(rounded, 'f', whole ? 0 : 1) + QLatin1Char(' ') + mbps();
}

QString ConnectionView::downloaded(const QJsonObject& record) {
  const QJsonValue value = record.value(QStringLiteral("bytes_down"));
  // isDouble() is true for integers too. A count of zero is a value and shows as "0 B"; only a
  // missing or non-numeric member gives the dash.
  return value.isDouble() ? bytes(value.toDouble()) : kDash;
}

QString ConnectionView::uploaded(const QJsonObject& record) {
  const QJsonValue value = record.value(QStringLiteral("bytes_up"));
  return value.isDouble() ? bytes(value.toDouble()) : kDash;
}

QString ConnectionView::rate(const QJsonObject& record) {
  const QJsonValue value = record.value(QStringLiteral("speed_mbps"));
  return value.isDouble() ? megabits(value.toDouble()) : tr("Not measured");
}

QDateTime ConnectionView::since(const QJsonObject& record) {
  QString text = record.value(QStringLiteral("since")).toString();
  // Qt reads at most three fractional digits; the daemon writes up to nine.
  static const QRegularExpression fraction(QStringLiteral("(\\.\\d{1,3})\\d*"));
  // "10:00:00.123456789Z" becomes "10:00:00.123Z": the group keeps the dot and up to three digits,
  // the rest is dropped. A text without a fraction passes unchanged.
  text.replace(fraction, QStringLiteral("\\1"));
  return QDateTime::fromString(text, Qt::ISODateWithMs);
}

QString ConnectionView::duration(qint64 seconds) {
  // A start later than the present, as when the clock was set back, shows as "0:00".
  seconds = std::max<qint64>(0, seconds);
  // 93784 seconds split into 1 day, 2 hours, 3 minutes and 4 seconds, giving "1 d 02:03:04"; 3725
  // gives "1:02:05" and 65 gives "1:05". The leading unit is not padded.
  const qint64 days = seconds / 86400, hours = seconds / 3600 % 24, minutes = seconds / 60 % 60, rest = seconds % 60;
  const auto two = [](qint64 n) { return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')); };
  if (days > 0) return tr("%1 d %2:%3:%4").arg(days).arg(two(hours), two(minutes), two(rest));
  if (hours > 0) return QStringLiteral("%1:%2:%3").arg(hours).arg(two(minutes), two(rest));
  return QStringLiteral("%1:%2").arg(minutes).arg(two(rest));
}

QString ConnectionView::elapsed(const QJsonObject& record, const QDateTime& now) {
  // A "since" in any other state is ignored, so no clock runs while connecting or reconnecting.
  if (stateName(record) != QLatin1String("Connected")) return {};
  const QDateTime start = since(record);
  if (!start.isValid()) return {};
  // secsTo() compares both times in UTC, so `now` may be local time while the record uses another
  // offset.
  return duration(start.secsTo(now));
}

}  // namespace orv::ui
