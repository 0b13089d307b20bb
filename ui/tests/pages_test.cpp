// The servers and settings pages' logic: search, cards, dropdown choices and the card list model.
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "ui/src/countries.h"
#include "ui/src/language.h"
#include "ui/src/servers_model.h"
#include "ui/src/servers_view.h"
#include "ui/src/settings_view.h"
#include "ui/tests/support/helpers.h"

namespace orv::ui {
namespace {

QJsonArray parseArray(const char* json) { return QJsonDocument::fromJson(json).array(); }

// The "value" members of a dropdown's choices.
QStringList valuesOf(const QVariantList& choices) {
  QStringList values;
  for (const QVariant& choice : choices) values << choice.toMap().value("value").toString();
  return values;
}

const char* kRecords = R"([
  {"server_id":"de-fra-014","country":"DE","protocol":"vless","site_throughput_mbps":412.5},
  {"server_id":"nl-ams-de2","country":"NL","protocol":"trojan","site_throughput_mbps":null},
  {"server_id":"fr-par-001","country":"FR","protocol":"hysteria2"},
  {"country":"SE","protocol":"vless","site_throughput_mbps":"n/a"},
  {"server_id":"at-vie-003","protocol":"shadowsocks","site_throughput_mbps":0},
  {"server_id":42,"country":null,"protocol":"","site_throughput_mbps":true}
])";

TEST(ServersViewTest, SearchMatchesCountryProtocolAndServerIdInLowerCase) {
  const QJsonArray records = parseArray(kRecords);
  // Server ids of the matching records; "-" for records without one.
  const std::pair<const char*, QStringList> rows[] = {
      {"", {"de-fra-014", "nl-ams-de2", "fr-par-001", "-", "at-vie-003", "-"}},
      {"de", {"de-fra-014", "nl-ams-de2"}},  // country "DE", and an id containing "de"
      {"DE", {"de-fra-014", "nl-ams-de2"}},
      {"VLESS", {"de-fra-014", "-"}},
      {"de vless", {"de-fra-014"}},  // across the space between the members
      {"de2 trojan", {}},            // the members keep their order
      {"se vless ", {"-"}},          // an absent server id is empty text
      {" shadowsocks at", {"at-vie-003"}},  // an absent country is empty text
      {"—", {}},                     // the dash shown for an absent member is not searched
      {"42", {}},                    // a server id that is not a string is absent
      {"xyz", {}},
  };
  for (const auto& [query, expected] : rows) {
    QStringList found;
    for (const ServerCard& card : ServersView::cards(records, query, {}, true, {}))
      found << (card.serverId.isEmpty() ? "-" : card.serverId);
    EXPECT_EQ(found, expected) << "query: " << query;
  }
  // Lower case is Unicode lower case.
  const QJsonObject cyrillic{{"country", "РОССИЯ"}, {"server_id", "ru-1"}};
  EXPECT_TRUE(ServersView::matches(cyrillic, "россия"));
}

// Country names in both languages are searched whichever language the window speaks.
TEST(ServersViewTest, SearchFindsCountriesByNameInEitherLanguage) {
  const QJsonArray records = parseArray(kRecords);
  const std::pair<const char*, QStringList> rows[] = {
      {"Germany", {"de-fra-014"}},
      {"германия", {"de-fra-014"}},
      {"Нидерл", {"nl-ams-de2"}},
      {"netherlands", {"nl-ams-de2"}},
      {"Франц", {"fr-par-001"}},
      {"Sweden", {"-"}},
      {"Австрия", {}},  // the Austrian server carries no country
  };
  Language language;
  for (const bool english : {true, false}) {
    language.apply(english);
    for (const auto& [query, expected] : rows) {
      QStringList found;
      for (const ServerCard& card : ServersView::cards(records, query, {}, english, {}))
        found << (card.serverId.isEmpty() ? "-" : card.serverId);
      EXPECT_EQ(found, expected) << "query: " << query << (english ? " (English)" : " (Russian)");
    }
  }
  EXPECT_EQ(Countries::label("DE", true), "Germany (DE)");
  EXPECT_EQ(Countries::label("DE", false), "Германия (DE)");
  // Codes the locale data does not know, or that are not codes at all, stand alone.
  for (const char* odd : {"XQ", "D", "DEU", "<b>", "Д1"}) {
    EXPECT_EQ(Countries::label(odd, true), QString(odd)) << odd;
    EXPECT_TRUE(Countries::name(odd, false).isEmpty()) << odd;
  }
}

