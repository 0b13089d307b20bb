// One running copy of the app per user: a second launch asks the running one to show its window
// and then leaves.
#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>

#include <chrono>

namespace orv::ui {

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  // `dir` must be reachable by this user only (the user's runtime directory).
  explicit SingleInstance(QString dir, QObject* parent = nullptr);

  // True when this process is the one instance and now listens for later launches. False when
  // another instance runs: it has been asked to show its window (within `wait`), and this process
  // should end.
  bool claim(std::chrono::milliseconds wait = std::chrono::milliseconds(3000));

  QString socketPath() const { return _socketPath; }

 signals:
  // A later launch of the app by the same user.
  void raiseRequested();

 private:
  void accept();
  bool askRunningInstance(std::chrono::milliseconds wait) const;

  QString _socketPath;
  QLockFile _lock;
  QLocalServer _server;
};

}  // namespace orv::ui
