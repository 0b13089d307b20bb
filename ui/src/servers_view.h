// The servers page's logic: which catalog records match the search, and what each record's card
// shows, in the current language.
//
// Catalog records come from the service unchecked. A "country", "protocol" or "server_id" that is
// missing, null, empty or not a string counts as absent: it is shown as "—", searched as empty
// text, and a record without a server id offers neither the favourite star nor "Select", since
// both need the server's identity.
#pragma once

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>

namespace orv::ui {

struct ServerCard {
  QString serverId;  // empty when the record has none
  QString protocol;  // empty when the record has none
  QString title;     // country name and code · protocol
  QString body;      // server id, a line break, the site measurement
  bool favorite = false;
  bool inUse = false;  // the server of the connection in place

  friend bool operator==(const ServerCard&, const ServerCard&) = default;
};

class ServersView {
  Q_DECLARE_TR_FUNCTIONS(ServersView)

 public:
  // A record's member as a non-empty string, or empty when absent or of another type.
  static QString member(const QJsonObject& record, const char* key);
  // The record's "country protocol server_id", or the country's name in English or Russian, in
  // lower case, contains `query` in lower case.
  static bool matches(const QJsonObject& record, const QString& query);
  // The connection in place: its server and protocol (both empty without one).
  struct InUse {
    QString server;
    QString protocol;
  };
  // One card per matching record, in catalog order; the record of the connection in place (its
  // server, and its protocol where the record names one) is marked.
  static QList<ServerCard> cards(const QJsonArray& records, const QString& query, const QSet<QString>& favorites,
                                 bool english, const InUse& inUse);
  static ServerCard card(const QJsonObject& record, const QSet<QString>& favorites, bool english, const InUse& inUse);

  // At most one notice: the catalog's error first, then the connection's.
  static QString noticeCode(const QString& catalogError, const QString& error);
  // The empty-list text is shown only when nothing matches and nothing else explains why.
  static bool showEmpty(bool anyMatch, bool catalogLoading, const QString& catalogError, const QString& error);
};

}  // namespace orv::ui
