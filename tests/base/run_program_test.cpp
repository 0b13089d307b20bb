/*
 * Runs the helper program fw_child through RunProgram and compares what comes back with what the
 * chosen mode is known to do. The first argument picks the mode, so each test sets up one
 * situation: an exit status, a flood of output, unread input, a hang, an orphan. A run that took
 * place yields a result with status, signal and captured streams, while a failed start or an ended
 * context yields an error. Tests about process lifetime learn the pid from a file the child writes
 * and then poll the system until that process is gone.
 */
#include "helper/base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace orv {
namespace {

namespace fs = std::filesystem;

const std::string kChild = std::string(ORV_TEST_BIN_DIR) + "/fw_child";

// The iterator holds a descriptor on the directory while it walks, and that one is counted too. It
// adds the same amount to each call, so only differences between two counts mean anything.
size_t OpenFdCount() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/orv-subprocess-XXXXXX";
    // mkdtemp fills in the X's inside tmpl and returns a pointer to that array, so the text is
    // copied into path_ before tmpl goes out of scope.
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Yields 0 when the file is missing or holds no number. Callers assert a pid above 0 before using
// it, because kill(0, ...) addresses the caller's whole process group.
pid_t ReadPid(const std::string& path) {
  std::ifstream in(path);
  int pid = 0;
  in >> pid;
  return pid;
}

// True once no process (not even a zombie) has this pid.
bool Gone(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    // Signal 0 delivers nothing and only asks whether the pid exists. Other errors such as EPERM
    // mean that it does, so ESRCH alone counts. With 200 rounds of 10 ms the wait ends after about
    // 2 s.
    if (::kill(pid, 0) < 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// True once the process has died: gone, or a zombie that its new parent (not
// us) has yet to reap.
bool Dead(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // The stat file cannot be read once the process has been reaped, which is the "gone" case.
    if (!std::getline(stat, line)) return true;
    // The program name stands in parentheses and may itself contain ')' or spaces, so the search
    // starts from the right. In "42 (fw_child) Z 1" the last ')' is at index 12 and the state
    // letter at 14.
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(RunProgram, ReportsExitStatusOutputAndSignal) {
  struct Case {
    std::vector<std::string> args;
    // Expected to be -1 when a signal ended the child, so that it cannot be mistaken for a real
    // exit status.
    int exit_code;
    int signal;
    std::string out, err;
  };
  const Case cases[] = {
      {{"exit", "0"}, 0, 0, "out", "err"},
      {{"exit", "3"}, 3, 0, "out", "err"},
      {{"signal"}, -1, SIGTERM, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = RunProgram(Context::Background(), kChild, c.args);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->ExitCode, c.exit_code);
    EXPECT_EQ(r->Signal, c.signal);
    EXPECT_EQ(r->Succeeded(), c.exit_code == 0 && c.signal == 0);
    EXPECT_EQ(r->Stdout, c.out);
    EXPECT_EQ(r->Stderr, c.err);
  }
}

TEST(RunProgram, FeedsStdinLargerThanAPipeWhileReadingOutput) {
  // Both directions exceed a pipe's buffer, so a runner that writes all input
  // before reading any output would deadlock.
  std::string input;
  // Numbered lines make every part of the input different, so a lost, repeated or swapped block
  // shows up in the comparison. The loop stops at the first length of at least 1 MiB.
  for (int i = 0; input.size() < (1 << 20); ++i) input += std::to_string(i) + "\n";
  RunOptions opts;
  opts.Stdin = input;
  // 4 MiB, well above the input, so the echo must come back whole and not be marked as truncated.
  opts.OutputCap = 4 << 20;
  auto r = RunProgram(Context::Background().WithTimeout(20s), kChild, {"cat"}, opts);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->Succeeded());
  EXPECT_EQ(r->Stdout, input);
  EXPECT_FALSE(r->StdoutTruncated);
}

TEST(RunProgram, EmptyStdinAndNoStdinBothReadAsEndOfFile) {
  RunOptions empty;
  // Set but empty, in contrast to the default options, where Stdin is left alone. In both cases
  // "cat" returns only when read gives 0, so a write end left open would hang it until the 10 s
  // timeout.
  empty.Stdin = "";
  for (const RunOptions& opts : {RunOptions{}, empty}) {
    auto r = RunProgram(Context::Background().WithTimeout(10s), kChild, {"cat"}, opts);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_TRUE(r->Succeeded());
    EXPECT_EQ(r->Stdout, "");
  }
}

TEST(RunProgram, CapsOutputWithoutBlockingTheChild) {
  RunOptions opts;
  opts.OutputCap = 1000;
  // The child exits with 3 if a write fails, so success shows that the runner kept draining the
  // pipe after the cap: 1000 bytes are kept and the other 2,999,000 read and dropped.
  auto r = RunProgram(Context::Background().WithTimeout(20s), kChild, {"spew", "3000000"}, opts);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->Succeeded());
  EXPECT_EQ(r->Stdout, std::string(1000, 'x'));
  EXPECT_TRUE(r->StdoutTruncated);
}

TEST(RunProgram, ChildThatClosesStdinDoesNotKillTheCaller) {
  RunOptions opts;
  // 4 MiB does not fit in a pipe, so the runner still has input left when the child exits. Writing
  // on then raises SIGPIPE, whose default action would end this test process.
  opts.Stdin = std::string(4 << 20, 'y');
  auto r = RunProgram(Context::Background().WithTimeout(10s), kChild, {"ignore-stdin"}, opts);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->Succeeded());
  // No SIGPIPE may be left pending for this thread either.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(RunProgram, ProgramThatCannotStartFailsWithItsErrno) {
  TempDir dir;
  const std::string not_exec = dir.Path("plain");
  std::ofstream(not_exec) << "not a program";
  // Without an execute bit execve fails with EACCES, even for root.
  chmod(not_exec.c_str(), 0644);
  struct Case {
    std::string path;
    int err;
  };
  for (const auto& c : {Case{dir.Path("missing"), ENOENT}, Case{not_exec, EACCES}}) {
    SCOPED_TRACE(c.path);
    auto r = RunProgram(Context::Background(), c.path, {});
    // A program that never started is an error, not a result with some special exit status.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Code(), "exec_failed");
    EXPECT_EQ(r.error().Errno(), c.err);
  }
}

TEST(RunProgram, ContextEndKillsAndReapsTheChild) {
  TempDir dir;
  struct Case {
    std::string name;
    bool cancel;  // cancelled from another thread, else by deadline
  };
  for (const auto& c : {Case{"deadline", false}, Case{"cancel", true}}) {
    SCOPED_TRACE(c.name);
    const std::string pidfile = dir.Path(c.name + ".pid");
    // Two seconds give the child time to write its pid file before the deadline strikes; the
    // checks below need that pid.
    Context ctx = c.cancel ? Context::Background().WithCancel() : Context::Background().WithTimeout(2s);
    // Declared after ctx and pidfile, which the thread uses by reference, so it is destroyed first
    // and joins while both still exist.
    std::jthread canceller;
    if (c.cancel)
      canceller = std::jthread([&] {
        while (!fs::exists(pidfile)) std::this_thread::sleep_for(5ms);
        // The pid file exists by now, so the cancel hits a running child and not one still being
        // started.
        ctx.Cancel();
      });
    const auto start = std::chrono::steady_clock::now();
    auto r = RunProgram(ctx, kChild, {"hang", pidfile});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Code(), c.cancel ? kContextCanceled : kDeadlineExceeded);
    EXPECT_LT(took, 5s);
    const pid_t pid = ReadPid(pidfile);
    ASSERT_GT(pid, 0);
    // Reaped, not merely killed: a zombie would still answer kill(pid, 0).
    EXPECT_TRUE(Gone(pid));
  }
}

