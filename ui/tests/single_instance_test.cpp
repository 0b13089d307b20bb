// One instance per user: later launches reach the running one through a socket in the user's
// runtime directory, and a leftover of a run that is gone does not stand in the way.
#include "ui/src/single_instance.h"

#include <QFile>
#include <QProcess>
#include <QSysInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "ui/tests/support/helpers.h"

namespace orv::ui {
namespace {

using namespace std::chrono_literals;
using testing::waitFor;

TEST(SingleInstanceTest, LaterLaunchRaisesTheRunningOneAndLeaves) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  SingleInstance first(dir.path());
  ASSERT_TRUE(first.claim());
  int raises = 0;
  QObject::connect(&first, &SingleInstance::raiseRequested, [&] { ++raises; });

  for (int launch = 1; launch <= 2; ++launch) {
    SingleInstance later(dir.path());
    EXPECT_FALSE(later.claim(1s));
    EXPECT_TRUE(waitFor([&] { return raises == launch; })) << launch;
  }
  // Only the user can reach the socket.
  EXPECT_EQ(QFile(first.socketPath()).permissions() &
                (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
            QFile::Permissions());
}

TEST(SingleInstanceTest, LeftoversOfARunThatIsGoneDoNotCount) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // A crashed run leaves its socket file, with nobody listening, and its lock file.
  const QByteArray socketPath = QFile::encodeName(dir.filePath("orvane_vpn.sock"));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socketPath.constData(), socketPath.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  ASSERT_TRUE(QFile::exists(dir.filePath("orvane_vpn.sock")));

  QProcess gone;
  gone.start("/bin/true");
  ASSERT_TRUE(gone.waitForStarted());
  const qint64 gonePid = gone.processId();
  ASSERT_TRUE(gone.waitForFinished());
  QFile lock(dir.filePath("orvane_vpn.lock"));
  ASSERT_TRUE(lock.open(QIODevice::WriteOnly));
  lock.write(QByteArray::number(gonePid) + '\n' + QCoreApplication::applicationName().toUtf8() + '\n' +
             QSysInfo::machineHostName().toUtf8() + '\n' + QSysInfo::machineUniqueId() + '\n');
  lock.close();

  SingleInstance instance(dir.path());
  EXPECT_TRUE(instance.claim(500ms));
  int raises = 0;
  QObject::connect(&instance, &SingleInstance::raiseRequested, [&] { ++raises; });
  SingleInstance later(dir.path());
  EXPECT_FALSE(later.claim(1s));
  EXPECT_TRUE(waitFor([&] { return raises == 1; }));
}

TEST(SingleInstanceTest, RunningOneThatDoesNotAnswerStillKeepsTheLaterOneOut) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  SingleInstance first(dir.path());
  ASSERT_TRUE(first.claim());
  // Still starting up: holds the lock but does not listen yet.
  QFile::remove(first.socketPath());
  SingleInstance later(dir.path());
  EXPECT_FALSE(later.claim(300ms));
}

}  // namespace
}  // namespace orv::ui
