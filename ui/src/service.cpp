#include "ui/src/service.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QLocalSocket>
#include <QPointer>
#include <QSocketNotifier>
#include <QStringDecoder>
#include <QTimer>

#include <utility>

#include <fcntl.h>
#include <spawn.h>
#include <sys/pidfd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orv::ui {
namespace {

const QString kServiceUnavailable = QStringLiteral("service_unavailable");

// A JSON scalar in compact form, escaped exactly as the JSON writer escapes it.
QByteArray jsonScalar(const QJsonValue& value) {
  const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
  return array.mid(1, array.size() - 2);
}

// Delivers a result once, after every resource of the call is released, and only to a receiver
// that still exists.
class Completion {
 public:
  Completion(QObject* receiver, ServiceCallback done) : _receiver(receiver), _done(std::move(done)) {}

  bool finished() const { return _finished; }

  // Marks the call finished and returns what must be called; the caller releases its resources
  // first and then invokes the returned function.
  std::function<void()> take(ServiceReply reply) {
    _finished = true;
    return [receiver = _receiver, done = std::move(_done), reply = std::move(reply)]() mutable {
      if (receiver && done) done(std::move(reply));
    };
  }

 private:
  QPointer<QObject> _receiver;
  ServiceCallback _done;
  bool _finished = false;
};

// One exchange on the control socket: connect, write the line, read the first reply line.
class SocketCall : public QObject {
 public:
  SocketCall(const ServicePaths& paths, QByteArray line, QObject* receiver, ServiceCallback done, QObject* parent)
      : QObject(parent),
        _paths(paths),
        _line(std::move(line)),
        _completion(receiver, std::move(done)),
        _socket(this),
        _timer(this) {}

  // Destroyed unfinished (with the service): the socket's last signals must not reach a call
  // whose members are already gone, and nobody hears of the outcome.
  ~SocketCall() override { _socket.disconnect(this); }

  void start() {
    connect(&_socket, &QLocalSocket::connected, this, &SocketCall::onConnected);
    connect(&_socket, &QLocalSocket::readyRead, this, &SocketCall::onReadyRead);
    connect(&_socket, &QLocalSocket::disconnected, this, &SocketCall::onEndOfStream);
    connect(&_socket, &QLocalSocket::errorOccurred, this, &SocketCall::onError);
    _timer.setSingleShot(true);
    _timer.setTimerType(Qt::PreciseTimer);  // a coarse timer may end the wait up to 5 % early
    connect(&_timer, &QTimer::timeout, this, [this] { fail(kServiceUnavailable); });
    _socket.connectToServer(_paths.socket);
  }

 private:
  void onConnected() {
    if (_socket.write(_line) != _line.size()) return fail(kServiceUnavailable);
    _timer.start(_paths.replyTimeout);
  }

  void onReadyRead() { consume(_socket.readAll()); }

  void onError(QLocalSocket::LocalSocketError error) {
    if (error == QLocalSocket::PeerClosedError) return onEndOfStream();
    fail(kServiceUnavailable);
  }

  // The daemon closed the stream: bytes without a line end count as the last line.
  void onEndOfStream() {
    if (_completion.finished()) return;
    consume(_socket.readAll());
    if (_completion.finished()) return;
    if (_buffer.isEmpty()) return fail(kServiceUnavailable);
    finishWithLine(_buffer);
  }

  void consume(const QByteArray& chunk) {
    if (_completion.finished() || chunk.isEmpty()) return;
    _received += chunk.size();
    if (_received > LocalVpnService::kMaxReplyBytes) return fail(QStringLiteral("response_too_large"));
    _buffer += chunk;
    // A line ends at LF, CR LF or a lone CR; whichever comes first ends the first line.
    const qsizetype lf = _buffer.indexOf('\n');
    const qsizetype cr = _buffer.indexOf('\r');
    qsizetype end = lf;
    if (cr >= 0 && (end < 0 || cr < end)) end = cr;
    if (end >= 0) finishWithLine(_buffer.left(end));
  }

