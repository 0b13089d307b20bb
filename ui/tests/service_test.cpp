// The service client against a fake daemon on a real Unix socket, and against stand-ins for pkexec.
#include "ui/src/service.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "ui/tests/support/fake_daemon.h"
#include "ui/tests/support/helpers.h"

namespace orv::ui {
namespace {

using testing::FakeDaemon;
using testing::waitFor;

// Fixture that gives each test its own directory with no daemon listening. A test that needs one
// starts a FakeDaemon on _paths.socket, may adjust _paths, and then runs requests to their end
// through call().
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(_dir.isValid());
    _paths.socket = _dir.filePath("control.sock");
    // Short enough to keep the silence tests quick, and far below the 10 s that call() allows, so
    // a silent daemon ends in the service's own error and not in call()'s "no_outcome".
    _paths.replyTimeout = std::chrono::milliseconds(400);
  }

  // Sends one command and waits for its outcome.
  ServiceReply call(const QString& command, const std::optional<Selection>& selection = std::nullopt) {
    // Built anew from the current _paths on each call, so a test can change the socket, pkexec or
    // script paths between two calls.
    LocalVpnService service(_paths);
    std::optional<ServiceReply> outcome;
    QObject receiver;
    service.request(command, selection, &receiver, [&](ServiceReply reply) { outcome = std::move(reply); });
    EXPECT_TRUE(waitFor([&] { return outcome.has_value(); }, 10000)) << command.toStdString();
    return outcome.value_or(std::unexpected(ServiceException{"no_outcome"}));
  }

  QString failureOf(const QString& command) {
    const ServiceReply reply = call(command);
    return reply ? QString("succeeded") : reply.error().code;
  }

  // A fake daemon that answers every request with `bytes` and, unless told, then closes.
  std::unique_ptr<FakeDaemon> daemonAnswering(QByteArray bytes, bool close = true) {
    // The daemon stops in its destructor, so the caller must keep the returned pointer for as long
    // as requests are to be answered.
    auto daemon = std::make_unique<FakeDaemon>(_paths.socket);
    daemon->respond = [bytes, close](const QJsonObject&) { return FakeDaemon::Answer{bytes, close}; };
    EXPECT_TRUE(daemon->start());
    return daemon;
  }

  QTemporaryDir _dir;
  ServicePaths _paths;
};

TEST_F(ServiceTest, NoDaemonMakesEverySocketCommandUnavailable) {
  for (const QString command : {"status", "catalog", "connect", "disconnect"})
    EXPECT_EQ(failureOf(command), "service_unavailable") << command.toStdString();
}

TEST_F(ServiceTest, RepliesAreJudgedByTheirFirstLine) {
  const QByteArray big(LocalVpnService::kMaxReplyBytes, 'a');
  // Raw literals can't hold an escaped line end, so it follows as an ordinary literal. In the
  // three cases with two replies the second says ok false, so "ok" proves that just the first was
  // read; with the lone CR, a client that split at \n alone would find two objects in one line and
  // fail.
  struct Case {
    const char* name;
    QByteArray reply;
    const char* outcome;  // "ok" or the expected code
  } cases[] = {
      {"ok reply",
       R"({"ok":true,"state":{"state":"Connected"}})"
       "\n",
       "ok"},
      {"daemon error passed through",
       R"({"ok":false,"error":"api_unavailable"})"
       "\n",
       "api_unavailable"},
      {"ok false without error",
       R"({"ok":false})"
       "\n",
       "service_unavailable"},
      {"ok false with null error",
       R"({"ok":false,"error":null})"
       "\n",
       "service_unavailable"},
      {"ok false with empty error",
       R"({"ok":false,"error":""})"
       "\n",
       "service_unavailable"},
      {"ok as a string",
       R"({"ok":"true"})"
       "\n",
       "service_unavailable"},
      {"ok missing",
       R"({"state":{}})"
       "\n",
       "service_unavailable"},
      {"error not a string",
       R"({"ok":false,"error":42})"
       "\n",
       "service_unavailable"},
      {"not an object", "[true]\n", "service_unavailable"},
      {"malformed JSON", "{\"ok\":tru\n", "service_unavailable"},
      {"trailing garbage", "{\"ok\":true} x\n", "service_unavailable"},
      {"malformed UTF-8", "{\"ok\":true,\"x\":\"\xff\xfe\"}\n", "service_unavailable"},
      {"overlong UTF-8", "{\"ok\":true,\"x\":\"\xc0\xaf\"}\n", "service_unavailable"},
      {"close without writing", "", "service_unavailable"},
      {"only a line end", "\n", "service_unavailable"},
      {"two lines", "{\"ok\":true,\"n\":1}\n{\"ok\":false}\n", "ok"},
      {"CR LF ending", "{\"ok\":true}\r\n{\"ok\":false}\r\n", "ok"},
      {"lone CR ending", "{\"ok\":true}\r{\"ok\":false}\n", "ok"},
      {"no line end before close", "{\"ok\":true}", "ok"},
      {"non-ASCII text", "{\"ok\":true,\"x\":\"Привет\"}\n", "ok"},
      {"over the cap before a line end", big + "b", "response_too_large"},
  };
  for (const Case& c : cases) {
    auto daemon = daemonAnswering(c.reply);
    const ServiceReply reply = call("status");
    // GoogleTest evaluates the streamed message only when the check fails, so error() is not
    // called on a reply that holds a value.
    if (QString(c.outcome) == "ok")
      EXPECT_TRUE(reply.has_value()) << c.name << ": " << reply.error().code.toStdString();
    else
      EXPECT_EQ(reply ? QString("succeeded") : reply.error().code, c.outcome) << c.name;
  }
}

