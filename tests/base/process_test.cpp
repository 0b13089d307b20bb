/*
 * Checks Process and RunProcess against real children: how an exit or a signal is reported, what a
 * failed start leaves behind, and which descriptors, signal state and identity a child begins
 * with. Most children are the proc_probe program, whose first argument tells it to exit with a
 * code, to wait, or to record its own state in a file. Tests read such a record only after the
 * child has ended, when it is complete. The fixture gives each test a fresh directory and compares
 * leaks after the body.
 */
#include "helper/base/process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/leak_check.h"
#include "tests/support/proc_status.h"

namespace orv {
namespace {

const std::string kProbe = std::string(ORV_TEST_BIN_DIR) + "/proc_probe";
constexpr uid_t kNobody = 65534;

// The defaults are no identity change and the parent's process group; tests that need more set
// Identity, NewProcessGroup or ExecFd on the returned spec.
ChildSpec Probe(std::vector<std::string> args) { return ChildSpec{kProbe, std::move(args), std::nullopt, false}; }

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/orv-process-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Children that drop to nobody write their records here too.
    ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
  }
  // Runs after the test body's locals are destroyed, so a Process still held there has already
  // killed and reaped its child. The error code overload keeps a failed removal from throwing.
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    EXPECT_EQ(leaks_.Leaks(), "");
  }

  std::string dir_;
  // Built with the fixture, before SetUp and the test body, so what they open later counts against
  // this baseline.
  orv::testing::LeakSnapshot leaks_;
};

TEST_F(ProcessTest, ReportsHowTheChildEnded) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int signal;  // sent once started, 0 for none
    // A child ended by a signal has Code -1, which no real exit status can equal; a normal exit
    // has Signal 0.
    ExitStatus want;
  };
  const Case cases[] = {
      {"exit 0", {"exit", "0"}, 0, {0, 0}},
      {"exit 7", {"exit", "7"}, 0, {7, 0}},
      {"terminated", {"wait"}, SIGTERM, {-1, SIGTERM}},
      {"killed", {"wait"}, SIGKILL, {-1, SIGKILL}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto proc = Process::Start(Probe(c.args));
    ASSERT_TRUE(proc) << proc.error().Text();
    // Signals go only to "wait" children; an "exit" child could already be gone.
    if (c.signal != 0) {
      ASSERT_TRUE((*proc)->Signal(c.signal));
    }
    auto st = (*proc)->Wait(Context::Background());
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(st->Code, c.want.Code);
    EXPECT_EQ(st->Signal, c.want.Signal);
    EXPECT_EQ(st->Success(), c.want.Code == 0 && c.want.Signal == 0);
    // Once reaped the child is gone for good; a later signal says so.
    auto sent = (*proc)->Signal(SIGTERM);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().Code(), kProcessFinished);
  }
}

TEST_F(ProcessTest, StartFailuresCarryTheReasonAndLeaveNoChild) {
  // Created without execute bits, so exec fails with EACCES even for root. The braces on the next
  // line close the file at once.
  const std::string plain = dir_ + "/not-executable";
  { std::ofstream(plain) << "data"; }
  struct Case {
    const char* name;
    std::string path;
    int err;
  };
  const Case cases[] = {
      {"missing program", dir_ + "/missing", ENOENT},
      {"not executable", plain, EACCES},
      {"empty path", "", ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto proc = Process::Start(ChildSpec{c.path, {}, std::nullopt, false});
    ASSERT_FALSE(proc);
    EXPECT_EQ(proc.error().Code(), kProcessStartFailed);
    // The exec error comes back from Start itself, not as an exit status that Wait would have to
    // interpret.
    EXPECT_EQ(proc.error().Errno(), c.err);
    EXPECT_TRUE(orv::testing::ChildPids().empty());
  }
}

TEST_F(ProcessTest, WaitEndsWithTheContextAndTheChildKeepsRunning) {
  auto proc = Process::Start(Probe({"wait"}));
  ASSERT_TRUE(proc);
  auto st = (*proc)->Wait(Context::Background().WithTimeout(100ms));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Code(), kDeadlineExceeded);
  // Signal 0 delivers nothing and just tests that the child exists, so the timeout ended the wait
  // and not the child.
  EXPECT_TRUE((*proc)->Signal(0));  // still alive
  EXPECT_EQ((*proc)->Kill().Signal, SIGKILL);
}

TEST_F(ProcessTest, RunProcessKillsAChildThatOutlivesItsContext) {
  const auto start = std::chrono::steady_clock::now();
  auto st = RunProcess(Context::Background().WithTimeout(200ms), Probe({"wait"}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Code(), kDeadlineExceeded);
  // A generous bound: it catches a call that keeps waiting for the child, without depending on
  // exact timing.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(orv::testing::ChildPids().empty());

  // A child that ends by itself in time must give its own status, not that of a kill.
  auto ok = RunProcess(Context::Background(), Probe({"exit", "0"}));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->Success());
}

TEST_F(ProcessTest, DestroyingAProcessKillsAndReapsItsChild) {
  pid_t pid;
  {
    auto proc = Process::Start(Probe({"wait"}));
    ASSERT_TRUE(proc);
    pid = (*proc)->Pid();
  }
  // kill with signal 0 still succeeds on a zombie, so ESRCH shows that the child was reaped as
  // well as killed.
  EXPECT_NE(kill(pid, 0), 0);  // neither running nor a zombie
  EXPECT_EQ(errno, ESRCH);
}