  void finishWithLine(const QByteArray& line) {
    // Strict UTF-8: malformed or truncated sequences fail.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(line);
    if (decoder.hasError()) return fail(kServiceUnavailable);

    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return fail(kServiceUnavailable);
    const QJsonObject reply = document.object();

    if (reply.value(QStringLiteral("ok")) != QJsonValue(true)) {
      const QJsonValue code = reply.value(QStringLiteral("error"));
      // An empty code would read as "no error" to the app, so it is treated like a missing one.
      if (code.isString() && !code.toString().isEmpty()) return fail(code.toString());
      return fail(kServiceUnavailable);
    }
    finish(reply);
  }

  void fail(const QString& code) { finish(std::unexpected(ServiceException{code})); }

  void finish(ServiceReply reply) {
    if (_completion.finished()) return;
    auto deliver = _completion.take(std::move(reply));
    _timer.stop();
    _socket.disconnect(this);
    _socket.abort();  // closed in both directions at once, without waiting for the daemon
    deleteLater();
    deliver();
  }

  ServicePaths _paths;
  QByteArray _line;
  Completion _completion;
  QLocalSocket _socket;
  QTimer _timer;
  QByteArray _buffer;
  qint64 _received = 0;
};

// A child nobody waits for any more: reaped when it ends, or, if the app ends first, left to the
// system. It lives as long as the application object at most.
class AbandonedChild : public QObject {
 public:
  // Takes over `pidfd`.
  static void adopt(int pidfd) {
    auto* child = new AbandonedChild(pidfd);
    if (!child->parent() || child->reaped()) return delete child;
    auto* exited = new QSocketNotifier(pidfd, QSocketNotifier::Read, child);
    connect(exited, &QSocketNotifier::activated, child, [child, exited] {
      if (!child->reaped()) return;
      exited->setEnabled(false);
      child->deleteLater();
    });
  }
  ~AbandonedChild() override { ::close(_pidfd); }

 private:
  explicit AbandonedChild(int pidfd) : QObject(QCoreApplication::instance()), _pidfd(pidfd) {}

  // Reaps the child if it has ended.
  bool reaped() const {
    siginfo_t info{};
    return ::waitid(P_PIDFD, static_cast<id_t>(_pidfd), &info, WEXITED | WNOHANG) != 0 || info.si_pid != 0;
  }

  int _pidfd;
};

// One run of an administrator script through pkexec; no time limit, since the user may take as
// long as they like to authenticate.
//
// The child is watched through a pidfd instead of QProcess: once authenticated, the script runs as
// root and the app can neither stop it nor should it (a half-done recovery is worse than a whole
// one), and QProcess would try to kill it and then block for up to 30 seconds when destroyed. An
// unfinished run that is destroyed (the app is quitting) leaves the script to finish on its own.
class ScriptCall : public QObject {
 public:
  ScriptCall(QString pkexec, QString script, QString kind, QObject* receiver, ServiceCallback done, QObject* parent)
      : QObject(parent),
        _pkexec(std::move(pkexec)),
        _script(std::move(script)),
        _kind(std::move(kind)),
        _completion(receiver, std::move(done)) {}

  // Destroyed unfinished: nobody hears of the outcome, and the script is left to finish.
  ~ScriptCall() override {
    if (_pidfd >= 0) AbandonedChild::adopt(std::exchange(_pidfd, -1));
  }

  void start() {
    const pid_t pid = spawn();
    if (pid < 0) return fail(QStringLiteral("_failed"));
    _pidfd = ::pidfd_open(pid, 0);
    if (_pidfd < 0) {
      // Cannot happen for a child not yet reaped; wait for it rather than leave it unreaped.
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return fail(QStringLiteral("_failed"));
    }
    _exited = new QSocketNotifier(_pidfd, QSocketNotifier::Read, this);
    connect(_exited, &QSocketNotifier::activated, this, &ScriptCall::onExited);
  }