TEST_F(ServiceTest, ReturnsTheWholeReplyObject) {
  auto daemon = daemonAnswering(R"({"ok":true,"state":{"state":"Connected","exit_ip":"203.0.113.7"}})"
                                "\n");
  const ServiceReply reply = call("status");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->value("state").toObject().value("exit_ip").toString(), "203.0.113.7");
}

TEST_F(ServiceTest, SecondLineIsIgnored) {
  auto daemon = daemonAnswering("{\"ok\":true,\"n\":1}\n{\"ok\":true,\"n\":2}\n");
  const ServiceReply reply = call("status");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->value("n").toInt(), 1);
}

TEST_F(ServiceTest, AFirstLineOfExactlyTheCapPasses) {
  // {"ok":true,"pad":"aaa…"} plus its newline make exactly 1,048,576 bytes.
  const QByteArray head = R"({"ok":true,"pad":")", tail = "\"}\n";
  // The head has 18 bytes and the tail 3, so the pad takes 1,048,576 - 21 = 1,048,555 bytes and
  // the newline is the last byte the cap allows.
  const QByteArray pad(LocalVpnService::kMaxReplyBytes - head.size() - tail.size(), 'a');
  auto daemon = daemonAnswering(head + pad + tail);
  const ServiceReply reply = call("catalog");
  ASSERT_TRUE(reply) << reply.error().code.toStdString();
  EXPECT_EQ(reply->value("pad").toString().size(), pad.size());
}

TEST_F(ServiceTest, OneByteOverTheCapIsTooLargeEvenWhileTheDaemonWaits) {
  // No newline and no close: what ends the call is the size check or the reply wait, and the wait
  // would report "service_unavailable" instead.
  auto daemon = daemonAnswering(QByteArray(LocalVpnService::kMaxReplyBytes + 1, ' '), /*close=*/false);
  EXPECT_EQ(failureOf("catalog"), "response_too_large");
  // The client drops the connection itself instead of waiting for the daemon.
  EXPECT_TRUE(waitFor([&] { return daemon->closedByClient == 1; }));
}

TEST_F(ServiceTest, SilenceEndsAfterTheReplyWait) {
  auto daemon = std::make_unique<FakeDaemon>(_paths.socket);
  daemon->holdAnswers = true;
  ASSERT_TRUE(daemon->start());
  QElapsedTimer clock;
  clock.start();
  EXPECT_EQ(failureOf("status"), "service_unavailable");
  EXPECT_GE(clock.elapsed(), _paths.replyTimeout.count());
  EXPECT_EQ(daemon->lines.size(), 1);  // the request was written before the wait began
  EXPECT_TRUE(waitFor([&] { return daemon->closedByClient == 1; }));
}

TEST_F(ServiceTest, ConnectionIsClosedByTheClientAfterAReply) {
  // The daemon keeps its end open, because closedByClient leaves out connections that the daemon
  // closed itself.
  auto daemon = daemonAnswering("{\"ok\":true}\n", /*close=*/false);
  EXPECT_TRUE(call("disconnect"));
  EXPECT_TRUE(waitFor([&] { return daemon->closedByClient == 1; }));
}