// The child must not see the parent's descriptors, blocked or ignored
// signals, or terminal; it gets /dev/null and, when asked, its own group.
TEST_F(ProcessTest, ChildStartsClean) {
  int leaked = open("/dev/zero", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 0);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  // Ignored rather than handled: exec resets handlers to the default but keeps ignored signals
  // ignored, so only this state could leak into the child.
  struct sigaction ignore {};
  struct sigaction old_int {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGINT, &ignore, &old_int), 0);

  for (bool group : {false, true}) {
    SCOPED_TRACE(group ? "own process group" : "parent's process group");
    const std::string record = dir_ + "/record-" + std::to_string(group);
    ChildSpec cmd = Probe({"record", record});
    cmd.NewProcessGroup = group;
    auto proc = Process::Start(cmd);
    ASSERT_TRUE(proc);
    const pid_t pid = (*proc)->Pid();
    auto st = (*proc)->Wait(Context::Background());
    ASSERT_TRUE(st && st->Success());
    auto fields = orv::testing::ReadStatusRecord(record);
    EXPECT_EQ(fields["Fds"], "0:/dev/null 1:/dev/null 2:/dev/null");
    // Signal n is bit n-1 of these hexadecimal masks. An inherited SIGINT (2) would show as
    // ...0002 in SigIgn.
    EXPECT_EQ(fields["SigBlk"], "0000000000000000");
    EXPECT_EQ(fields["SigIgn"], "0000000000000000");
    // A child leading its own group has its pid as the group id.
    EXPECT_EQ(fields["Pgrp"], std::to_string(group ? pid : getpgrp()));
  }

  // Signal state belongs to the whole test process, so it is put back for the tests that follow.
  sigaction(SIGINT, &old_int, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  close(leaked);
}

// With ExecFd the open file runs, not whatever Path names: here nothing. A
// program gets no copy of the descriptor; a script keeps the one its
// interpreter reads it through.
TEST_F(ProcessTest, ExecFdRunsTheOpenFileWhateverThePathNames) {
  const std::string script = dir_ + "/script";
  {
    // The stream must be closed before the exec, as Linux can refuse to run a file still open for
    // writing (ETXTBSY).
    std::ofstream out(script);
    out << "#!/bin/sh\necho \"$0 $1\" >\"$1\"\n";
  }
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  struct Case {
    const char* name;
    std::string file;
  };
  for (const Case& c : {Case{"program", kProbe}, Case{"script", script}}) {
    SCOPED_TRACE(c.name);
    UniqueFd fd(open(c.file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    const std::string record = dir_ + "/record-" + c.name;
    const std::string gone = dir_ + "/no-such-program";
    ChildSpec cmd{gone, {}, std::nullopt, false};
    // The probe needs its verb first; the script takes the record path as $1.
    cmd.Args = c.file == kProbe ? std::vector<std::string>{"record", record} : std::vector<std::string>{record};
    cmd.ExecFd = fd.Get();
    auto proc = Process::Start(cmd);
    ASSERT_TRUE(proc) << proc.error().Text();
    auto st = (*proc)->Wait(Context::Background());
    ASSERT_TRUE(st && st->Success());
    if (c.file == kProbe) {
      EXPECT_EQ(orv::testing::ReadStatusRecord(record)["Fds"], "0:/dev/null 1:/dev/null 2:/dev/null");
    } else {
      std::ifstream in(record);
      std::string line;
      std::getline(in, line);
      // $0 is the path the interpreter was given, so a line such as "/dev/fd/7 <record>" proves
      // that the script was read through the descriptor.
      EXPECT_THAT(line, ::testing::MatchesRegex("/dev/fd/[0-9]+ " + record)) << "the script did not run";
    }
  }
}

TEST_F(ProcessTest, IdentityDropsToTheUserAndKeepsOnlyTheAmbientCapabilities) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  struct Case {
    const char* name;
    std::vector<int> caps;
    const char* want_caps;  // ambient, effective and permitted after exec
  };
  // Capability n is bit n: 1<<12 is 0x1000 and 1<<13 is 0x2000, together 0x3000.
  const Case cases[] = {
      {"net admin and raw", {12, 13}, "0000000000003000"},
      {"no capabilities", {}, "0000000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string record = dir_ + "/identity-" + std::to_string(c.caps.size());
    ChildSpec cmd = Probe({"record", record});
    cmd.Identity = ProcessIdentity{kNobody, kNobody, c.caps};
    auto st = RunProcess(Context::Background().WithTimeout(10s), cmd);
    ASSERT_TRUE(st && st->Success());
    auto fields = orv::testing::ReadStatusRecord(record);
    // Real, effective, saved and file system ids; a saved id left at 0 would let the child become
    // root again.
    EXPECT_EQ(fields["Uid"], "65534\t65534\t65534\t65534");
    EXPECT_EQ(fields["Gid"], "65534\t65534\t65534\t65534");
    // Changing the uid and gid does not clear supplementary groups, so root's would remain unless
    // dropped separately.
    EXPECT_EQ(fields["Groups"], "");
    EXPECT_EQ(fields["CapAmb"], c.want_caps);
    EXPECT_EQ(fields["CapEff"], c.want_caps);
    EXPECT_EQ(fields["CapPrm"], c.want_caps);
  }
}

}  // namespace
}  // namespace orv
