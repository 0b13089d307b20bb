/*
 * Answers newline-terminated JSON requests on a local socket and records them, so tests can script
 * the daemon's side. Each connection gets at most one answer: its request line is stored in
 * `lines`, then turned into a reply by `respond` if set, otherwise by built-in answers drawn from
 * `failures`, `state`, `catalog` and `settings`. With holdAnswers set, replies wait in `_held`
 * until release(). The work is driven by Qt signals, so it needs start() first and then a running
 * event loop.
 */
#include "ui/tests/support/fake_daemon.h"

#include <QJsonDocument>

namespace orv::ui::testing {

FakeDaemon::FakeDaemon(QString path) : _path(std::move(path)) {
  state = QJsonObject{
      {"state", "Disconnected"},
      {"health", "Healthy"},
      {"generation", 0},
      {"protected", false},
      {"verified", false},
      {"google_verified", false},
      {"selection",
       QJsonObject{{"mode", "auto"}, {"country", ""}, {"protocol", ""}, {"server", ""}, {"metered", false}}},
      {"bytes_down", QJsonValue::Null},
      {"bytes_up", QJsonValue::Null},
      {"speed_mbps", QJsonValue::Null}};
  connect(&_server, &QLocalServer::newConnection, this, &FakeDaemon::accept);
}

FakeDaemon::~FakeDaemon() { stop(); }

bool FakeDaemon::start() {
  // A socket file left at the path would make listen() fail.
  QLocalServer::removeServer(_path);
  return _server.listen(_path);
}

void FakeDaemon::stop() {
  _held.clear();
  _server.close();
  QLocalServer::removeServer(_path);
  for (QLocalSocket* socket : _server.findChildren<QLocalSocket*>()) {
    // Must come before abort(), which emits disconnected and would otherwise count this as a close
    // by the client.
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
  }
}

void FakeDaemon::release() {
  // The list is emptied before the replies run, so each is sent once.
  for (auto& pending : std::exchange(_held, {})) pending();
}

QByteArray FakeDaemon::line(const QJsonObject& reply) {
  return QJsonDocument(reply).toJson(QJsonDocument::Compact) + "\n";
}

FakeDaemon::Answer FakeDaemon::defaultAnswer(const QJsonObject& request) {
  const QString command = request.value("command").toString();
  if (failures.contains(command)) return {line({{"ok", false}, {"error", failures.value(command)}})};
  if (command == "status") return {line({{"ok", true}, {"state", state}})};
  if (command == "catalog") return {line({{"ok", true}, {"catalog", catalog}})};
  if (command == "connect" || command == "disconnect") return {line({{"ok", true}})};
  if (command == "settings") {
    const QJsonObject change = request.value("settings").toObject();
    for (auto it = change.begin(); it != change.end(); ++it) settings.insert(it.key(), it.value());
    return {line({{"ok", true}, {"settings", settings}})};
  }
  return {line({{"ok", false}, {"error", "unknown_command"}})};
}

QStringList FakeDaemon::commands() const {
  QStringList names;
  for (const QByteArray& request : lines)
    names << QJsonDocument::fromJson(request).object().value("command").toString();
  return names;
}

int FakeDaemon::commandCount(const QString& command) const { return int(commands().count(command)); }

void FakeDaemon::accept() {
  while (QLocalSocket* socket = _server.nextPendingConnection()) {
    // Shared by all readyRead calls of this connection, since a request may arrive in pieces and
    // is handled once its newline is there.
    auto buffer = std::make_shared<QByteArray>();
    auto answered = std::make_shared<bool>(false);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket, buffer, answered] {
      *buffer += socket->readAll();
      const qsizetype end = buffer->indexOf('\n');
      if (end < 0 || *answered) return;
      *answered = true;
      const QByteArray request = buffer->left(end);
      lines << request;
      const QJsonObject parsed = QJsonDocument::fromJson(request).object();
      // A held reply may run after the client has left and the socket is deleted; the guard is
      // then null and the reply is dropped.
      QPointer<QLocalSocket> guard(socket);
      auto reply = [this, guard, parsed] {
        if (guard) answer(guard, parsed);
      };
      if (holdAnswers)
        _held << reply;
      else
        reply();
    });
    connect(socket, &QLocalSocket::disconnected, this, [this, socket] {
      if (!socket->property("daemonClosed").toBool()) ++closedByClient;
      socket->deleteLater();
    });
  }
}

void FakeDaemon::answer(QLocalSocket* socket, const QJsonObject& request) {
  const Answer reply = respond ? respond(request) : defaultAnswer(request);
  socket->write(reply.bytes);
  if (!reply.close) return;
  // Set before disconnecting, because disconnected may fire inside the next call and its handler
  // reads this to leave closedByClient alone.
  socket->setProperty("daemonClosed", true);
  socket->disconnectFromServer();  // flushes what was written first
}

}  // namespace orv::ui::testing