TEST(ServersViewTest, CardsShowAbsentMembersAsADash) {
  Language language;
  language.apply(true);
  const QJsonArray records = parseArray(kRecords);
  const QList<ServerCard> cards =
      ServersView::cards(records, "", {"de-fra-014", "fr-par-001", ""}, true, {"fr-par-001", "hysteria2"});
  ASSERT_EQ(cards.size(), 6);
  const std::tuple<const char*, const char*, bool, bool> expected[] = {
      {"Germany (DE) · vless", "de-fra-014\nSite measurement: 412.5 Mbps", true, false},
      {"Netherlands (NL) · trojan", "nl-ams-de2\nSite measurement: — Mbps", false, false},
      {"France (FR) · hysteria2", "fr-par-001\nSite measurement: — Mbps", true, true},
      {"Sweden (SE) · vless", "—\nSite measurement: — Mbps", false, false},  // a text is no figure
      {"— · shadowsocks", "at-vie-003\nSite measurement: 0 Mbps", false, false},
      {"— · —", "—\nSite measurement: — Mbps", false, false},  // the empty favourite id marks nothing
  };
  for (int i = 0; i < cards.size(); ++i) {
    const auto& [title, body, favorite, inUse] = expected[i];
    EXPECT_EQ(cards[i].title, QString(title)) << i;
    EXPECT_EQ(cards[i].body, QString(body)) << i;
    EXPECT_EQ(cards[i].favorite, favorite) << i;
    EXPECT_EQ(cards[i].inUse, inUse) << i;
  }
  EXPECT_EQ(cards[0].protocol, "vless");
  // One server offers several protocols: only the card of the one in use is marked.
  const QJsonArray same = parseArray(R"([{"server_id":"se-sto-01","protocol":"hysteria2"},
      {"server_id":"se-sto-01","protocol":"trojan"},{"server_id":"se-sto-01"}])");
  QList<bool> marked;
  for (const ServerCard& card : ServersView::cards(same, "", {}, true, {"se-sto-01", "trojan"})) marked << card.inUse;
  EXPECT_EQ(marked, QList<bool>({false, true, true}));
  language.apply(false);
  EXPECT_EQ(ServersView::card(records[0].toObject(), {}, false, {}).title, "Германия (DE) · vless");
  EXPECT_EQ(ServersView::card(records[0].toObject(), {}, false, {}).body, "de-fra-014\nЗамер сайта: 412,5 Мбит/с");
}

// Site figures are rounded to a tenth of a megabit, in the language's numbers.
TEST(ServersViewTest, SiteFiguresAreRounded) {
  Language language;
  const std::tuple<double, const char*, const char*> rows[] = {
      {0.00000015, "< 0.1 Mbps", "< 0,1 Мбит/с"},
      {0.04, "< 0.1 Mbps", "< 0,1 Мбит/с"},
      {0.05, "0.1 Mbps", "0,1 Мбит/с"},
      {12.0, "12 Mbps", "12 Мбит/с"},
      {12.345678, "12.3 Mbps", "12,3 Мбит/с"},
      {999.96, "1000 Mbps", "1000 Мбит/с"},
      {-3, "0 Mbps", "0 Мбит/с"},
  };
  for (const bool english : {true, false}) {
    language.apply(english);
    for (const auto& [figure, en, ru] : rows) {
      const QJsonObject record{{"server_id", "s"}, {"site_throughput_mbps", figure}};
      const QString body = ServersView::card(record, {}, english, {}).body;
      EXPECT_TRUE(body.endsWith(english ? en : ru)) << figure << " " << body.toStdString();
    }
  }
}

TEST(ServersViewTest, OneNoticeAndTheEmptyListTextUnderItsCondition) {
  EXPECT_EQ(ServersView::noticeCode("catalog_unavailable", "network_offline"), "catalog_unavailable");
  EXPECT_EQ(ServersView::noticeCode("", "network_offline"), "network_offline");
  EXPECT_EQ(ServersView::noticeCode("", ""), "");

  struct Row {
    bool anyMatch, loading;
    const char *catalogError, *error;
    bool shown;
  };
  const Row rows[] = {
      {false, false, "", "", true},
      {true, false, "", "", false},
      {false, true, "", "", false},
      {false, false, "catalog_unavailable", "", false},
      {false, false, "", "network_offline", false},
  };
  for (const Row& row : rows)
    EXPECT_EQ(ServersView::showEmpty(row.anyMatch, row.loading, row.catalogError, row.error), row.shown)
        << row.anyMatch << row.loading << row.catalogError << row.error;
}

