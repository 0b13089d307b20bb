/*
 * Turns catalog records into cards: cards() walks the array once, matches() filters the records
 * and card() formats those that pass. No state is kept between calls. The language arrives by two
 * routes, `english` for country names and tr() for the measurement label, so the translators and
 * the flag must agree when cards are built.
 */
#include "ui/src/servers_view.h"

#include "ui/src/connection_view.h"
#include "ui/src/countries.h"

namespace orv::ui {

QString ServersView::member(const QJsonObject& record, const char* key) {
  // toString() does not convert: a numeric id such as 42 comes back empty and counts as absent.
  return record.value(QLatin1String(key)).toString();
}

bool ServersView::matches(const QJsonObject& record, const QString& query) {
  if (query.isEmpty()) return true;
  const QString text = member(record, "country") + QLatin1Char(' ') + member(record, "protocol") + QLatin1Char(' ') +
                       member(record, "server_id");
  const QString wanted = query.toLower();
  if (text.toLower().contains(wanted)) return true;
  // "Germany" and "Германия" find DE whichever language the window speaks; names match at the
  // start of a word, so that "de" does not find Sweden.
  const QString country = member(record, "country");
  for (const bool english : {true, false}) {
    const QString name = Countries::name(country, english).toLower();
    // For "de", "sweden" has a hit at 3, but the letter before it rules it out; the search resumes
    // at 4 and finds no more.
    for (qsizetype at = name.indexOf(wanted); at >= 0; at = name.indexOf(wanted, at + 1))
      if (at == 0 || !name[at - 1].isLetterOrNumber()) return true;
  }
  return false;
}

ServerCard ServersView::card(const QJsonObject& record, const QSet<QString>& favorites, bool english,
                             const InUse& inUse) {
  const auto shown = [&record](const char* key) {
    const QString value = member(record, key);
    return value.isEmpty() ? ConnectionView::kDash : value;
  };
  // The site measurement rounded to a tenth of a megabit; anything but a number shows "—".
  const QJsonValue measured = record.value(QStringLiteral("site_throughput_mbps"));
  // isDouble() holds for any JSON number, integers included; a string such as "12.5" gets the dash
  // and the unit.
  const QString measurement = measured.isDouble() ? ConnectionView::megabits(measured.toDouble())
                                                  : ConnectionView::kDash + QLatin1Char(' ') + ConnectionView::mbps();
  const QString country = member(record, "country");

  ServerCard card;
  card.serverId = member(record, "server_id");
  card.protocol = member(record, "protocol");
  card.title = (country.isEmpty() ? ConnectionView::kDash : Countries::label(country, english)) +
               QStringLiteral(" · ") + shown("protocol");
  card.body = shown("server_id") + QLatin1Char('\n') + tr("Site measurement") + QStringLiteral(": ") + measurement;
  card.favorite = !card.serverId.isEmpty() && favorites.contains(card.serverId);
  // Without a connection inUse.server is empty, and the first test keeps records without an id
  // from matching it. A server listed under two protocols is marked only on the record whose
  // protocol is in use.
  card.inUse = !card.serverId.isEmpty() && card.serverId == inUse.server &&
               (card.protocol.isEmpty() || card.protocol == inUse.protocol);
  return card;
}

QList<ServerCard> ServersView::cards(const QJsonArray& records, const QString& query, const QSet<QString>& favorites,
                                     bool english, const InUse& inUse) {
  QList<ServerCard> shown;
  for (const QJsonValue& value : records) {
    // An entry that is not an object becomes an empty record, which an empty query still lists,
    // with dashes for its values.
    const QJsonObject record = value.toObject();
    if (matches(record, query)) shown.append(card(record, favorites, english, inUse));
  }
  return shown;
}

QString ServersView::noticeCode(const QString& catalogError, const QString& error) {
  return catalogError.isEmpty() ? error : catalogError;
}

bool ServersView::showEmpty(bool anyMatch, bool catalogLoading, const QString& catalogError, const QString& error) {
  return !anyMatch && !catalogLoading && catalogError.isEmpty() && error.isEmpty();
}

}  // namespace orv::ui
