/*
 * Turns a daemon state record into the strings the interface shows. Its functions are static and
 * keep no state, so a caller passes the whole record on each refresh and gets fresh texts in the
 * current language. Values taken from the record go through a null check and then a shared
 * formatter, while fixed phrases go through tr(). Absent values become a dash, a default word or a
 * sentence, depending on the field.
 */
#include "ui/src/connection_view.h"

#include <QJsonDocument>
#include <QLocale>
#include <QVariantMap>

namespace orv::ui {
namespace {

// A missing state, or one that is not a string, comes back as an empty string and so matches no
// known name.
QString stateName(const QJsonObject& record) { return record.value(QStringLiteral("state")).toString(); }

QVariantMap cell(const QString& label, const QString& value) {
  return {{QStringLiteral("label"), label}, {QStringLiteral("value"), value}};
}

}  // namespace

const QString ConnectionView::kDash = QString(QChar(0x2014));

bool ConnectionView::present(const QJsonObject& record, const QString& key) {
  const QJsonValue value = record.value(key);
  // Looking up an absent key yields Undefined rather than Null, so both are tested. Zero, false
  // and the empty string count as present.
  return !value.isUndefined() && !value.isNull();
}

QString ConnectionView::displayValue(const QJsonValue& value) {
  switch (value.type()) {
    case QJsonValue::String:
      return value.toString();
    case QJsonValue::Double: {
      // Integers keep every digit; other numbers use the shortest form that reads back the same.
      const QVariant number = value.toVariant();
      // Whole numbers arrive as LongLong and skip the double path, which would round above 2^53:
      // 9007199254740993 keeps its last digit.
      if (number.typeId() == QMetaType::LongLong) return QString::number(number.toLongLong());
      // The C locale keeps the decimal point a dot in every language, and 'f' rules out exponents:
      // 0.5 gives "0.5".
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
  // Null and Undefined give an empty string, so callers that want a dash or a default must test
  // with present() first.
  return {};
}

// The verified flag matters only for "Connected". A name not listed here, including an empty one,
// falls through to "Ready to connect".
QString ConnectionView::statusText(const QString& name, bool verified) {
  if (name == QLatin1String("Connected")) return verified ? tr("Connected") : tr("Verification unavailable");
  if (name == QLatin1String("Preparing")) return tr("Finding a server");
  if (name == QLatin1String("Connecting")) return tr("Connecting");
  if (name == QLatin1String("Verifying")) return tr("Verifying connection");
  if (name == QLatin1String("Reconnecting")) return tr("Reconnecting");
  if (name == QLatin1String("Offline")) return tr("Offline");
  if (name == QLatin1String("Blocked")) return tr("Connection paused");
  if (name == QLatin1String("Disconnecting")) return tr("Disconnecting");
  if (name == QLatin1String("ServiceUnavailable")) return tr("Service unavailable");
  return tr("Ready to connect");
}

QString ConnectionView::protectionText(const QJsonObject& record) {
  // Tested before the flag, so a record that says protected while the service is unavailable still
  // reads as unknown.
  if (stateName(record) == QLatin1String("ServiceUnavailable")) return tr("Protection state unknown");
  // Comparing with a JSON true demands a real boolean: the string "true", the number 1 and a
  // missing member all fail.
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
  // Any mode other than exactly "auto", even an empty one, is shown as Compatibility.
  return mode == QLatin1String("auto") ? tr("Auto — speed & camouflage") : tr("Compatibility");
}

QString ConnectionView::automaticLabel() { return tr("Automatic"); }

QVariantList ConnectionView::details(const QJsonObject& record, const QString& mode, const QString& server,
                                     bool verified) {
  const auto member = [&record](const char* key) { return displayValue(record.value(QLatin1String(key))); };
  const auto has = [&record](const char* key) { return present(record, QLatin1String(key)); };

  const QString modeText = modeLabel(mode);
  QString serverText = automaticLabel();
  // The server reported in the record wins over the one passed in, and "Automatic" is left for
  // when neither is known. With server_id "a" and server "b" the cell shows "a".
  if (has("server_id"))
    serverText = member("server_id");
  else if (!server.isEmpty())
    serverText = server;
  const QString protocolText = has("protocol") ? member("protocol") : automaticLabel();
  const QString camouflageText = has("camouflage") ? member("camouflage") : kDash;
  // An exit address in the record stays hidden behind the dash until the connection is verified.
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

QString ConnectionView::downloaded(const QJsonObject& record) {
  // A count of 0 is present and shows "0 B"; only a missing or null one shows the dash. Nothing is
  // scaled, so 1536 shows "1536 B".
  if (!present(record, QStringLiteral("bytes_down"))) return kDash;
  return displayValue(record.value(QStringLiteral("bytes_down"))) + QStringLiteral(" B");
}

QString ConnectionView::rate(const QJsonObject& record) {
  if (!present(record, QStringLiteral("speed_mbps"))) return tr("Not measured");
  return displayValue(record.value(QStringLiteral("speed_mbps"))) + QStringLiteral(" Mbps");
}

}  // namespace orv::ui