TEST_F(ServiceTest, RequestLines) {
  auto daemon = daemonAnswering("{\"ok\":true}\n");
  ASSERT_TRUE(call("connect"));
  // The server name contains quotes to exercise JSON escaping: srv-"1" must go out as srv-\"1\" in
  // the request line.
  ASSERT_TRUE(call("connect", Selection{"compatibility", "DE", "vless", "srv-\"1\"", true}));
  ASSERT_TRUE(call("status"));
  ASSERT_EQ(daemon->lines.size(), 3);
  EXPECT_EQ(daemon->lines[0], R"({"command":"connect"})");
  // Compared as raw text, so key order counts too: mode comes first here, while a QJsonObject
  // would write its keys sorted, country first.
  EXPECT_EQ(daemon->lines[1],
            R"({"command":"connect","selection":{"mode":"compatibility","country":"DE","protocol":"vless",)"
            R"("server":"srv-\"1\"","metered":true}})");
  EXPECT_EQ(daemon->lines[2], R"({"command":"status"})");
}

TEST_F(ServiceTest, OutcomeArrivesLaterAndOnlyWhileTheReceiverLives) {
  LocalVpnService service(_paths);
  // With no daemon both requests fail, which is enough, as the test counts outcomes and ignores
  // what they say. The first adds 1 and the second 10, so 10 means just the second arrived and 11
  // would mean both.
  int calls = 0;
  {
    // Dies at the end of this block, before the event loop has run, so its outcome is still
    // undelivered at that point.
    QObject receiver;
    service.request("status", std::nullopt, &receiver, [&](ServiceReply) { ++calls; });
    EXPECT_EQ(calls, 0);  // never from inside the call, even when the socket is missing
  }
  QObject receiver;
  service.request("status", std::nullopt, &receiver, [&](ServiceReply) { calls += 10; });
  EXPECT_TRUE(waitFor([&] { return calls > 0; }));
  testing::settle(100);
  EXPECT_EQ(calls, 10);  // only the living receiver heard back
}

TEST_F(ServiceTest, ServiceGoneWithCallsInFlightReportsNothing) {
  auto daemon = std::make_unique<FakeDaemon>(_paths.socket);
  daemon->holdAnswers = true;
  ASSERT_TRUE(daemon->start());
  // The script path is passed as the sole argument, so this runs `/bin/sleep 5` and the setup call
  // outlasts the block below.
  _paths.pkexec = "/bin/sleep";
  _paths.setupScript = "5";
  int calls = 0;
  QObject receiver;
  {
    LocalVpnService service(_paths);
    service.request("status", std::nullopt, &receiver, [&](ServiceReply) { ++calls; });
    service.request("setup", std::nullopt, &receiver, [&](ServiceReply) { ++calls; });
    ASSERT_TRUE(waitFor([&] { return daemon->lines.size() == 1; }));
    testing::settle(100);
  }
  testing::settle(100);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(waitFor([&] { return daemon->closedByClient == 1; }));
}

