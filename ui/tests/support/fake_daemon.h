// A stand-in for the daemon's control socket: a real Unix socket served in-process, one request
// line per connection, with scripted answers.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QLocalServer>
#include <QLocalSocket>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

namespace orv::ui::testing {

class FakeDaemon : public QObject {
 public:
  // What the daemon does with one request.
  struct Answer {
    QByteArray bytes;   // written back as they are
    bool close = true;  // close the connection after writing; false keeps it open
  };
  using Responder = std::function<Answer(const QJsonObject& request)>;

  explicit FakeDaemon(QString path);
  ~FakeDaemon() override;

  bool start();
  // The daemon goes away: no more listening, open connections dropped.
  void stop();
  bool listening() const { return _server.isListening(); }

  // The state record "status" returns, and a failure code per command ("ok" false).
  QJsonObject state;
  QJsonObject catalog;
  // The settings "settings" returns; a request's "settings" object changes them.
  QJsonObject settings{{"always_on", false}};
  QHash<QString, QString> failures;
  // Replaces the default answers; the default answers "status", "catalog" and the rest as a real
  // daemon would.
  Responder respond;
  // While set, answers wait until `release` (or `stop`).
  bool holdAnswers = false;

  void release();
  Answer defaultAnswer(const QJsonObject& request);

  // Every request line received, newline stripped, in order.
  QList<QByteArray> lines;
  QStringList commands() const;
  int commandCount(const QString& command) const;
  // Connections that the client closed while the daemon still kept them open.
  int closedByClient = 0;

  static QByteArray line(const QJsonObject& reply);

 private:
  void accept();
  void answer(QLocalSocket* socket, const QJsonObject& request);

  QString _path;
  QLocalServer _server;
  QList<std::function<void()>> _held;
};

}  // namespace orv::ui::testing
