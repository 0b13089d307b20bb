// The app's texts: the message table, the status and connection page texts in both languages, and
// a check that every text in the sources has its Russian translation.
#include <QJsonDocument>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QXmlStreamReader>

#include <gtest/gtest.h>

#include "ui/src/connection_view.h"
#include "ui/src/language.h"
#include "ui/src/messages.h"
#include "ui/tests/support/helpers.h"

namespace orv::ui {
namespace {

// Checks the exact wording users see, by passing codes, JSON records and fixed times to Messages
// and ConnectionView and comparing the results with literal tables. A Bilingual holds the two
// expected forms of one text, and the fixture's inBothLanguages() runs a check under English and
// then Russian. The last test takes another path: it runs lupdate over the sources, reads the
// result and the Russian translation file with messages(), and reports the difference. Changing a
// text in the app therefore means changing its row here and its translation as well.
struct Bilingual {
  const char* english;
  const char* russian;
};

class TextsTest : public ::testing::Test {
 protected:
  // Runs `check` once in each language with the matching expected text.
  template <class Check>
  void inBothLanguages(Check check) {
    // English runs first, so Russian is still applied when this returns. Code placed after the
    // call in a test runs in Russian unless it applies a language itself.
    for (const bool english : {true, false}) {
      _language.apply(english);
      check(english);
    }
  }
  // GoogleTest builds a new fixture for every test, so a test has its own Language object and
  // should apply a language before it compares translated text.
  Language _language;
};

// Pins the sentence for each known code. Some codes share a sentence on purpose of the table, such
// as "signature_rejected" and "profile_rejected", so both rows must change when that sentence
// does.
TEST_F(TextsTest, MessageTable) {
  const std::pair<const char*, Bilingual> rows[] = {
      {"service_unavailable",
       {"Cannot reach the VPN service. On first launch, finish installation and authenticate as an administrator. "
        "If internet access stopped after connecting, choose Restore internet access.",
        "Нет связи со службой VPN. После первой установки нажмите «Завершить установку» и подтвердите права "
        "администратора. Если интернет пропал после подключения, нажмите «Восстановить интернет»."}},
      {"setup_cancelled",
       {"Setup was cancelled. You can try again when ready.",
        "Установка отменена. Можно повторить её, когда будете готовы."}},
      {"setup_failed",
       {"Setup could not complete. Restore internet access first if protection is active. If the app belongs to "
        "another user, contact your administrator.",
        "Не удалось завершить установку. При активной блокировке сначала восстановите интернет. Если приложение "
        "настроено для другого пользователя, обратитесь к администратору."}},
      {"app_api_disabled",
       {"The app backend is not enabled yet. Orvane server setup is required.",
        "Серверный API приложения ещё не включён. Требуется настройка на стороне Orvane."}},
      {"control_infrastructure_missing",
       {"Backend setup is incomplete. Connection requires signature and connectivity verification.",
        "Серверная настройка не завершена. Без проверки подлинности и связи подключение недоступно."}},
      {"signing_not_configured",
       {"Backend setup is incomplete. Connection requires signature and connectivity verification.",
        "Серверная настройка не завершена. Без проверки подлинности и связи подключение недоступно."}},
      {"snapshot_expired",
       {"Server checks have expired. Waiting for an updated catalog.",
        "Проверки серверов устарели. Ожидаем обновления каталога."}},
      {"signature_rejected",
       {"Profile safety verification failed. Connection stopped.",
        "Профиль не прошёл проверку безопасности. Подключение остановлено."}},
      {"profile_rejected",
       {"Profile safety verification failed. Connection stopped.",
        "Профиль не прошёл проверку безопасности. Подключение остановлено."}},
      {"api_rate_limited",
       {"Too many requests. Wait before trying again.",
        "Слишком много запросов. Подождите перед следующей попыткой."}},
      {"platform_not_verified",
       {"Connections are not yet available on this OS.", "Подключение на этой ОС пока недоступно."}},
      {"candidates_cooldown",
       {"Recent candidates are temporarily unavailable. Continuing server selection.",
        "Проверенные кандидаты временно недоступны. Продолжаем подбор серверов."}},
      {"no_eligible_profiles",
       {"No verified profiles match your selection.", "Нет проверенных профилей с выбранными условиями."}},
      {"api_unavailable",
       {"The catalog is unavailable. Try again later.", "Каталог сейчас недоступен. Попробуйте позже."}},
      {"catalog_unavailable",
       {"The catalog is unavailable. Try again later.", "Каталог сейчас недоступен. Попробуйте позже."}},
      {"protection_unavailable",
       {"Network protection could not be enabled. Connection stopped.",
        "Не удалось включить защиту сети. Подключение остановлено."}},
      {"network_offline", {"Offline. Waiting for your network.", "Нет сети. Ожидаем восстановления подключения."}},
      {"probe_infrastructure_unavailable",
       {"Verification unavailable. Protection stays active.", "Проверка недоступна. Защита сохраняется."}},
      {"verification_unavailable",
       {"Verification unavailable. Protection stays active.", "Проверка недоступна. Защита сохраняется."}},
      {"network_recovery_required",
       {"Disconnection was not confirmed. Select Restore internet access.",
        "Отключение не подтверждено. Нажмите «Восстановить интернет»."}},
      {"recovery_cancelled", {"Recovery was cancelled.", "Восстановление отменено."}},
      {"recovery_failed",
       {"Network recovery failed. The system service needs inspection.",
        "Не удалось восстановить сеть. Требуется проверка системной службы."}},
      {"candidates_unverified",
       {"Servers did not pass internet and Google checks. Looking for another server.",
        "Серверы не прошли проверку интернета и Google. Ищем другой сервер."}},
      {"google_unreachable",
       {"Google is unreachable through this server. Checking connectivity and selecting another.",
        "Google недоступен через этот сервер. Проверяем связь и подбираем другой."}},
      {"core_stop_failed",
       {"A VPN connection could not be stopped. Select Disconnect; if internet access does not come back, select "
        "Restore internet access.",
        "Не удалось остановить VPN-соединение. Нажмите «Отключить», а если интернет не вернётся — «Восстановить "
        "интернет»."}},
      {"network_restored",
       {"Internet access is restored. Finish installation starts the VPN service again.",
        "Доступ в интернет восстановлен. «Завершить установку» снова запустит службу VPN."}},
  };
  // Expected for codes without a sentence of their own. The list below includes the empty code and
  // "API_UNAVAILABLE", which shows that lookup is case-sensitive: the lower-case "api_unavailable"
  // has its own row above.
  const Bilingual fallback{"The action could not be completed. Please retry.",
                           "Не удалось выполнить действие. Попробуйте ещё раз."};
  inBothLanguages([&](bool english) {
    // The code is streamed into the failure message, because one loop covers the whole table and
    // the line number alone would not tell which row failed.
    for (const auto& [code, text] : rows)
      EXPECT_EQ(Messages::message(code), QString(english ? text.english : text.russian)) << code;
    for (const char* code : {"response_too_large", "API_UNAVAILABLE", "", "invalid_selection",
                             "disconnect_before_changing_selection", "unknown_command"})
      EXPECT_EQ(Messages::message(code), QString(english ? fallback.english : fallback.russian)) << code;
  });
}

// The flag in the middle of a row is the `verified` argument. "Connected" appears with both values
// because the name alone is not enough: unverified, it must read "Verification unavailable". The
// unknown name "SomethingNew" must get the same text as "Disconnected".
TEST_F(TextsTest, StatusTexts) {
  const std::tuple<const char*, bool, Bilingual> rows[] = {
      {"Connected", true, {"Connected", "Подключено"}},
      {"Connected", false, {"Verification unavailable", "Проверка недоступна"}},
      {"Preparing", false, {"Finding a server", "Выбираем сервер"}},
      {"Connecting", false, {"Connecting", "Подключаемся"}},
      {"Verifying", false, {"Verifying connection", "Проверяем соединение"}},
      {"Reconnecting", false, {"Reconnecting", "Восстанавливаем связь"}},
      {"Offline", false, {"Offline", "Нет сети"}},
      {"Blocked", false, {"Connection paused", "Подключение приостановлено"}},
      {"Disconnecting", false, {"Disconnecting", "Отключаемся"}},
      {"ServiceUnavailable", false, {"Service unavailable", "Служба недоступна"}},
      {"Disconnected", false, {"Ready to connect", "Готов к подключению"}},
      {"SomethingNew", false, {"Ready to connect", "Готов к подключению"}},
  };
  inBothLanguages([&](bool english) {
    for (const auto& [name, verified, text] : rows)
      EXPECT_EQ(ConnectionView::statusText(name, verified), QString(english ? text.english : text.russian)) << name;
  });
}

// Malformed JSON gives an empty object rather than an error, so a typo in a row behaves like a
// record with no fields. Check the literal first when a row unexpectedly shows dashes or empty
// text.
QJsonObject parse(const char* json) { return QJsonDocument::fromJson(json).object(); }

// `index` must be within the list, since at() does not check it in release builds. A cell without
// a "value" entry reads as an empty string.
QString detail(const QVariantList& cells, int index) { return cells.at(index).toMap().value("value").toString(); }

// Covers the order of the rules: an unreachable service makes the protection state unknown even if
// the record says `protected` is true. The last record holds the string "true", which must not
// count as the boolean.
TEST_F(TextsTest, ProtectionLine) {
  _language.apply(true);
  EXPECT_EQ(ConnectionView::protectionText(parse(R"({"state":"ServiceUnavailable","protected":true})")),
            "Protection state unknown");
  EXPECT_EQ(ConnectionView::protectionText(parse(R"({"state":"Blocked","protected":true})")),
            "Network protection active");
  EXPECT_EQ(ConnectionView::protectionText(parse(R"({"state":"Preparing","protected":"true"})")),
            "Protected session has not started");
}

TEST_F(TextsTest, DetailsGrid) {
  _language.apply(true);
  // The two raw strings are joined into one JSON object; the comma that separates "camouflage"
  // from "exit_ip" is at the end of the first.
  const QJsonObject connected =
      parse(R"({"state":"Connected","server_id":"srv-7","protocol":"vless","camouflage":"reality",)"
            R"("exit_ip":"203.0.113.5","google_verified":true})");
  // The arguments after the record are the mode, the pinned server, the pinned protocol and
  // whether the connection is verified. The pins here differ from the record's values, so the
  // checks can tell which source was used.
  QVariantList cells = ConnectionView::details(connected, "auto", "pinned", "trojan", true);
  // An ASSERT rather than an EXPECT, because the checks below read cells by fixed index, up to 5,
  // and must not run on a shorter list.
  ASSERT_EQ(cells.size(), 6);
  QStringList labels;
  for (const QVariant& cell : cells) labels << cell.toMap().value("label").toString();
  EXPECT_EQ(labels, QStringList({"Mode", "Server", "Protocol", "Camouflage", "Verified exit IP", "Google check"}));
  EXPECT_EQ(detail(cells, 0), "Auto — speed & camouflage");
  EXPECT_EQ(detail(cells, 1), "srv-7");  // the record wins over the pin
  EXPECT_EQ(detail(cells, 2), "vless");  // and over the pinned protocol
  EXPECT_EQ(detail(cells, 3), "reality");
  EXPECT_EQ(detail(cells, 4), "203.0.113.5");
  EXPECT_EQ(detail(cells, 5), "Reachable through VPN");

  // Not verified: no exit address and no Google claim, whatever the record says.
  cells = ConnectionView::details(connected, "compatibility", "", "", false);
  EXPECT_EQ(detail(cells, 0), "Compatibility");
  EXPECT_EQ(detail(cells, 4), "—");
  EXPECT_EQ(detail(cells, 5), "Not verified");

  // A null `server_id` counts as absent, so the pinned server is shown in its place; without a pin
  // the cell reads "Automatic".
  const QJsonObject empty = parse(R"({"state":"Disconnected","server_id":null})");
  cells = ConnectionView::details(empty, "auto", "srv-pinned", "trojan", false);
  EXPECT_EQ(detail(cells, 1), "srv-pinned");
  EXPECT_EQ(detail(cells, 2), "trojan");  // the card's protocol, pinned with its server
  // A server pinned without a known protocol still leaves the protocol "Automatic", while
  // camouflage, which has no pin to fall back on, shows a dash.
  cells = ConnectionView::details(empty, "auto", "srv-pinned", "", false);
  EXPECT_EQ(detail(cells, 2), "Automatic");
  EXPECT_EQ(detail(cells, 3), "—");
  // Being verified does not fill in an address: the record has no `exit_ip`, so the cell stays a
  // dash.
  cells = ConnectionView::details(empty, "auto", "", "", true);
  EXPECT_EQ(detail(cells, 1), "Automatic");
  EXPECT_EQ(detail(cells, 4), "—");

  _language.apply(false);
  // The cells are built again after the switch, because the earlier list holds finished English
  // strings that a change of language does not alter.
  cells = ConnectionView::details(empty, "auto", "", "", false);
  EXPECT_EQ(detail(cells, 0), "Авто — скорость и маскировка");
  EXPECT_EQ(detail(cells, 1), "Автоматически");
  EXPECT_EQ(detail(cells, 5), "Не подтверждена");
}

// pkexec missing or unable to ask: one sentence, and the command an administrator can run instead.
TEST_F(TextsTest, AuthenticationUnavailableSaysWhatAnAdministratorCanRun) {
  // Only the sentences depend on the language. The commands are checked once, after this call,
  // while Russian is still applied, which also shows that they come out untranslated.
  inBothLanguages([](bool english) {
    EXPECT_EQ(Messages::message("setup_authentication_unavailable"),
              english ? "Administrator authentication is not available on this desktop, so an administrator has to "
                        "finish setup from a terminal:"
                      : "Подтверждение прав администратора на этом рабочем столе недоступно, поэтому администратору "
                        "нужно завершить установку в терминале:");
    EXPECT_EQ(Messages::message("recovery_authentication_unavailable"),
              english ? "Administrator authentication is not available on this desktop, so an administrator has to "
                        "restore internet access from a terminal:"
                      : "Подтверждение прав администратора на этом рабочем столе недоступно, поэтому администратору "
                        "нужно восстановить интернет в терминале:");
  });
  // The second argument is the user id. It ends up in the setup command as PKEXEC_UID=1000, but
  // the recovery command does not carry it. Codes other than these two must give an empty command.
  EXPECT_EQ(Messages::administratorCommand("setup_authentication_unavailable", 1000),
            "sudo env PKEXEC_UID=1000 /usr/lib/orvane/configure-service");
  EXPECT_EQ(Messages::administratorCommand("recovery_authentication_unavailable", 1000),
            "sudo /usr/lib/orvane/orvd recover-network");
  for (const char* other : {"setup_failed", "recovery_failed", "service_unavailable", ""})
    EXPECT_EQ(Messages::administratorCommand(other, 1000), "") << other;

  // Errors and news.
  for (const char* news : {"setup_cancelled", "recovery_cancelled", "network_restored", "candidates_cooldown", ""})
    EXPECT_FALSE(Messages::isError(news)) << news;
  // "response_too_large" has no sentence of its own and still counts as an error, so an unfamiliar
  // code is not shown as mere news. The empty code, in the list above, is not an error.
  for (const char* error : {"service_unavailable", "setup_failed", "setup_authentication_unavailable",
                            "network_recovery_required", "response_too_large"})
    EXPECT_TRUE(Messages::isError(error)) << error;
}

// Traffic in human units: powers of 1000, three figures at most, the language's numbers and units.
TEST_F(TextsTest, TrafficBoxesShowHumanUnits) {
  // One JSON record with the three texts expected from it: bytes received, bytes sent and speed.
  struct Row {
    const char* json;
    Bilingual down, up, rate;
  };
  // The values sit at the edges of the rounding. 99949 bytes is 99.949 KB and shows as 99.9 KB,
  // but 999950 bytes would round to 1000 KB and so moves up to 1.0 MB. A speed of 0.04 is above
  // zero yet below one tenth, hence "< 0.1", and 12.96 rounds to 13 with no decimal. A real 0 is
  // shown as zero, while null or a missing field means no measurement.
  const Row rows[] = {
      {R"({"bytes_down":0,"bytes_up":0,"speed_mbps":0})", {"0 B", "0 Б"}, {"0 B", "0 Б"}, {"0 Mbps", "0 Мбит/с"}},
      {R"({"bytes_down":null,"bytes_up":null,"speed_mbps":null})",
       {"—", "—"},
       {"—", "—"},
       {"Not measured", "Не измерено"}},
      {R"({})", {"—", "—"}, {"—", "—"}, {"Not measured", "Не измерено"}},
      {R"({"bytes_down":999,"bytes_up":1000,"speed_mbps":0.04})",
       {"999 B", "999 Б"},
       {"1.0 KB", "1,0 КБ"},
       {"< 0.1 Mbps", "< 0,1 Мбит/с"}},
      {R"({"bytes_down":1536000,"bytes_up":99949,"speed_mbps":12.34})",
       {"1.5 MB", "1,5 МБ"},
       {"99.9 KB", "99,9 КБ"},
       {"12.3 Mbps", "12,3 Мбит/с"}},
      {R"({"bytes_down":152000000,"bytes_up":999950,"speed_mbps":12.96})",
       {"152 MB", "152 МБ"},
       {"1.0 MB", "1,0 МБ"},
       {"13 Mbps", "13 Мбит/с"}},
      {R"({"bytes_down":4200000000,"bytes_up":1234567890123,"speed_mbps":950.05})",
       {"4.2 GB", "4,2 ГБ"},
       {"1235 GB", "1235 ГБ"},  // gigabytes are the largest unit
       {"950.1 Mbps", "950,1 Мбит/с"}},
      // Not numbers: nothing to show.
      {R"({"bytes_down":"12","bytes_up":true,"speed_mbps":"fast"})",
       {"—", "—"},
       {"—", "—"},
       {"Not measured", "Не измерено"}},
  };
  inBothLanguages([&](bool english) {
    for (const Row& row : rows) {
      const QJsonObject record = parse(row.json);
      EXPECT_EQ(ConnectionView::downloaded(record), QString(english ? row.down.english : row.down.russian))
          << row.json;
      EXPECT_EQ(ConnectionView::uploaded(record), QString(english ? row.up.english : row.up.russian)) << row.json;
      EXPECT_EQ(ConnectionView::rate(record), QString(english ? row.rate.english : row.rate.russian)) << row.json;
    }
  });
}

// `now` is passed in as a fixed UTC moment, so the results depend neither on the machine's clock
// nor on its time zone.
TEST_F(TextsTest, ConnectionTimerCountsFromSince) {
  _language.apply(true);
  const QDateTime now = QDateTime::fromString("2026-12-31T20:00:00Z", Qt::ISODate);
  // Offsets are applied before subtracting: 18:58:03.5+01:00 is 17:58:03.5 UTC, which is 2 h 1 min
  // 56.5 s before 20:00 and shows as 2:01:56, the fraction dropped. A start in the future is held
  // at 0:00. A missing or unreadable `since`, or a state other than "Connected" such as
  // "Reconnecting", gives an empty text.
  const std::pair<const char*, const char*> rows[] = {
      {R"({"state":"Connected","since":"2026-12-31T20:00:00Z"})", "0:00"},
      {R"({"state":"Connected","since":"2026-12-31T19:59:05.123456789Z"})", "0:54"},
      {R"({"state":"Connected","since":"2026-12-31T21:58:00+02:00"})", "2:00"},  // another zone
      {R"({"state":"Connected","since":"2026-12-31T18:58:03.5+01:00"})", "2:01:56"},
      {R"({"state":"Connected","since":"2026-12-29T17:00:00Z"})", "2 d 03:00:00"},
      {R"({"state":"Connected","since":"2027-01-01T00:00:00Z"})", "0:00"},  // a clock that runs behind
      {R"({"state":"Connected"})", ""},
      {R"({"state":"Connected","since":"yesterday"})", ""},
      {R"({"state":"Reconnecting","since":"2026-12-31T19:00:00Z"})", ""},
  };
  for (const auto& [json, shown] : rows) EXPECT_EQ(ConnectionView::elapsed(parse(json), now), QString(shown)) << json;
  _language.apply(false);
  // 2 * 86400 + 5 seconds is two days and five seconds. Once days are shown, the hours stay in
  // place as 00, unlike the short "0:54" form.
  EXPECT_EQ(ConnectionView::duration(2 * 86400 + 5), "2 д 00:00:05");
}

// (context, source) of every message in a Qt Linguist file; `finished` keeps only translated ones.
QSet<QString> messages(const QString& tsPath, bool finished) {
  QFile file(tsPath);
  // A file that cannot be opened gives an empty set. The caller guards against that for the
  // extracted file; for the translation file it makes every needed text count as untranslated.
  if (!file.open(QIODevice::ReadOnly)) return {};
  QXmlStreamReader xml(&file);
  QSet<QString> found;
  // Both are kept across loop turns: a context's name comes once, before its messages, and a
  // message's source comes before its translation. The pair is therefore complete when a
  // translation element is reached.
  QString context, source;
  // atEnd() also becomes true on an XML error, so a damaged file yields the messages read up to
  // that point.
  while (!xml.atEnd()) {
    xml.readNext();
    if (!xml.isStartElement()) continue;
    if (xml.name() == QLatin1String("name")) context = xml.readElementText();
    if (xml.name() == QLatin1String("source")) source = xml.readElementText();
    if (xml.name() == QLatin1String("translation")) {
      // The attribute has to be read first, because readElementText() moves the reader on to the
      // closing tag, where the attributes are gone.
      const bool unfinished = xml.attributes().value("type") == QLatin1String("unfinished");
      const QString text = xml.readElementText();
      // With `finished` set, a message marked unfinished or with empty text is left out. The
      // context is part of the key, so the same source in two contexts needs a translation in
      // both.
      if (!finished || (!unfinished && !text.isEmpty())) found.insert(context + " / " + source);
    }
  }
  return found;
}

TEST_F(TextsTest, EveryTextHasItsRussianTranslation) {
  // Holds the extracted file and removes it when the test ends. Extracting here leaves the
  // translation file in the source tree unchanged.
  QTemporaryDir dir;
  const QString extracted = dir.filePath("extracted.ts");
  QProcess lupdate;
  // ORV_LUPDATE and ORV_UI_SOURCE_DIR are macros that the build has to define; the second must be
  // a string literal, since it is joined to "/src" and the other paths at compile time.
  lupdate.start(ORV_LUPDATE, {"-silent", "-no-obsolete", "-locations", "none", ORV_UI_SOURCE_DIR "/src",
                              ORV_UI_SOURCE_DIR "/qml", "-ts", extracted});
  // Also false when the program could not be started, so a missing lupdate fails the test here
  // instead of at the exit code.
  ASSERT_TRUE(lupdate.waitForFinished(60000));
  ASSERT_EQ(lupdate.exitCode(), 0) << lupdate.readAllStandardError().toStdString();

  // Freshly extracted messages have no translations yet, so they are read with `finished` off;
  // with it on, this set would be empty.
  const QSet<QString> needed = messages(extracted, false);
  const QSet<QString> translated = messages(ORV_UI_SOURCE_DIR "/translations/orvane_vpn_ru.ts", true);
  // Without this, an extraction that found nothing would leave nothing missing and the test would
  // pass without checking a single text.
  ASSERT_FALSE(needed.isEmpty());
  // The difference goes one way: translations that the sources no longer use are not reported.
  // Sorting gives a stable failure message, since a QSet has no fixed order.
  QStringList missing((needed - translated).values());
  missing.sort();
  EXPECT_TRUE(missing.isEmpty()) << "untranslated: " << missing.join("; ").toStdString();
}

}  // namespace
}  // namespace orv::ui
