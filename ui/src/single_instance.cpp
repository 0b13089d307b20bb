#include "ui/src/single_instance.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QLocalSocket>
#include <QThread>

#include <algorithm>

#include <sys/socket.h>
#include <unistd.h>

namespace orv::ui {
namespace {

// The peer of a local connection runs as this process's user.
bool sameUser(const QLocalSocket& socket) {
  ucred peer{};
  socklen_t size = sizeof peer;
  const int fd = static_cast<int>(socket.socketDescriptor());
  return fd >= 0 && ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::getuid();
}

}  // namespace

SingleInstance::SingleInstance(QString dir, QObject* parent)
    : QObject(parent),
      _socketPath(QDir(dir).filePath(QStringLiteral("orvane_vpn.sock"))),
      _lock(QDir(dir).filePath(QStringLiteral("orvane_vpn.lock"))) {
  // Only a lock whose process is gone is stale, however old.
  _lock.setStaleLockTime(0);
  _server.setSocketOptions(QLocalServer::UserAccessOption);
  connect(&_server, &QLocalServer::newConnection, this, &SingleInstance::accept);
}

bool SingleInstance::claim(std::chrono::milliseconds wait) {
  if (_lock.tryLock(0)) {
    // The lock's holder owns the socket's name: whatever is left there is an earlier run's.
    QLocalServer::removeServer(_socketPath);
    // Without the socket a later launch cannot reach this one, but this one still runs.
    _server.listen(_socketPath);
    return true;
  }
  askRunningInstance(wait);
  return false;
}

bool SingleInstance::askRunningInstance(std::chrono::milliseconds wait) const {
  // The running instance may still be starting up and not listen yet.
  const QDeadlineTimer deadline(wait);
  while (true) {
    QLocalSocket socket;
    socket.connectToServer(_socketPath);
    if (socket.waitForConnected(static_cast<int>(std::max<qint64>(deadline.remainingTime(), 0)))) {
      socket.write("raise\n");
      socket.waitForBytesWritten(static_cast<int>(std::max<qint64>(deadline.remainingTime(), 0)));
      socket.disconnectFromServer();
      return true;
    }
    if (deadline.hasExpired()) return false;
    QThread::msleep(100);
  }
}

void SingleInstance::accept() {
  while (QLocalSocket* socket = _server.nextPendingConnection()) {
    // The socket's directory is the user's own; the peer check holds even if it were not.
    const bool raise = sameUser(*socket);
    socket->abort();
    socket->deleteLater();
    if (raise) emit raiseRequested();
  }
}

}  // namespace orv::ui