TEST(SettingsViewTest, ChoicesAreDistinctAndSortedByUtf16CodeUnits) {
  const auto countries = [](const char* current, const char* json) {
    return SettingsView::values(current, parseArray(json), "country");
  };
  EXPECT_EQ(countries("", R"([{"country":"de"},{"country":"DE"},{"country":"AT"}])"),
            QStringList({"AT", "DE", "de"}));
  // The current value is offered even when no record carries it, and only once when one does.
  EXPECT_EQ(countries("SE", R"([{"country":"DE"},{"country":"AT"}])"), QStringList({"AT", "DE", "SE"}));
  EXPECT_EQ(countries("DE", R"([{"country":"DE"},{"country":"DE"}])"), QStringList({"DE"}));
  // Records without a usable country add nothing.
  EXPECT_EQ(countries("", R"([{},{"country":""},{"country":null},{"country":7},{"country":"FI"}])"),
            QStringList({"FI"}));
  // A character outside the BMP is a surrogate pair (0xD83D 0xDE00) and sorts before U+FF21,
  // although its code point is larger.
  const QString fullwidthA(QChar(0xFF21)), emoji = QString::fromUtf8("\U0001F600");
  const QJsonArray odd{QJsonObject{{"protocol", fullwidthA}}, QJsonObject{{"protocol", emoji}},
                       QJsonObject{{"protocol", "z"}}};
  EXPECT_EQ(SettingsView::values("", odd, "protocol"), QStringList({"z", emoji, fullwidthA}));

  Language language;
  for (const bool english : {true, false}) {
    language.apply(english);
    const QVariantList choices = SettingsView::choices({"AT", "DE"});
    EXPECT_EQ(valuesOf(choices), QStringList({"", "AT", "DE"}));
    EXPECT_EQ(choices[0].toMap().value("label").toString(), english ? "Automatic" : "Автоматически");
    EXPECT_EQ(choices[2].toMap().value("label").toString(), "DE");
    EXPECT_EQ(SettingsView::indexOf(choices, "DE"), 2);
    EXPECT_EQ(SettingsView::indexOf(choices, ""), 0);

    const QVariantList modes = SettingsView::modeChoices();
    EXPECT_EQ(valuesOf(modes), QStringList({"auto", "compatibility"}));
    EXPECT_EQ(modes[0].toMap().value("label").toString(),
              english ? "Auto — speed & camouflage" : "Авто — скорость и маскировка");
    EXPECT_EQ(modes[1].toMap().value("label").toString(), english ? "Compatibility" : "Совместимость");
  }
  EXPECT_EQ(SettingsView::languageLabel(true), "Русский интерфейс");
  EXPECT_EQ(SettingsView::languageLabel(false), "English interface");
}

TEST(ServersModelTest, UnchangedCardsLeaveTheModelAlone) {
  ServersModel model;
  QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
  QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);
  const QList<ServerCard> cards{{"a", "vless", "DE · vless", "a", false, false},
                                {"b", "trojan", "NL · trojan", "b", false, false}};

  model.setCards(cards);
  EXPECT_EQ(resets.size(), 1);
  EXPECT_EQ(model.rowCount(), 2);
  model.setCards(cards);  // a poll that changed nothing
  EXPECT_EQ(resets.size(), 1);
  EXPECT_TRUE(changes.isEmpty());

  QList<ServerCard> starred = cards;
  starred[1].favorite = true;
  model.setCards(starred);
  EXPECT_EQ(resets.size(), 1);
  ASSERT_EQ(changes.size(), 1);
  EXPECT_EQ(changes[0][0].toModelIndex().row(), 1);
  EXPECT_EQ(model.data(model.index(1), ServersModel::FavoriteRole), QVariant(true));
  EXPECT_EQ(model.data(model.index(0), ServersModel::TitleRole), QVariant("DE · vless"));

  model.setCards({cards[0]});  // a search that narrows the list
  EXPECT_EQ(resets.size(), 2);
  EXPECT_EQ(model.rowCount(), 1);
}

}  // namespace
}  // namespace orv::ui
