/*
 * Creates, enters and deletes named network namespaces by running the ip tool as a child process.
 * Create() sweeps leftovers, adds a namespace and raises its loopback; from then on a non-empty
 * name_ means that the object owns a namespace and must delete it. Ip() goes through RunTool(),
 * which turns a non-zero exit into an error, while Exec() hands back the program's result.
 * RunWithin() starts no program: it moves a short-lived thread into the namespace, so the caller's
 * thread stays where it was.
 */
#include "tests/support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <thread>

#include "helper/base/fd.h"

namespace orv::test {
namespace {

constexpr char kPrefix[] = "orvt-";
constexpr char kNetnsDir[] = "/run/netns";

std::string JoinCommand(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) {
    if (!s.empty()) s += ' ';
    s += a;
  }
  return s;
}

// The pid in "orvt-<tag>-<pid>-<n>", or 0 when the name is not ours.
pid_t OwnerPid(std::string_view name) {
  if (!name.starts_with(kPrefix)) return 0;
  auto last = name.rfind('-');
  if (last == std::string_view::npos || last == 0) return 0;
  // Searching from the back lets the tag contain dashes: "orvt-a-b-812-3" still yields "812".
  auto before = name.rfind('-', last - 1);
  if (before == std::string_view::npos) return 0;
  std::string_view digits = name.substr(before + 1, last - before - 1);
  pid_t pid = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // The whole field must be a number, so "12x", an empty field or an overflowing value counts as
  // not ours.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return 0;
  return pid;
}

// Deletes namespaces whose creating test process has gone away.
void SweepStale() {
  std::error_code ec;
  // With ec, a missing directory gives an empty loop instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(kNetnsDir, ec)) {
    const std::string name = entry.path().filename();
    const pid_t pid = OwnerPid(name);
    // Zero and negative pids would address process groups in kill(); our own pid may belong to
    // namespaces still in use.
    if (pid <= 0 || pid == getpid()) continue;
    // Signal 0 only asks whether the process exists. EPERM means that it does, so ESRCH alone
    // permits the delete.
    if (::kill(pid, 0) < 0 && errno == ESRCH) (void)RunTool({kIpTool, "netns", "delete", name});
  }
}

}  // namespace

// argv must hold at least the program: front() and begin() + 1 are taken unchecked.
Status RunTool(const std::vector<std::string>& argv, const RunOptions& options) {
  std::vector<std::string> args(argv.begin() + 1, argv.end());
  auto r = RunProgram(Context::Background().WithTimeout(30s), argv.front(), args, options);
  if (!r) return Fail(Error("command_failed: " + JoinCommand(argv) + ": " + r.error().Text()));
  if (!r->Succeeded())
    return Fail(
        Error("command_failed: " + JoinCommand(argv) + ": exit " + std::to_string(r->ExitCode) + ": " + r->Stderr));
  return Ok();
}

Result<NetNamespace> NetNamespace::Create(std::string_view tag) {
  static std::atomic<unsigned> counter{0};
  SweepStale();
  std::string name = std::string(kPrefix) + std::string(tag) + "-" + std::to_string(getpid()) + "-" +
                     std::to_string(counter.fetch_add(1));
  if (auto s = RunTool({kIpTool, "netns", "add", name}); !s) return Fail(s.error());
  // Owning the name before the next step means that a failed "link set" still deletes the
  // namespace on return.
  NetNamespace ns(std::move(name));
  if (auto s = ns.Ip({"link", "set", "lo", "up"}); !s) return Fail(s.error());
  return ns;
}

NetNamespace& NetNamespace::operator=(NetNamespace&& other) noexcept {
  if (this != &other) {
    // The old namespace goes first, since its name is overwritten next. Without the self-check a
    // self-move would delete the namespace being kept.
    Delete();
    name_ = std::exchange(other.name_, {});
  }
  return *this;
}

NetNamespace::~NetNamespace() { Delete(); }

void NetNamespace::Delete() {
  // Empty after a move or an earlier Delete(): nothing is owned.
  if (name_.empty()) return;
  (void)RunTool({kIpTool, "netns", "delete", name_});
  name_.clear();
}

std::string NetNamespace::Path() const { return std::string(kNetnsDir) + "/" + name_; }

Status NetNamespace::Ip(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{kIpTool, "-n", name_};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunTool(argv);
}

Result<RunResult> NetNamespace::Exec(const Context& ctx, const std::vector<std::string>& argv,
                                     const RunOptions& options) const {
  std::vector<std::string> args{"netns", "exec", name_};
  args.insert(args.end(), argv.begin(), argv.end());
  return RunProgram(ctx, kIpTool, args, options);
}

// setns() moves the calling thread alone, hence the worker. It writes status, which is read after
// join(), so no lock is needed.
Status NetNamespace::RunWithin(const std::function<void()>& fn) const {
  Status status = Ok();
  std::thread worker([&] {
    UniqueFd ns(::open(Path().c_str(), O_RDONLY | O_CLOEXEC));
    if (!ns) {
      status = FailErrno("netns_open_failed");
      return;
    }
    if (::setns(ns.Get(), CLONE_NEWNET) < 0) {
      status = FailErrno("setns_failed");
      return;
    }
    // Never run the function unless this thread really sits in the namespace.
    struct stat want {};
    struct stat have {};
    // Device and inode together identify a namespace. /proc/self would show the main thread's, not
    // this worker's.
    if (::fstat(ns.Get(), &want) < 0 || ::stat("/proc/thread-self/ns/net", &have) < 0 || want.st_ino != have.st_ino ||
        want.st_dev != have.st_dev) {
      status = Fail(Error("setns_unverified"));
      return;
    }
    // An exception leaving fn would end the process, as it cannot cross the thread.
    fn();
  });
  worker.join();
  return status;
}

Status NetNamespace::LinkVeth(const NetNamespace& a, const std::string& a_interface, const NetNamespace& b,
                              const std::string& b_interface) {
  // Made inside `a` directly, so the names never meet the machine's own namespace.
  if (auto s = a.Ip({"link", "add", a_interface, "type", "veth", "peer", "name", b_interface, "netns", b.Name()}); !s)
    return s;
  if (auto s = a.Ip({"link", "set", a_interface, "up"}); !s) return s;
  return b.Ip({"link", "set", b_interface, "up"});
}

Status WriteIpToolWithoutIPv6(const std::string& path) {
  // Any argument equal to -6 triggers the failure, wherever it stands; exec passes on the real
  // tool's exit status.
  const std::string script =
      "#!/bin/sh\n"
      "for a in \"$@\"; do\n"
      "  if [ \"$a\" = -6 ]; then\n"
      "    echo 'RTNETLINK answers: Address family not supported by protocol' >&2\n"
      "    exit 2\n"
      "  fi\n"
      "done\n"
      "exec " +
      std::string(kIpTool) + " \"$@\"\n";
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
  if (!fd) return Fail(Error("write_failed", errno));
  if (::write(fd.Get(), script.data(), script.size()) != static_cast<ssize_t>(script.size()))
    return Fail(Error("write_failed", errno));
  return Ok();
}

}  // namespace orv::test