 private:
  // Starts pkexec with the script's path as its one argument and the app's environment; the
  // scripts' output is of no use to the app and goes nowhere. Returns the child's pid, or -1.
  pid_t spawn() const {
    const QByteArray program = QFile::encodeName(_pkexec);
    const QByteArray script = QFile::encodeName(_script);
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return -1;
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    char* argv[] = {const_cast<char*>(program.constData()), const_cast<char*>(script.constData()), nullptr};
    pid_t pid = -1;
    const int error = posix_spawn(&pid, program.constData(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? pid : -1;
  }

  void onExited() {
    siginfo_t info{};
    if (::waitid(P_PIDFD, static_cast<id_t>(_pidfd), &info, WEXITED | WNOHANG) != 0 || info.si_pid == 0) return;
    ::close(_pidfd);
    _pidfd = -1;
    _exited->setEnabled(false);
    const bool exited = info.si_code == CLD_EXITED;
    if (exited && info.si_status == 0) return finish(QJsonObject{{QStringLiteral("ok"), true}});
    if (exited && info.si_status == LocalVpnService::kCancelledStatus) return fail(QStringLiteral("_cancelled"));
    fail(QStringLiteral("_failed"));
  }

  void fail(const QString& suffix) { finish(std::unexpected(ServiceException{_kind + suffix})); }

  void finish(ServiceReply reply) {
    if (_completion.finished()) return;
    auto deliver = _completion.take(std::move(reply));
    deleteLater();
    deliver();
  }

  QString _pkexec;
  QString _script;
  QString _kind;
  Completion _completion;
  int _pidfd = -1;
  QSocketNotifier* _exited = nullptr;
};

}  // namespace

QByteArray encodeRequest(const QString& command, const std::optional<Selection>& selection) {
  QByteArray line = "{\"command\":" + jsonScalar(command);
  if (selection) {
    line += ",\"selection\":{\"mode\":" + jsonScalar(selection->mode) +
            ",\"country\":" + jsonScalar(selection->country) + ",\"protocol\":" + jsonScalar(selection->protocol) +
            ",\"server\":" + jsonScalar(selection->server) +
            ",\"metered\":" + (selection->metered ? "true" : "false") + "}";
  }
  line += "}\n";
  return line;
}

QByteArray encodeSettingsRequest(const QJsonObject& change) {
  QByteArray line = "{\"command\":\"settings\"";
  if (!change.isEmpty()) line += ",\"settings\":" + QJsonDocument(change).toJson(QJsonDocument::Compact);
  line += "}\n";
  return line;
}

LocalVpnService::LocalVpnService(ServicePaths paths, QObject* parent) : QObject(parent), _paths(std::move(paths)) {}

void LocalVpnService::request(const QString& command, const std::optional<Selection>& selection, QObject* receiver,
                              ServiceCallback done) {
  // Calls start from the event loop so that `done` never runs inside this call.
  if (command == QLatin1String("recover") || command == QLatin1String("setup")) {
    const bool recover = command == QLatin1String("recover");
    auto* call = new ScriptCall(_paths.pkexec, recover ? _paths.recoverScript : _paths.setupScript,
                                recover ? QStringLiteral("recovery") : QStringLiteral("setup"), receiver,
                                std::move(done), this);
    QMetaObject::invokeMethod(
        call, [call] { call->start(); }, Qt::QueuedConnection);
    return;
  }
  auto* call = new SocketCall(_paths, encodeRequest(command, selection), receiver, std::move(done), this);
  QMetaObject::invokeMethod(
      call, [call] { call->start(); }, Qt::QueuedConnection);
}

void LocalVpnService::settings(const QJsonObject& change, QObject* receiver, ServiceCallback done) {
  auto* call = new SocketCall(_paths, encodeSettingsRequest(change), receiver, std::move(done), this);
  QMetaObject::invokeMethod(
      call, [call] { call->start(); }, Qt::QueuedConnection);
}

}  // namespace orv::ui
