// The daemon's journal lines and the writer that keeps them off the callers' locks.
#include "helper/vpn/daemon/journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "helper/base/fd.h"
#include "helper/vpn/daemon/daemon.h"

namespace orv::vpn {
namespace {

TEST(JournalLines, StateLineNamesStateHealthAndError) {
  State s;
  EXPECT_EQ(StateLine(s), "orvd: state Disconnected, health Healthy, error none");
  s.Name = kBlocked;
  s.Health = kDegraded;
  s.Error = "network_recovery_required";
  // What else the record holds (server, exit address, selection) stays out.
  s.ServerID = "srv-secret-1";
  s.ExitIP = "203.0.113.9";
  s.Country = "DE";
  EXPECT_EQ(StateLine(s), "orvd: state Blocked, health Degraded, error network_recovery_required");
}

TEST(JournalLines, FailureAdviceSaysWhatFailedWhyAndWhatToCheck) {
  struct Case {
    std::string name;
    Error error;
    std::string advice;
  };
  const std::vector<Case> cases = {
      {"a reason from nft", Error(kFirewallInspectionFailed).SetDetail("nft: Operation not permitted"),
       "the firewall cannot be read (nft: Operation not permitted): the daemon needs /usr/sbin/nft and the "
       "capability CAP_NET_ADMIN (a container must grant it)"},
      {"a system message", Error(kConfigurationUnreadable, EACCES),
       "/etc/orvane/helper.json cannot be opened (Permission denied): check that it is a readable file"},
      {"no reason", Error(kRuntimeDirectoryUnavailable),
       "/run/orvane/core is missing or not root's: start orvd through orvane.service, which creates it"},
      {"a code without advice of its own", Error("something_new"), "see DIAGNOSTICS in orvd(8)"},
      {"such a code with a reason", Error("something_new").SetDetail("why"), "why: see DIAGNOSTICS in orvd(8)"},
      {"the usage error", Error(kUsage), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FailureAdvice(c.error), c.advice) << c.name;
}

// Everything readable from `fd` until it would block.
std::string Drain(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

struct Pipe {
  UniqueFd read, write;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      read.Reset(fds[0]);
      write.Reset(fds[1]);
      // Blocking, as standard error is: the writer must cope with a full pipe itself.
      ::fcntl(write.Get(), F_SETFL, 0);
    }
  }
};

TEST(JournalWriter, WritesLinesInOrderAndEverythingQueuedBeforeItEnds) {
  Pipe p;
  ASSERT_TRUE(p.write);
  {
    JournalWriter writer(p.write.Get());
    for (int i = 0; i < 50; ++i) writer.Post("line " + std::to_string(i));
  }
  std::string expected;
  for (int i = 0; i < 50; ++i) expected += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(Drain(p.read.Get()), expected);
}

TEST(JournalWriter, AStuckReaderNeitherBlocksPostNorKeepsTheWriterForever) {
  Pipe p;
  ASSERT_TRUE(p.write);
  // A pipe of one page that nobody reads fills after a few lines.
  ASSERT_GT(::fcntl(p.write.Get(), F_SETPIPE_SZ, 4096), 0);
  const std::string line(200, 'x');
  {
    JournalWriter writer(p.write.Get(), /*backlog=*/4);
    // Far more than the pipe and the backlog hold: each Post returns at once
    // (a blocking one would hang this test).
    for (int i = 0; i < 1000; ++i) writer.Post(line);
    // Room again: what was queued goes out, then how many lines were lost.
    std::string seen;
    for (int i = 0; i < 200 && seen.find("journal lines were dropped") == std::string::npos; ++i) {
      seen += Drain(p.read.Get());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(seen.find("journal lines were dropped\n"), std::string::npos) << seen.size() << " bytes read";
    // Stuck again when the writer ends: the destructor gives up after its
    // flush limit (one that waited for the reader would hang this test).
    for (int i = 0; i < 100; ++i) writer.Post(line);
  }
}

}  // namespace
}  // namespace orv::vpn
