/*
 * Turns the catalog's JSON records into the cards of the servers page. cards() filters with
 * matches() and builds each survivor with card(); both read text through member(), so they agree
 * on what counts as absent. Nothing is stored between calls.
 */
#include "ui/src/servers_view.h"

#include "ui/src/connection_view.h"

namespace orv::ui {

QString ServersView::member(const QJsonObject& record, const char* key) {
  return record.value(QLatin1String(key)).toString();
}

bool ServersView::matches(const QJsonObject& record, const QString& query) {
  if (query.isEmpty()) return true;
  // The spaces let a query span fields: "DE wire" finds country "de" with protocol "WireGuard".
  // The query is not trimmed.
  const QString text = member(record, "country") + QLatin1Char(' ') + member(record, "protocol") + QLatin1Char(' ') +
                       member(record, "server_id");
  return text.toLower().contains(query.toLower());
}

ServerCard ServersView::card(const QJsonObject& record, const QSet<QString>& favorites) {
  const auto shown = [&record](const char* key) {
    const QString value = member(record, key);
    return value.isEmpty() ? ConnectionView::kDash : value;
  };
  // The site measurement as received: numbers in plain decimal form, text as it is.
  const QJsonValue measured = record.value(QStringLiteral("site_throughput_mbps"));
  const QString measurement =
      measured.isDouble() || measured.isString() ? ConnectionView::displayValue(measured) : ConnectionView::kDash;

  ServerCard card;
  // Kept empty when absent, unlike the dash in the body, so the identity is never a placeholder.
  card.serverId = member(record, "server_id");
  card.title = shown("country") + QStringLiteral(" · ") + shown("protocol");
  card.body = shown("server_id") + QLatin1Char('\n') + tr("Site measurement") + QStringLiteral(": ") + measurement +
              QStringLiteral(" Mbps");
  card.favorite = !card.serverId.isEmpty() && favorites.contains(card.serverId);
  return card;
}

QList<ServerCard> ServersView::cards(const QJsonArray& records, const QString& query,
                                     const QSet<QString>& favorites) {
  QList<ServerCard> shown;
  for (const QJsonValue& value : records) {
    // An entry that is not an object becomes an empty record, which passes an empty query and
    // yields a card of dashes.
    const QJsonObject record = value.toObject();
    if (matches(record, query)) shown.append(card(record, favorites));
  }
  return shown;
}

QString ServersView::noticeCode(const QString& catalogError, const QString& error) {
  return catalogError.isEmpty() ? error : catalogError;
}

// Either error code suppresses the empty text, so it never appears beside the notice chosen by
// noticeCode().
bool ServersView::showEmpty(bool anyMatch, bool catalogLoading, const QString& catalogError, const QString& error) {
  return !anyMatch && !catalogLoading && catalogError.isEmpty() && error.isEmpty();
}

}  // namespace orv::ui