TEST(RunProgram, EndedContextStartsNothing) {
  TempDir dir;
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  // "hang" writes its pid file before it sleeps, so the file's absence shows that the child never
  // got that far.
  auto r = RunProgram(ctx, kChild, {"hang", dir.Path("never.pid")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), kContextCanceled);
  EXPECT_FALSE(fs::exists(dir.Path("never.pid")));
}

TEST(RunProgram, LeftoverGrandchildNeitherBlocksNorSurvives) {
  TempDir dir;
  const std::string pidfile = dir.Path("grandchild.pid");
  const auto start = std::chrono::steady_clock::now();
  // The child exits at once, but its grandchild keeps the output pipes open. A runner that waited
  // for end of file would sit there until the 10 s timeout, hence the 5 s limit below.
  auto r = RunProgram(Context::Background().WithTimeout(10s), kChild, {"orphan", pidfile});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(r->Stdout, "parent done");
  const pid_t grandchild = ReadPid(pidfile);
  ASSERT_GT(grandchild, 0);
  // Re-parented to init (or a subreaper) and killed; reaping it is theirs.
  EXPECT_TRUE(Dead(grandchild));
}

TEST(RunProgram, UsesTheGivenEnvironment) {
  RunOptions opts;
  opts.Env = std::vector<std::string>{"ORV_TEST_VALUE=hello"};
  auto r = RunProgram(Context::Background(), kChild, {"env", "ORV_TEST_VALUE"}, opts);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Stdout, "hello");
  // Run again without Env: the value given above must not have leaked into this process's own
  // environment, which the child now gets.
  auto inherited = RunProgram(Context::Background(), kChild, {"env", "ORV_TEST_VALUE"});
  ASSERT_TRUE(inherited);
  EXPECT_EQ(inherited->Stdout, "<unset>");
}