// pkexec replaced by a script that records its arguments and exits with a chosen status.
class ScriptTest : public ServiceTest {
 protected:
  // Writes a shell script that stores its argument count and then each argument on its own line in
  // `args`, before `body` decides the exit. For one argument /opt/x the file holds "1" and
  // "/opt/x"; each run overwrites the last record.
  QString fakePkexec(const QString& body, bool executable = true) {
    const QString path = _dir.filePath(executable ? "pkexec" : "pkexec-not-executable");
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(
        ("#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + _dir.filePath("args") + "'\n" + body + "\n").toUtf8());
    // Must come before the script is run: it flushes the text, and Linux refuses to execute a file
    // that is open for writing.
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | (executable ? QFile::ExeOwner : QFile::Permissions()));
    return path;
  }

  // The first entry is the count. Empty parts are dropped to lose the piece after the last
  // newline; an empty argument would vanish too, but the count would still include it. With no
  // record the list is empty.
  QStringList recordedArguments() {
    QFile file(_dir.filePath("args"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
  }
};

TEST_F(ScriptTest, ExitStatusesMapToCodes) {
  _paths.recoverScript = "/opt/test/recover-network";
  _paths.setupScript = "/opt/test/configure-service";
  struct Case {
    const char* body;
    const char* recover;
    const char* setup;
  } cases[] = {
      {"exit 0", "ok", "ok"},
      {"exit 126", "recovery_cancelled", "setup_cancelled"},
      {"exit 1", "recovery_failed", "setup_failed"},
      {"echo noise; echo more >&2; exit 2", "recovery_failed", "setup_failed"},
      // pkexec could not ask for authentication (no agent on this desktop).
      {"exit 127", "recovery_authentication_unavailable", "setup_authentication_unavailable"},
      {"kill -9 $$", "recovery_failed", "setup_failed"},
  };
  for (const Case& c : cases) {
    _paths.pkexec = fakePkexec(c.body);
    for (const auto& [command, expected, script] :
         {std::tuple{"recover", c.recover, _paths.recoverScript}, std::tuple{"setup", c.setup, _paths.setupScript}}) {
      const ServiceReply reply = call(command);
      if (QString(expected) == "ok") {
        ASSERT_TRUE(reply) << c.body;
        EXPECT_EQ(*reply, QJsonObject({{"ok", true}}));
      } else {
        EXPECT_EQ(reply ? QString("succeeded") : reply.error().code, expected) << c.body << " " << command;
      }
      // Exactly one argument, the script of this command. Recover and setup alternate with
      // different paths, so a record left by the call before would not match.
      EXPECT_EQ(recordedArguments(), QStringList({"1", script})) << c.body << " " << command;
    }
  }
}

// No pkexec, or one that cannot be run: the app offers the administrator's terminal command.
TEST_F(ScriptTest, MissingFrontEndSaysAuthenticationIsUnavailable) {
  for (const QString& pkexec : {_dir.filePath("no-such-pkexec"), fakePkexec("exit 0", /*executable=*/false)}) {
    _paths.pkexec = pkexec;
    EXPECT_EQ(failureOf("recover"), "recovery_authentication_unavailable") << pkexec.toStdString();
    EXPECT_EQ(failureOf("setup"), "setup_authentication_unavailable") << pkexec.toStdString();
  }
}

TEST_F(ScriptTest, ScriptsNeverTouchTheSocket) {
  auto daemon = daemonAnswering("{\"ok\":true}\n");
  _paths.pkexec = fakePkexec("exit 0");
  EXPECT_TRUE(call("recover"));
  EXPECT_TRUE(call("setup"));
  EXPECT_TRUE(daemon->lines.isEmpty());
}

// Quitting while a script runs: once authenticated the script runs as root and can be neither
// killed nor waited for, so the service lets go of it at once and the script finishes on its own.
TEST_F(ScriptTest, ServiceGoneLeavesARunningScriptToFinishAndReapsIt) {
  const QString pidFile = _dir.filePath("pid"), doneFile = _dir.filePath("done");
  // `$$` is the shell's own pid. The second of sleep leaves time to destroy the service midway,
  // and the done file appears only if the script ran on past it.
  _paths.pkexec = fakePkexec(QString("echo $$ > '%1'; sleep 1; touch '%2'; exit 0").arg(pidFile, doneFile));
  int calls = 0;
  QObject receiver;
  QElapsedTimer released;
  {
    LocalVpnService service(_paths);
    service.request("recover", std::nullopt, &receiver, [&](ServiceReply) { ++calls; });
    // Checks the size and not mere existence, because the shell creates the file before echo
    // writes the pid.
    ASSERT_TRUE(waitFor([&] { return QFile(pidFile).size() > 0; }));
    // Last step in the block, so the time measured is that of the service's destructor. Waiting
    // for the script there would take close to a second, above the 500 ms limit.
    released.start();
  }
  EXPECT_LT(released.elapsed(), 500);
  ASSERT_TRUE(waitFor([&] { return QFile::exists(doneFile); }, 10000)) << "the script was stopped";
  QFile pid(pidFile);
  ASSERT_TRUE(pid.open(QIODevice::ReadOnly));
  // An ended process keeps its /proc entry until it is reaped, so a missing entry proves more than
  // that the script has exited.
  const QString proc = "/proc/" + QString::fromUtf8(pid.readAll()).trimmed();
  // Ended and reaped: no zombie stays behind.
  EXPECT_TRUE(waitFor([&] { return !QFile::exists(proc); }, 5000)) << proc.toStdString();
  EXPECT_EQ(calls, 0);
}

TEST_F(ScriptTest, NoTimeLimitOnScripts) {
  // Far longer than the reply wait of the socket commands.
  _paths.pkexec = fakePkexec("sleep 1; exit 0");
  EXPECT_TRUE(call("setup"));
}

}  // namespace
}  // namespace orv::ui
