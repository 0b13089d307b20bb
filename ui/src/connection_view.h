// Texts of the status, the tray menu and the connection page, derived from the daemon's state record
// and the app's own fields, in the current language.
#pragma once

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QVariantList>

namespace orv::ui {

class ConnectionView {
  Q_DECLARE_TR_FUNCTIONS(ConnectionView)

 public:
  // The single character U+2014 shown for a value that is not there.
  static const QString kDash;

  // A member exists and is not null.
  static bool present(const QJsonObject& record, const QString& key);
  // A JSON value as text: strings as they are, numbers in plain decimal form without grouping,
  // scaling or rounding.
  static QString displayValue(const QJsonValue& value);

  static QString statusText(const QString& stateName, bool verified);
  static QString protectionText(const QJsonObject& record);
  static QString mainButtonLabel(bool active);
  static QString autoSelectLabel(bool active);
  // The selection's texts, shared with the settings page.
  static QString modeLabel(const QString& mode);
  static QString automaticLabel();

  // Labels of the tray menu.
  static QString openLabel();
  static QString connectLabel();
  static QString disconnectLabel();
  static QString exitLabel(bool active);

  // The six cells of the details grid: a list of {"label", "value"} maps.
  // The protocol shown is the record's, else the pinned one, else "Automatic".
  static QVariantList details(const QJsonObject& record, const QString& mode, const QString& server,
                              const QString& protocol, bool verified);

  // The traffic boxes: byte counts in B, KB, MB or GB (powers of 1000, one decimal below 100 of a
  // unit) and the rate in Mbps with at most one decimal, in the current language's numbers; "—"
  // and "Not measured" when the record has none.
  static QString downloaded(const QJsonObject& record);
  static QString uploaded(const QJsonObject& record);
  static QString rate(const QJsonObject& record);
  static QString bytes(double count);
  static QString megabits(double mbps);
  // The unit of rates: "Mbps" / "Мбит/с".
  static QString mbps();

  // How long the connection has been up: "M:SS", "H:MM:SS", or "D d HH:MM:SS"; empty when the
  // record has no valid "since" or the state is not Connected.
  static QString elapsed(const QJsonObject& record, const QDateTime& now);
  static QString duration(qint64 seconds);
  // The record's "since" (RFC 3339, up to nine fractional digits), or an invalid time.
  static QDateTime since(const QJsonObject& record);
};

}  // namespace orv::ui