// A caller without standard descriptors has its pipes land on 0, 1 and 2;
// the child must still get each stream where it belongs.
TEST(RunProgram, CallerWithoutStandardDescriptors) {
  const Context ctx = Context::Background().WithTimeout(10s);  // its descriptor must not take 0
  int saved[3];
  // The copies go to descriptor 3 or higher, out of the way of the closing loop, and are
  // close-on-exec so that no child inherits them.
  for (int fd = 0; fd <= 2; ++fd) saved[fd] = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  for (int fd = 0; fd <= 2; ++fd) close(fd);
  RunOptions opts;
  opts.Stdin = "through the pipe";
  auto piped = RunProgram(ctx, kChild, {"cat"}, opts);
  auto streams = RunProgram(ctx, kChild, {"exit", "0"});
  // Restored before the first assertion, since a failure message needs a working standard output.
  for (int fd = 0; fd <= 2; ++fd) {
    dup2(saved[fd], fd);
    close(saved[fd]);
  }
  ASSERT_TRUE(piped) << piped.error().Text();
  EXPECT_TRUE(piped->Succeeded());
  EXPECT_EQ(piped->Stdout, "through the pipe");
  ASSERT_TRUE(streams) << streams.error().Text();
  EXPECT_EQ(streams->Stdout, "out");
  EXPECT_EQ(streams->Stderr, "err");
}

TEST(RunProgram, LeaksNoDescriptors) {
  TempDir dir;
  // The three runs below end in different ways, by normal exit, failed start and deadline, and
  // each must close its pipes and whatever else it opened.
  const size_t before = OpenFdCount();
  RunOptions opts;
  opts.Stdin = "abc";
  ASSERT_TRUE(RunProgram(Context::Background(), kChild, {"cat"}, opts));
  ASSERT_FALSE(RunProgram(Context::Background(), dir.Path("missing"), {}));
  ASSERT_FALSE(RunProgram(Context::Background().WithTimeout(50ms), kChild, {"hang", dir.Path("p")}));
  EXPECT_EQ(OpenFdCount(), before);
}

}  // namespace
}  // namespace orv
