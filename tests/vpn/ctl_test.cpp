/*
 * Tests the orvctl command logic by calling RunCtl in-process and comparing its exit code, stdout
 * and stderr with fixed text. The fixture builds a temporary directory with placeholder files and
 * short timeouts, and a one-connection peer on a Unix socket plays the daemon with a scripted
 * reply from its own thread. A test creates the peer first, runs the command, then joins the peer
 * before it reads the recorded request. Exit codes are 0 for success, 1 for a failed command and 2
 * for wrong usage.
 */
#include "helper/vpn/ctl.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "helper/base/fd.h"
#include "helper/base/stream.h"

namespace orv::vpn {
namespace {

namespace fs = std::filesystem;

// A daemon stand-in: accepts one connection, records the request line and
// answers with scripted bytes (or nothing), then closes.
class FakeDaemon {
 public:
  // The socket is bound and listening before the thread starts, so a client may connect as soon as
  // the constructor returns, even if accept4 has not run yet.
  FakeDaemon(const std::string& path, std::string reply, bool silent = false)
      : reply_(std::move(reply)), silent_(silent) {
    listener_.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The copy stops one byte short of the zeroed array, so the path stays terminated whatever its
    // length.
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    EXPECT_EQ(::bind(listener_.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(listener_.Get(), 4), 0);
    thread_ = std::jthread([this] { Serve(); });
  }
  ~FakeDaemon() {
    // A test may end without having connected. Shutting the listener down makes a blocked accept4
    // return with an error, so Serve ends and the jthread can be joined.
    stop_ = true;
    ::shutdown(listener_.Get(), SHUT_RDWR);
  }
  std::string Request() {
    // The join comes first because the thread writes request_ without a lock. It can be called
    // once per object, and it waits for good if no client ever connects.
    thread_.join();
    return request_;
  }

 private:
  void Serve() {
    UniqueFd conn(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) return;
    auto line = ReadLine(Context::Background().WithTimeout(5s), conn.Get(), 1 << 20);
    if (line) request_ = *line;
    if (silent_) {
      // Hold the connection open without answering until the client gives up.
      char c;
      // recv returns 0 when the client closes its end, which is what normally ends this loop.
      while (!stop_ && ::recv(conn.Get(), &c, 1, 0) > 0) {
      }
      return;
    }
    (void)WriteAll(Context::Background().WithTimeout(5s), conn.Get(), reply_);
  }

  UniqueFd listener_;
  std::string reply_;
  bool silent_;
  std::atomic<bool> stop_{false};
  std::string request_;
  // Declared last so that it is destroyed, and therefore joined, before the members Serve still
  // uses.
  std::jthread thread_;
};

class Ctl : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orv-ctl-XXXXXX";
    dir_ = mkdtemp(tmpl);
    settings_.Socket = dir_ + "/control.sock";
    // These limits bound the tests with a silent peer: each such exchange is given up after 300
    // ms.
    settings_.ExchangeTimeout = 300ms;
    settings_.DoctorTimeout = 300ms;
    // The label serves both as the file name and as the text doctor prints, and the order here is
    // the order of the report.
    for (const char* label : {"UI", "Helper", "Core", "Service unit"}) {
      std::string path = dir_ + "/" + label;
      ::close(::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0755));
      settings_.Files.emplace_back(label, path);
    }
    // This file gets a directory of its own, so a test can close that directory while the other
    // entries stay reachable.
    fs::create_directory(dir_ + "/etc");
    ::close(::open((dir_ + "/etc/helper.json").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    settings_.Files.emplace_back("Provisioned configuration", dir_ + "/etc/helper.json");
  }
  void TearDown() override { fs::remove_all(dir_); }

  int Run(const std::vector<std::string>& args) {
    // Clearing both streams lets a test call Run repeatedly and compare just the latest output.
    out_.str("");
    err_.str("");
    return RunCtl(args, settings_, out_, err_);
  }

  std::string dir_;
  CtlSettings settings_;
  std::ostringstream out_, err_;
};

TEST_F(Ctl, UsageErrorsNeverTouchTheSocket) {
  FakeDaemon daemon(settings_.Socket, "{\"ok\":true}\n");
  // Extra arguments, wrong case, an unknown command, an empty word and no argument at all end
  // alike, with the usage line and code 2.
  const std::vector<std::vector<std::string>> rows = {
      {}, {"status", "now"}, {"doctor", "-v"}, {"STATUS"}, {"connect"}, {""}};
  for (const auto& args : rows) {
    EXPECT_EQ(Run(args), 2);
    EXPECT_EQ(err_.str(), "Usage: orvctl status|disconnect|doctor\n");
    EXPECT_EQ(out_.str(), "");
  }
}

TEST_F(Ctl, StatusPrintsTheStateLine) {
  struct Row {
    const char* reply;
    const char* line;
  } rows[] = {
      {"{\"ok\":true,\"state\":{\"state\":\"Connected\",\"protected\":true,\"verified\":true,\"x\":1}}\n",
       "state=Connected protected=true verified=true\n"},
      {"{\"ok\":true,\"state\":{\"state\":\"Disconnected\",\"protected\":false,\"verified\":false}}\r\n",
       "state=Disconnected protected=false verified=false\n"},
      // The stream ends without a newline: the bytes still count as the line.
      {"{\"ok\":true,\"state\":{\"state\":\"Preparing\",\"protected\":true}}",
       "state=Preparing protected=true verified=false\n"},
  };
  for (const auto& row : rows) {
    // Each row binds the same path again, so the socket file is unlinked at the end of the loop
    // body; bind fails on a path that exists.
    FakeDaemon daemon(settings_.Socket, row.reply);
    EXPECT_EQ(Run({"status"}), 0) << row.reply;
    EXPECT_EQ(out_.str(), row.line);
    EXPECT_EQ(daemon.Request(), "{\"command\":\"status\"}");
    ::unlink(settings_.Socket.c_str());
  }
}

TEST_F(Ctl, FailuresExitOneWithTheRightMessage) {
  struct Row {
    const char* name;
    std::string reply;
    const char* command;
    const char* err;
  };
  // The wrapper adds 18 bytes before and 2 after the padding, so the line is 16404 bytes without
  // its newline, 20 over the limit.
  const std::string huge = "{\"ok\":true,\"pad\":\"" + std::string(16384, 'x') + "\"}\n";
  // A line that arrives but is not accepted gives the message. When no usable line arrives, the
  // code is still 1 but stderr stays empty.
  const Row rows[] = {
      {"ok false", "{\"ok\":false,\"error\":\"network_recovery_required\"}\n", "disconnect", "VPN command failed\n"},
      {"ok as a string", "{\"ok\":\"true\"}\n", "status", "VPN command failed\n"},
      {"not JSON", "hello\n", "status", "VPN command failed\n"},
      {"two values", "{\"ok\":true}{}\n", "status", "VPN command failed\n"},
      {"closed without a byte", "", "status", ""},
      {"line over 16384 bytes", huge, "status", ""},
  };
  for (const auto& row : rows) {
    FakeDaemon daemon(settings_.Socket, row.reply);
    EXPECT_EQ(Run({row.command}), 1) << row.name;
    EXPECT_EQ(err_.str(), row.err) << row.name;
    EXPECT_EQ(out_.str(), "") << row.name;
    // Called for its join, so the thread has finished before the next row reuses the path.
    daemon.Request();
    ::unlink(settings_.Socket.c_str());
  }
}

TEST_F(Ctl, DisconnectSucceedsSilently) {
  FakeDaemon daemon(settings_.Socket, "{\"ok\":true}\n");
  EXPECT_EQ(Run({"disconnect"}), 0);
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(), "");
  EXPECT_EQ(daemon.Request(), "{\"command\":\"disconnect\"}");
}

TEST_F(Ctl, NoDaemonAndSilentDaemon) {
  // No socket file exists yet, so connecting fails and the message appears. With the silent peer
  // below the connection succeeds and the wait runs out, which gives the same code without a
  // message.
  EXPECT_EQ(Run({"status"}), 1);
  EXPECT_EQ(err_.str(), "VPN service unavailable\n");

  FakeDaemon silent(settings_.Socket, "", /*silent=*/true);
  EXPECT_EQ(Run({"status"}), 1);
  EXPECT_EQ(err_.str(), "");
}

TEST_F(Ctl, DoctorReportsEveryEntryAndTheSocket) {
  FakeDaemon daemon(settings_.Socket,
                    "{\"ok\":true,\"state\":{\"state\":\"Connected\",\"protected\":true,\"verified\":false}}");
  // An unverified state does not fail the report: the code is 0 although verified is false.
  EXPECT_EQ(Run({"doctor"}), 0);
  EXPECT_EQ(out_.str(),
            "UI: present\nHelper: present\nCore: present\nService unit: present\n"
            "Provisioned configuration: present\n"
            "Service IPC: available; state=Connected protected=true verified=false\n"
            "File presence alone does not verify VPN connectivity. No system settings were changed.\n");
  EXPECT_EQ(err_.str(), "");
}

TEST_F(Ctl, DoctorWithTheDaemonStoppedAndAFileMissing) {
  // The report goes on past the missing entry and still lists the ones after it.
  fs::remove(dir_ + "/Core");
  EXPECT_EQ(Run({"doctor"}), 1);
  EXPECT_EQ(out_.str(),
            "UI: present\nHelper: present\nCore: missing or inaccessible\nService unit: present\n"
            "Provisioned configuration: present\nService IPC: unavailable\n"
            "File presence alone does not verify VPN connectivity. No system settings were changed.\n");
}

TEST_F(Ctl, DoctorReportsARefusedOrSilentPeer) {
  for (bool silent : {false, true}) {
    // A peer that closes at once and one that stays silent until the timeout produce the same
    // report line.
    FakeDaemon daemon(settings_.Socket, "", silent);
    EXPECT_EQ(Run({"doctor"}), 1);
    EXPECT_NE(out_.str().find("Service IPC: unauthorized or invalid response\n"), std::string::npos);
    daemon.Request();
    ::unlink(settings_.Socket.c_str());
  }
}

// The configuration directory is closed to an ordinary user: the check runs
// as another uid in a child and still passes.
TEST_F(Ctl, DoctorTreatsAClosedConfigurationAsAdministratorOnly) {
  // mkdtemp creates dir_ with mode 0700, so it is opened to let the other uid reach the socket and
  // the files. Only etc stays closed.
  ASSERT_EQ(::geteuid(), 0u) << "needs root to switch users";
  ::chmod((dir_ + "/etc").c_str(), 0700);
  ::chmod(dir_.c_str(), 0755);
  // Connecting to a Unix socket needs write permission on its file, hence the wider mode once it
  // exists.
  FakeDaemon daemon(settings_.Socket, "{\"ok\":true,\"state\":{\"state\":\"Disconnected\"}}\n");
  ::chmod(settings_.Socket.c_str(), 0777);
  int pipefd[2];
  ASSERT_EQ(::pipe2(pipefd, O_CLOEXEC), 0);
  // The child gets a copy of this thread alone. The peer keeps serving from the parent.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first, because after setuid the process may no longer change it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(99);
    std::ostringstream out, err;
    int status = RunCtl({"doctor"}, settings_, out, err);
    std::string text = out.str();
    (void)!::write(pipefd[1], text.data(), text.size());
    // _exit skips destructors and the fixture's TearDown, which would otherwise delete the
    // directory under the parent.
    _exit(status);
  }
  ::close(pipefd[1]);
  // The parent has closed its write end, so read returns 0 once the child exits.
  std::string text;
  char buf[1024];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << text;
  EXPECT_NE(text.find("Provisioned configuration: administrator-only; validated by helper startup\n"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace orv::vpn
