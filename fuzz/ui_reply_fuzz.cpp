// The desktop app's reading of the daemon's reply: the first line of whatever
// the socket delivers (ended by LF, CR LF or a lone CR, or by the end of the
// stream), strict UTF-8, then the reply object. A local server plays the
// daemon: it takes the request line, answers with the input in two writes and
// closes, or stays open when the answer holds a line end.
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

#include <cstdlib>
#include <memory>
#include <optional>

#include "fuzz/support.h"
#include "ui/src/service.h"

namespace {

using orv::ui::ServiceReply;

struct Harness {
  QString path;
  std::unique_ptr<QLocalServer> server;
  QByteArray answer;     // what the next connection gets
  qsizetype split = 0;   // the first write's size
  bool stayOpen = false;
  int live = 0;          // the stand-in's connections not yet gone
};

Harness* h = nullptr;

// What the app must make of `answer` followed by the end of the stream.
ServiceReply Model(const QByteArray& answer) {
  const QString unavailable = QStringLiteral("service_unavailable");
  auto fail = [](const QString& code) { return ServiceReply(std::unexpected(orv::ui::ServiceException{code})); };
  qsizetype end = -1;
  for (qsizetype i = 0; i < answer.size(); ++i)
    if (answer[i] == '\n' || answer[i] == '\r') {
      end = i;
      break;
    }
  if (end < 0 && answer.isEmpty()) return fail(unavailable);
  QByteArray line = end < 0 ? answer : answer.left(end);
  if (!orv::fuzz::WellFormed(std::string_view(line.constData(), static_cast<size_t>(line.size()))))
    return fail(unavailable);
  // The decoder drops a leading byte order mark.
  if (line.startsWith("\xEF\xBB\xBF")) line.remove(0, 3);
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject()) return fail(unavailable);
  const QJsonObject reply = doc.object();
  if (reply.value(QStringLiteral("ok")) != QJsonValue(true)) {
    const QJsonValue code = reply.value(QStringLiteral("error"));
    if (code.isString() && !code.toString().isEmpty()) return fail(code.toString());
    return fail(unavailable);
  }
  return reply;
}

// The stand-in daemon: one request line in, the answer out.
void Serve(QLocalSocket* conn) {
  ++h->live;
  QObject::connect(conn, &QObject::destroyed, [] { --h->live; });
  QObject::connect(conn, &QLocalSocket::disconnected, conn, &QObject::deleteLater);
  auto request = std::make_shared<QByteArray>();
  QObject::connect(conn, &QLocalSocket::readyRead, conn, [conn, request] {
    if (request->endsWith('\n')) return;
    *request += conn->readAll();
    if (!request->endsWith('\n')) return;
    conn->write(h->answer.left(h->split));
    conn->flush();
    const QByteArray rest = h->answer.mid(h->split);
    const bool stay = h->stayOpen;
    QTimer::singleShot(0, conn, [conn, rest, stay] {
      conn->write(rest);
      conn->flush();
      if (!stay) conn->disconnectFromServer();
    });
  });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  new QCoreApplication(*argc, *argv);  // lives as long as the process
  h = new Harness;
  h->path = QDir::temp().filePath(QStringLiteral("orv-fuzz-reply-%1.sock").arg(QCoreApplication::applicationPid()));
  QLocalServer::removeServer(h->path);
  h->server = std::make_unique<QLocalServer>();
  if (!h->server->listen(h->path)) std::abort();
  QObject::connect(h->server.get(), &QLocalServer::newConnection, [] {
    while (QLocalSocket* conn = h->server->nextPendingConnection()) Serve(conn);
  });
  std::atexit([] { QLocalServer::removeServer(h->path); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = orv::fuzz::AsText(data, size);
  const uint64_t flags = orv::fuzz::TakeInt(in, 2);
  h->answer = QByteArray(in.data(), static_cast<qsizetype>(in.size()));
  h->split = h->answer.isEmpty() ? 0 : static_cast<qsizetype>(flags >> 1) % (h->answer.size() + 1);
  // Staying open is only safe when a line end will finish the call.
  h->stayOpen = (flags & 1) && (h->answer.contains('\n') || h->answer.contains('\r'));

  orv::ui::ServicePaths paths;
  paths.socket = h->path;
  paths.replyTimeout = std::chrono::milliseconds(10000);
  orv::ui::LocalVpnService service(paths);
  QObject receiver;
  QEventLoop loop;
  QTimer guard;  // not a single-shot helper: nothing may outlive the input
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
  std::optional<ServiceReply> got;
  service.request(QStringLiteral("status"), std::nullopt, &receiver, [&](ServiceReply r) {
    got = std::move(r);
    loop.quit();
  });
  guard.start(10000);
  loop.exec();
  FUZZ_CHECK(got.has_value());

  const ServiceReply want = Model(h->answer);
  FUZZ_CHECK(got->has_value() == want.has_value());
  if (want) {
    FUZZ_CHECK(**got == *want);
  } else {
    FUZZ_CHECK(got->error().code == want.error().code);
  }
  // Every object of the exchange goes before the next input, so that
  // libFuzzer's leak check sees balanced allocations.
  guard.start(10000);
  while (h->live > 0 && guard.isActive()) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  FUZZ_CHECK(h->live == 0);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  return 0;
}
