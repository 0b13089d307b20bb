/*
 * Runs RunCtl, and in one test the orvctl program itself, against a scripted peer on a real Unix
 * socket, and checks the exit status, both output streams and the request lines sent. The Ctl
 * fixture gives a test its own temporary directory, socket path and short time limits; the test
 * starts a ScriptedDaemon on that path, calls Run, then reads out_, err_ and the recorded
 * requests. The daemon answers on its own thread, so the request list is the state shared between
 * threads and is kept under a lock. A daemon must be gone before the next one binds the same path,
 * which is why loops build one per row. The closing tests call the text helpers directly, without
 * a socket.
 */
#include "helper/vpn/ctl/ctl.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "helper/base/fd.h"
#include "helper/base/poll.h"
#include "helper/base/stream.h"
#include "helper/vpn/ctl/ctl_text.h"
#include "tests/support/files.h"

namespace orv::vpn {
namespace {

namespace fs = std::filesystem;

// A daemon stand-in on a real Unix socket: answers each connection, one after
// another, with what `respond` gives for its request line; nullopt holds the
// connection open without a byte until the client gives up.
class ScriptedDaemon {
 public:
  using Respond = std::function<std::optional<std::string>(const std::string& request)>;

  // Binds and listens before the thread starts, so a client may connect as soon as the constructor
  // returns: until Serve accepts it, the connection waits in the listen backlog.
  ScriptedDaemon(std::string path, Respond respond) : path_(std::move(path)), respond_(std::move(respond)) {
    listener_.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The structure is zeroed and one byte is held back from the copy, so the path stays
    // terminated even when it fills the field.
    std::strncpy(sa.sun_path, path_.c_str(), sizeof sa.sun_path - 1);
    // EXPECT rather than ASSERT: a fatal assertion returns from the function it stands in, which
    // googletest does not support in a constructor.
    EXPECT_EQ(::bind(listener_.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(listener_.Get(), 16), 0);
    // Started last, since Serve uses the listener from its first step.
    thread_ = std::jthread([this] { Serve(); });
  }
  // One fixed reply for every connection.
  ScriptedDaemon(std::string path, std::string reply, bool silent = false)
      : ScriptedDaemon(std::move(path), [reply, silent](const std::string&) -> std::optional<std::string> {
          // With `silent` set the reply text is ignored. An empty reply without it is a different
          // case: the daemon then closes the connection without sending a byte.
          if (silent) return std::nullopt;
          return reply;
        }) {}
  // The order matters: wake the thread, wait for it to end, and only then remove the socket file.
  // bind fails on a path that still exists, so without the unlink the next daemon of a loop could
  // not start, and a later run without a daemon would find a stale file.
  ~ScriptedDaemon() {
    // Serve polls without a time limit, so joining before this call would wait forever on an idle
    // daemon.
    stop_.Set();
    thread_.join();
    ::unlink(path_.c_str());
  }

  // Returns a copy made under the lock, so the caller can walk it while the thread keeps
  // appending.
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // The first request line received, or an empty string if none came. Tests that expect exactly
  // one request compare the whole list or its size instead.
  std::string Request() {
    auto all = Requests();
    return all.empty() ? std::string() : all.front();
  }
  // Counts whole lines that are equal to `request`, not prefixes. Helper threads in the tests call
  // it in a loop to learn how far the tool's polling has come.
  size_t Count(const std::string& request) {
    auto all = Requests();
    return static_cast<size_t>(std::count(all.begin(), all.end(), request));
  }

 private:
  // Handles one connection at a time: wait, accept, read one line, record it, then answer or hold.
  // The connection is owned by a local of the loop body, so every `continue` also closes it; that
  // close is what ends a reply for the client.
  void Serve() {
    for (;;) {
      // The stop event is polled next to the listener, so an idle daemon can be ended without a
      // client having to connect.
      pollfd fds[2] = {{listener_.Get(), POLLIN, 0}, {stop_.Fd(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN)) return;
      // A failed accept, for instance when the client has already gone, is skipped and the loop
      // waits for the next one.
      UniqueFd conn(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) continue;
      // The time limit keeps a client that connects and sends nothing from blocking the thread,
      // and with it the destructor's join, for more than five seconds.
      auto line = ReadLine(Context::Background().WithTimeout(5s), conn.Get(), 1 << 20);
      if (!line) continue;
      {
        // Recorded before the reply is made, so once a client has its answer the request is
        // already in the list and a test can read it right after Run. The lock covers only the
        // append, not the reply.
        std::lock_guard lock(mu_);
        requests_.push_back(*line);
      }
      auto reply = respond_(*line);
      // The result of the write is dropped on purpose: a client may close early, as it may with an
      // overlong line, and that is for the test to judge by the tool's output.
      if (reply) {
        (void)WriteAll(Context::Background().WithTimeout(5s), conn.Get(), *reply);
        continue;
      }
      // Silent: hold the connection until the client gives up.
      pollfd hold[2] = {{conn.Get(), POLLIN, 0}, {stop_.Fd(), POLLIN, 0}};
      ::poll(hold, 2, -1);
    }
  }

  std::string path_;
  // Called only from the Serve thread, so a callback with state of its own, such as the counter in
  // Sequence, needs no lock.
  Respond respond_;
  UniqueFd listener_;
  // Set once by the destructor. Its descriptor is in both polls of Serve, so a stop also ends the
  // holding of a silent connection.
  Event stop_;
  // Guards requests_, which Serve appends to while the test thread reads it.
  std::mutex mu_;
  // Request lines in order of arrival, one for each connection that delivered a line.
  std::vector<std::string> requests_;
  std::jthread thread_;
};

// Compared with recorded lines, which are kept without their newline; the replies below carry
// theirs, as they are sent as they stand.
constexpr char kStatusRequest[] = "{\"command\":\"status\"}";
constexpr char kOK[] = "{\"ok\":true}\n";
// The help test splits this line at the bars to learn the command names, so a command added here
// is also expected in the help list.
constexpr char kUsage[] = "Usage: orvctl connect|disconnect|status|servers|settings|doctor|help\n";
constexpr char kConnectUsage[] =
    "Usage: orvctl connect [--compatibility] [--country CC] [--protocol NAME] [--server ID] [--metered] "
    "[--no-wait] [--timeout SECONDS]\n";

constexpr char kSettingsUsage[] = "Usage: orvctl settings [--json] [always-on|local-network on|off]\n";

// Builds a full reply line. `extra` is pasted in behind the last member and must bring its own
// leading comma, such as ,"error":"candidates_cooldown". Neither `name` nor `extra` is escaped, so
// they have to be valid JSON text already.
std::string StateReply(const std::string& name, bool is_protected, bool verified, const std::string& extra = "") {
  return "{\"ok\":true,\"state\":{\"state\":\"" + name +
         "\",\"health\":\"Healthy\",\"generation\":1,\"protected\":" + (is_protected ? "true" : "false") +
         ",\"verified\":" + (verified ? "true" : "false") + ",\"google_verified\":false" + extra + "}}\n";
}

// Answers "connect" with `connect_reply` and each "status" with the next of
// `states`, the last one repeating.
ScriptedDaemon::Respond Sequence(std::string connect_reply, std::vector<std::string> states) {
  // The counter lives in the callback and moves on only for status requests, so the connect
  // request does not use up a state. `states` must hold at least one entry, because size() - 1
  // would wrap around on an empty list.
  return [connect_reply, states, next = size_t{0}](const std::string& request) mutable -> std::optional<std::string> {
    if (request != kStatusRequest) return connect_reply;
    // With two states the requests read index 0, 1, 1, 1 and so on: at the third one `next` is 2
    // and min(2, 1) gives 1.
    const std::string& reply = states[std::min(next, states.size() - 1)];
    ++next;
    // The word "silent" in the list is a marker, not a reply: that poll is held open without an
    // answer. An empty string in the list closes the connection instead.
    if (reply == "silent") return std::nullopt;
    return reply;
  };
}

// The daemon of a test is a local of the test body, so it has ended and removed its socket before
// TearDown deletes the directory.
class Ctl : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, not a string literal pointer, because mkdtemp replaces the X characters in
    // place.
    char tmpl[] = "/tmp/orv-ctl-XXXXXX";
    dir_ = mkdtemp(tmpl);
    settings_.Socket = dir_ + "/control.sock";
    // The limits are short so that tests with a silent peer end quickly, yet well above the poll
    // interval, so several polls fit into the shortest connect timeout used here.
    settings_.ExchangeTimeout = 300ms;
    settings_.DoctorTimeout = 300ms;
    settings_.PollInterval = 10ms;
    // The files are empty: the doctor tests look only at whether they are present. The order of
    // settings_.Files is the order in which the report is expected to list them.
    for (const char* label : {"UI", "Helper", "Core", "Service unit"}) {
      std::string path = dir_ + "/" + label;
      ::close(::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0755));
      settings_.Files.emplace_back(label, path);
    }
    // The configuration file gets a directory of its own, so one test can close that directory to
    // other users while the remaining entries stay reachable.
    fs::create_directory(dir_ + "/etc");
    ::close(::open((dir_ + "/etc/helper.json").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    settings_.Files.emplace_back("Provisioned configuration", dir_ + "/etc/helper.json");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Clears both streams first, so the checks after a call see only that call's output even when a
  // test runs the tool many times. Returns the exit status.
  int Run(const std::vector<std::string>& args) {
    out_.str("");
    err_.str("");
    return RunCtl(args, settings_, out_, err_);
  }

  std::string dir_;
  // What RunCtl is given in place of the installed paths and time limits. A test may change it
  // before calling Run, as the interrupt test does.
  CtlSettings settings_;
  std::ostringstream out_, err_;
};

// ---- usage and help ------------------------------------------------------------------------------

TEST_F(Ctl, UsageErrorsNeverTouchTheSocket) {
  // A working daemon listens on purpose: a command that went on to the socket despite the bad
  // arguments would get an answer and leave a request behind.
  ScriptedDaemon daemon(settings_.Socket, kOK);
  struct Row {
    std::vector<std::string> args;
    std::string err;
  };
  // Rows that expect this get the general usage line alone, with nothing said about which argument
  // was wrong.
  const std::string plain = kUsage;
  const Row rows[] = {
      // The original commands: the usage line alone, as before.
      {{}, plain},
      {{"status", "now"}, plain},
      {{"doctor", "-v"}, plain},
      {{"STATUS"}, plain},
      {{""}, plain},
      {{"disconnect", "--json"}, plain},
      {{"status", "--jsn"}, plain},
      {{"status", "--json", "--json"}, plain},
      {{"status", "--help"}, plain},
      {{"--version"}, plain},
      // The newer commands name the problem and show their own usage.
      {{"connect", "--contry", "DE"}, "orvctl connect: unknown option --contry\n" + std::string(kConnectUsage)},
      {{"connect", "DE"}, "orvctl connect: unexpected argument DE\n" + std::string(kConnectUsage)},
      {{"connect", "--country"}, "orvctl connect: --country needs a value\n" + std::string(kConnectUsage)},
      {{"connect", "--metered", "--metered"}, "orvctl connect: --metered given twice\n" + std::string(kConnectUsage)},
      {{"connect", "--metered=yes"}, "orvctl connect: --metered takes no value\n" + std::string(kConnectUsage)},
      {{"connect", "--server", "de-\xff"},
       "orvctl connect: --server is not valid UTF-8\n" + std::string(kConnectUsage)},
      {{"connect", "--timeout", "0"},
       "orvctl connect: --timeout needs a number of seconds above 0 and at most 86400\n" +
           std::string(kConnectUsage)},
      {{"connect", "--timeout=soon"},
       "orvctl connect: --timeout needs a number of seconds above 0 and at most 86400\n" +
           std::string(kConnectUsage)},
      {{"servers", "--table"}, "orvctl servers: unknown option --table\nUsage: orvctl servers [--json]\n"},
      {{"help", "connect"}, "orvctl help: unexpected argument connect\nUsage: orvctl help\n"},
      {{"settings", "always-on"},
       "orvctl settings: always-on needs the value on or off\n" + std::string(kSettingsUsage)},
      {{"settings", "always-on", "yes"},
       "orvctl settings: always-on needs the value on or off\n" + std::string(kSettingsUsage)},
      {{"settings", "always-on", "on", "off"},
       "orvctl settings: always-on needs the value on or off\n" + std::string(kSettingsUsage)},
      {{"settings", "autostart", "on"}, "orvctl settings: unknown setting autostart\n" + std::string(kSettingsUsage)},
      {{"settings", "local-network", "true"},
       "orvctl settings: local-network needs the value on or off\n" + std::string(kSettingsUsage)},
      {{"settings", "local_network", "on"},
       "orvctl settings: unknown setting local_network\n" + std::string(kSettingsUsage)},
      {{"settings", "--all"}, "orvctl settings: unknown option --all\n" + std::string(kSettingsUsage)},
  };
  // Usage errors have exit status 2, apart from status 1 for a command that was understood but
  // failed, and they leave standard output empty for scripts that read it.
  for (const auto& row : rows) {
    EXPECT_EQ(Run(row.args), 2) << ::testing::PrintToString(row.args);
    EXPECT_EQ(err_.str(), row.err) << ::testing::PrintToString(row.args);
    EXPECT_EQ(out_.str(), "");
  }
  // Checked once after all rows, as the daemon recorded over the whole loop.
  EXPECT_TRUE(daemon.Requests().empty());
}

TEST_F(Ctl, HelpListsEveryCommandOnceWithItsUsage) {
  ASSERT_EQ(Run({"help"}), 0);
  const std::string help = out_.str();
  EXPECT_EQ(err_.str(), "");
  for (const auto& alias : {"--help", "-h"}) {
    EXPECT_EQ(Run({alias}), 0);
    EXPECT_EQ(out_.str(), help);
  }
  // The usage line heads the help, and each command of it has one line in the list.
  ASSERT_TRUE(help.starts_with(kUsage)) << help;
  // Cuts off the "Usage: orvctl " head and, in the next line, the final newline, which leaves
  // connect|disconnect|...|help to be split at the bars.
  const std::string list = std::string(kUsage).substr(strlen("Usage: orvctl "));
  std::stringstream names(list.substr(0, list.size() - 1));
  std::string name;
  while (std::getline(names, name, '|')) {
    // The name must follow a line start and exactly two spaces, so "connect" does not also match
    // inside the line for "disconnect".
    const std::regex line("(^|\n)  " + name + " +[a-z][^\n]+\n");
    EXPECT_EQ(std::distance(std::sregex_iterator(help.begin(), help.end(), line), std::sregex_iterator()), 1)
        << name << " in\n"
        << help;
  }
  // The trailing space in the search text makes the option end there, so a longer option that
  // begins the same way does not count.
  for (const auto& option : {"--compatibility", "--country CC", "--protocol NAME", "--server ID", "--metered",
                             "--no-wait", "--timeout SECONDS", "--json"})
    EXPECT_NE(help.find(std::string("\n  ") + option + " "), std::string::npos) << option;

  EXPECT_EQ(Run({"connect", "--help"}), 0);
  EXPECT_TRUE(out_.str().starts_with(kConnectUsage)) << out_.str();
  EXPECT_NE(out_.str().find("  --no-wait "), std::string::npos);
}

// ---- status, disconnect, doctor -------------------------------------------------------------------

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
      // Null reads as absent; members the tool does not read may have any type.
      {"{\"ok\":true,\"state\":{\"state\":null,\"protected\":null,\"verified\":true,\"error\":7},\"error\":[]}\n",
       "state= protected=false verified=true\n"},
  };
  for (const auto& row : rows) {
    // Built inside the loop: its destructor frees the socket path before the next row binds it.
    ScriptedDaemon daemon(settings_.Socket, row.reply);
    EXPECT_EQ(Run({"status"}), 0) << row.reply;
    EXPECT_EQ(out_.str(), row.line);
    EXPECT_EQ(err_.str(), "");
    // The output alone would not show that the tool sent the right command, as this daemon gives
    // the same reply to any request.
    EXPECT_EQ(daemon.Request(), kStatusRequest);
  }
}

TEST_F(Ctl, FailuresExitOneWithTheRightMessage) {
  struct Row {
    const char* name;
    std::string reply;
    const char* command;
    const char* err;
  };
  // The padding alone is 16384 bytes; the 18 bytes before it and the 2 behind it make a line of
  // 16404 bytes, just over the limit.
  const std::string huge = "{\"ok\":true,\"pad\":\"" + std::string(16384, 'x') + "\"}\n";
  const Row rows[] = {
      {"ok false", "{\"ok\":false,\"error\":\"network_recovery_required\"}\n", "disconnect", "VPN command failed\n"},
      {"ok as a string", "{\"ok\":\"true\"}\n", "status", "VPN command failed\n"},
      {"not JSON", "hello\n", "status", "VPN command failed\n"},
      {"two values", "{\"ok\":true}{}\n", "status", "VPN command failed\n"},
      {"an array", "[true]\n", "status", "VPN command failed\n"},
      // A reply whose members have the wrong types does not decode.
      {"protected as a string", "{\"ok\":true,\"state\":{\"state\":\"Connected\",\"protected\":\"yes\"}}\n", "status",
       "VPN command failed\n"},
      {"numeric state name", "{\"ok\":true,\"state\":{\"state\":3,\"protected\":true,\"verified\":true}}\n", "status",
       "VPN command failed\n"},
      {"verified as a number", "{\"ok\":true,\"state\":{\"state\":\"Connected\",\"verified\":1}}\n", "status",
       "VPN command failed\n"},
      {"state record as a string", "{\"ok\":true,\"state\":\"Connected\"}\n", "status", "VPN command failed\n"},
      {"state record on disconnect", "{\"ok\":true,\"state\":[]}\n", "disconnect", "VPN command failed\n"},
      {"closed without a byte", "", "status", ""},
      {"line over 16384 bytes", huge, "status", ""},
  };
  // The err column separates two kinds of failure. A reply that arrived but is refused or does not
  // decode gives a message; an exchange that brought no usable line ends plain status with nothing
  // but exit status 1.
  for (const auto& row : rows) {
    ScriptedDaemon daemon(settings_.Socket, row.reply);
    EXPECT_EQ(Run({row.command}), 1) << row.name;
    EXPECT_EQ(err_.str(), row.err) << row.name;
    EXPECT_EQ(out_.str(), "") << row.name;
  }
}

TEST_F(Ctl, DisconnectSucceedsSilently) {
  ScriptedDaemon daemon(settings_.Socket, kOK);
  EXPECT_EQ(Run({"disconnect"}), 0);
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(), "");
  EXPECT_EQ(daemon.Request(), "{\"command\":\"disconnect\"}");
}

TEST_F(Ctl, NoDaemonAndSilentDaemon) {
  // Nothing is bound to the path yet, so connecting fails outright. That case has a message,
  // unlike the peer below, which accepts and then says nothing.
  EXPECT_EQ(Run({"status"}), 1);
  EXPECT_EQ(err_.str(), "VPN service unavailable\n");

  // This daemon never answers, so Run returns only because the tool gives up after its own time
  // limit.
  ScriptedDaemon silent(settings_.Socket, "", /*silent=*/true);
  EXPECT_EQ(Run({"status"}), 1);
  EXPECT_EQ(err_.str(), "");
}

TEST_F(Ctl, DoctorReportsEveryEntryAndTheSocket) {
  // The reply has no final newline; the close of the connection ends it, and the doctor still
  // reads the state from it.
  ScriptedDaemon daemon(settings_.Socket,
                        "{\"ok\":true,\"state\":{\"state\":\"Connected\",\"protected\":true,\"verified\":false}}");
  EXPECT_EQ(Run({"doctor"}), 0);
  EXPECT_EQ(out_.str(),
            "UI: present\nHelper: present\nCore: present\nService unit: present\n"
            "Provisioned configuration: present\n"
            "Service IPC: available; state=Connected protected=true verified=false\n"
            "File presence alone does not verify VPN connectivity. No system settings were changed.\n");
  EXPECT_EQ(err_.str(), "");
}

TEST_F(Ctl, DoctorWithTheDaemonStoppedAndAFileMissing) {
  // A missing file does not cut the report short: the entries behind it and the socket line are
  // still expected, with status 1 at the end.
  fs::remove(dir_ + "/Core");
  EXPECT_EQ(Run({"doctor"}), 1);
  EXPECT_EQ(out_.str(),
            "UI: present\nHelper: present\nCore: missing or inaccessible\nService unit: present\n"
            "Provisioned configuration: present\nService IPC: unavailable\n"
            "File presence alone does not verify VPN connectivity. No system settings were changed.\n");
}

TEST_F(Ctl, DoctorReportsARefusedSilentOrMistypedPeer) {
  // Three peers that accept the connection but give no usable state: one closes at once, one stays
  // silent, one sends a member of the wrong type. The first two share an empty reply and differ
  // only in the flag.
  const std::pair<std::string, bool> rows[] = {
      {"", false}, {"", true}, {"{\"ok\":true,\"state\":{\"state\":\"Connected\",\"protected\":\"yes\"}}", false}};
  for (const auto& [reply, silent] : rows) {
    ScriptedDaemon daemon(settings_.Socket, reply, silent);
    EXPECT_EQ(Run({"doctor"}), 1) << reply;
    EXPECT_NE(out_.str().find("Service IPC: unauthorized or invalid response\n"), std::string::npos) << reply;
  }
}

// The configuration directory is closed to an ordinary user: the check runs
// as another uid in a child and still passes.
TEST_F(Ctl, DoctorTreatsAClosedConfigurationAsAdministratorOnly) {
  // Root passes directory permissions regardless of the mode, so the closed directory can be seen
  // only from another uid, and switching to one needs root.
  ASSERT_EQ(::geteuid(), 0u) << "needs root to switch users";
  ::chmod((dir_ + "/etc").c_str(), 0700);
  ::chmod(dir_.c_str(), 0755);
  // The socket and its parent directory are opened to everyone around this line: mkdtemp makes the
  // directory with mode 0700, and connecting to a Unix socket needs write permission on it.
  // Without both, the child would fail on the socket instead of showing the configuration case.
  ScriptedDaemon daemon(settings_.Socket, "{\"ok\":true,\"state\":{\"state\":\"Disconnected\"}}\n");
  ::chmod(settings_.Socket.c_str(), 0777);
  int pipefd[2];
  ASSERT_EQ(::pipe2(pipefd, O_CLOEXEC), 0);
  // The child gets a copy of this thread only. The daemon's thread stays in the parent and answers
  // the child through the socket.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first, because after setuid the process no longer has the right to change it.
    // Status 99 keeps a failed switch apart from the statuses of the doctor itself.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(99);
    std::ostringstream out, err;
    // Uses local streams and hands the text over through the pipe, as writes to out_ and err_ in
    // the child would not be seen by the parent.
    int status = RunCtl({"doctor"}, settings_, out, err);
    std::string text = out.str();
    (void)!::write(pipefd[1], text.data(), text.size());
    // _exit skips the destructors and googletest's own ending, which belong to the parent: the
    // child has copies of the daemon and the fixture but must not clean up for them.
    _exit(status);
  }
  ::close(pipefd[1]);
  // The parent has just closed its copy of the write end, so the read loop gets end of file when
  // the child exits. Reading comes before waitpid, so a child blocked on a full pipe could not
  // stall both sides.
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

// ---- status --json ----------------------------------------------------------------------------------

TEST_F(Ctl, StatusJSONPrintsTheRecordExactlyAsReceived) {
  // Spacing, key order, number spelling and escapes stay as the daemon wrote them.
  const std::string record =
      "{\"state\":\"Connected\",\"health\":\"Healthy\",\"generation\":18446744073709551615,\"protected\":true,"
      "\"verified\":true,\"server_id\":\"de-fra-01\",\"exit_ip\":\"91.132.60.21\",\"since\":"
      "\"2026-12-15T14:31:05.1+01:00\",\"note\":\"caf\\u00e9 \\/ {\\\"}\",\"speed_mbps\":1.50,"
      "\"bytes_down\":null,\"nested\":{\"a\":[1,{\"b\":\"]}\"}]},\"selection\":{\"mode\":\"auto\"}}";
  // The second reply has the member twice, and the later one counts. The third spells the key with
  // an escape, so the key has to be decoded while its value is passed on untouched. The record
  // holds brackets and quotes inside strings, which must not end it early.
  const std::string replies[] = {
      "{\"ok\":true,\"state\":" + record + "}\n",
      "{ \"state\" : {\"state\":\"old\"}, \"ok\" : true , \"state\" :  " + record + " }\r\n",
      "{\"ok\":true,\"st\\u0061te\":" + record + "}",
  };
  for (const auto& reply : replies) {
    ScriptedDaemon daemon(settings_.Socket, reply);
    EXPECT_EQ(Run({"status", "--json"}), 0) << reply;
    EXPECT_EQ(out_.str(), record + "\n");
    EXPECT_EQ(err_.str(), "");
    EXPECT_EQ(daemon.Request(), kStatusRequest);
  }
}

TEST_F(Ctl, StatusJSONFailures) {
  // Printing the record needs a record: an ok reply with the state missing or null fails here. A
  // connection closed without a byte is explained in words, while plain status stays quiet in the
  // same case.
  const std::pair<std::string, std::string> rows[] = {
      {"{\"ok\":false,\"error\":\"unknown_command\"}\n", "VPN command failed\n"},
      {"{\"ok\":true}\n", "VPN command failed\n"},
      {"{\"ok\":true,\"state\":{\"state\":\"Connected\",\"protected\":\"yes\"}}\n", "VPN command failed\n"},
      {"{\"ok\":true,\"state\":null}\n", "VPN command failed\n"},
      {"",
       "The VPN service closed the connection without a reply: it answers only the desktop user it was set up "
       "for.\n"},
  };
  for (const auto& [reply, err] : rows) {
    ScriptedDaemon daemon(settings_.Socket, reply);
    EXPECT_EQ(Run({"status", "--json"}), 1) << reply;
    EXPECT_EQ(err_.str(), err) << reply;
    EXPECT_EQ(out_.str(), "");
  }
  // The last daemon of the loop has removed its socket, so this run finds nothing to connect to.
  EXPECT_EQ(Run({"status", "--json"}), 1);
  EXPECT_EQ(err_.str(), "VPN service unavailable\n");
}

// ---- connect --------------------------------------------------------------------------------------

// ---- settings -------------------------------------------------------------------------------------

TEST_F(Ctl, SettingsPrintAndChangeTheDaemonsSettings) {
  const std::string on_sentence =
      "From the next start of the computer, nothing leaves it before the VPN is connected, and the VPN connects by "
      "itself with your last selection; disconnecting ends a session but keeps always-on.\n";
  const std::string off_sentence =
      "From the next start of the computer, there is no block and no automatic connection; the current session is "
      "not changed.\n";
  const std::string unreadable =
      "The VPN service cannot read its settings: protection at startup stays on until a setting is changed.\n";
  const std::string lan_on_sentence =
      "While the VPN is connected, devices on this computer's local network can reach it, and it can reach them; "
      "name lookups still go through the VPN.\n";
  const std::string lan_off_sentence =
      "While the VPN is connected, the local network is blocked as all other traffic outside the VPN.\n";
  // One exchange: the arguments, the daemon's reply, the exact request line expected, and the
  // status and output that follow.
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string reply;
    std::string request;
    int status;
    std::string out, err;
  };
  // The settings printed come from the reply, not from the arguments: switching local-network also
  // shows always-on as the daemon gave it. The explaining sentence follows only for the setting
  // that was changed. A member missing from the reply gets no line, and an unknown one shows up
  // only with --json.
  const Row rows[] = {
      {"read",
       {"settings"},
       "{\"ok\":true,\"settings\":{\"always_on\":false}}\n",
       R"({"command":"settings"})",
       0,
       "always-on: off\n",
       ""},
      {"read, keys this tool does not name are left out",
       {"settings"},
       "{\"ok\":true,\"settings\":{\"always_on\":true,\"later\":true}}\n",
       R"({"command":"settings"})",
       0,
       "always-on: on\n",
       ""},
      {"json",
       {"settings", "--json"},
       "{\"ok\":true,\"settings\":{ \"always_on\" : false,\"later\":1}}\n",
       R"({"command":"settings"})",
       0,
       "{ \"always_on\" : false,\"later\":1}\n",
       ""},
      {"switch on",
       {"settings", "always-on", "on"},
       "{\"ok\":true,\"settings\":{\"always_on\":true}}\n",
       R"({"command":"settings","settings":{"always_on":true}})",
       0,
       "always-on: on\n" + on_sentence,
       ""},
      {"switch off",
       {"settings", "always-on", "off"},
       "{\"ok\":true,\"settings\":{\"always_on\":false}}\n",
       R"({"command":"settings","settings":{"always_on":false}})",
       0,
       "always-on: off\n" + off_sentence,
       ""},
      {"read both",
       {"settings"},
       "{\"ok\":true,\"settings\":{\"always_on\":false,\"local_network\":true}}\n",
       R"({"command":"settings"})",
       0,
       "always-on: off\nlocal-network: on\n",
       ""},
      {"open the local network",
       {"settings", "local-network", "on"},
       "{\"ok\":true,\"settings\":{\"always_on\":false,\"local_network\":true}}\n",
       R"({"command":"settings","settings":{"local_network":true}})",
       0,
       "always-on: off\nlocal-network: on\n" + lan_on_sentence,
       ""},
      {"close the local network",
       {"settings", "local-network", "off"},
       "{\"ok\":true,\"settings\":{\"always_on\":true,\"local_network\":false}}\n",
       R"({"command":"settings","settings":{"local_network":false}})",
       0,
       "always-on: on\nlocal-network: off\n" + lan_off_sentence,
       ""},
      {"damaged file",
       {"settings"},
       "{\"ok\":true,\"settings\":{\"always_on\":true},\"error\":\"settings_unreadable\"}\n",
       R"({"command":"settings"})",
       0,
       "always-on: on\n",
       unreadable},
      {"not saved",
       {"settings", "always-on", "on"},
       "{\"ok\":false,\"error\":\"settings_write_failed\"}\n",
       R"({"command":"settings","settings":{"always_on":true}})",
       1,
       "",
       "The VPN service could not save the setting.\n"},
      {"an older daemon",
       {"settings"},
       "{\"ok\":false,\"error\":\"unknown_command\"}\n",
       R"({"command":"settings"})",
       1,
       "",
       "The VPN service does not know this command. Update the VPN service.\n"},
      {"no settings object",
       {"settings"},
       "{\"ok\":true}\n",
       R"({"command":"settings"})",
       1,
       "",
       "VPN command failed\n"},
      {"not JSON", {"settings"}, "{\"ok\":tr\n", R"({"command":"settings"})", 1, "", "VPN command failed\n"},
  };
  // The row name goes into the trace, so a failure in any of the checks below tells which row it
  // belongs to.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedDaemon daemon(settings_.Socket, row.reply);
    EXPECT_EQ(Run(row.args), row.status);
    EXPECT_EQ(out_.str(), row.out);
    EXPECT_EQ(err_.str(), row.err);
    // Compares the whole list, so a change must be made with one request: no reading before it and
    // no second look after it.
    EXPECT_EQ(daemon.Requests(), std::vector<std::string>{row.request});
  }
  // Refused by the daemon (another user): said in words.
  ScriptedDaemon refused(settings_.Socket, "", /*silent=*/false);
  // The daemon declared just above closes the connection without a byte, which is how a refusal
  // looks from the client's side.
  EXPECT_EQ(Run({"settings"}), 1);
  EXPECT_NE(err_.str().find("answers only the desktop user"), std::string::npos) << err_.str();
}

TEST_F(Ctl, ConnectSendsTheAppsRequestLine) {
  // `selection` is the expected JSON object byte for byte, so the order of its members, the absent
  // spaces and the empty strings for options not given are all part of the check.
  struct Row {
    std::vector<std::string> args;
    const char* selection;
  };
  const Row rows[] = {
      {{}, R"({"mode":"auto","country":"","protocol":"","server":"","metered":false})"},
      {{"--compatibility"}, R"({"mode":"compatibility","country":"","protocol":"","server":"","metered":false})"},
      {{"--country", "DE"}, R"({"mode":"auto","country":"DE","protocol":"","server":"","metered":false})"},
      {{"--country=de"}, R"({"mode":"auto","country":"de","protocol":"","server":"","metered":false})"},
      {{"--protocol", "vless", "--metered"},
       R"({"mode":"auto","country":"","protocol":"vless","server":"","metered":true})"},
      {{"--metered", "--server", "de-fra-01", "--compatibility", "--protocol=trojan", "--country", "DE"},
       R"({"mode":"compatibility","country":"DE","protocol":"trojan","server":"de-fra-01","metered":true})"},
      // An empty value is the same as none; a value that looks like an option is still the value.
      {{"--country", "", "--server", "--metered"},
       R"({"mode":"auto","country":"","protocol":"","server":"--metered","metered":false})"},
      // Escaped as the app's JSON writer escapes: quote, backslash and controls; other text as UTF-8.
      {{"--server", "a\"b\\c\td\x01\x7f\xc3\xa9"},
       R"({"mode":"auto","country":"","protocol":"","server":"a\"b\\c\td\u0001)"
       "\x7f\xc3\xa9"
       R"(","metered":false})"},
  };
  for (const auto& row : rows) {
    ScriptedDaemon daemon(settings_.Socket, kOK);
    // --no-wait makes the tool return after the reply to connect, so the list must hold that
    // single request.
    std::vector<std::string> args = {"connect", "--no-wait"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    EXPECT_EQ(Run(args), 0) << ::testing::PrintToString(row.args) << err_.str();
    EXPECT_EQ(out_.str(), "");
    EXPECT_EQ(err_.str(), "");
    const auto requests = daemon.Requests();
    ASSERT_EQ(requests.size(), 1u) << "--no-wait does not follow the state";
    EXPECT_EQ(requests[0], std::string("{\"command\":\"connect\",\"selection\":") + row.selection + "}");
  }
}

TEST_F(Ctl, ARefusedConnectNamesTheReasonInWords) {
  // A known code has its own sentence; an unknown or missing one gets the general sentence. An
  // error that is not a string makes the whole reply undecodable, which gives the plain failure
  // message instead.
  const std::pair<std::string, std::string> rows[] = {
      {"{\"ok\":false,\"error\":\"invalid_selection\"}\n",
       "The selection is not valid: the country must be a two-letter code, the protocol at most 23 bytes and the "
       "server id at most 128 bytes.\n"},
      {"{\"ok\":false,\"error\":\"disconnect_before_changing_selection\"}\n",
       "A connection with another selection is active. Disconnect before changing the selection.\n"},
      {"{\"ok\":false,\"error\":\"something_new\"}\n", "The action could not be completed. Please retry.\n"},
      {"{\"ok\":false}\n", "The action could not be completed. Please retry.\n"},
      {"{\"ok\":false,\"error\":5}\n", "VPN command failed\n"},
  };
  for (const auto& [reply, err] : rows) {
    ScriptedDaemon daemon(settings_.Socket, reply);
    // "D" is no two-letter code, yet the request is sent: the tool leaves the judgement to the
    // daemon and words its answer.
    EXPECT_EQ(Run({"connect", "--country", "D"}), 1) << reply;
    EXPECT_EQ(err_.str(), err) << reply;
    EXPECT_EQ(out_.str(), "");
    EXPECT_EQ(daemon.Requests().size(), 1u) << "a refused connect is not followed";
  }
}

// One course of a connection: the replies to successive status polls, and the status and output
// expected once the tool stops following. Progress lines go to `out`, the closing remark, if there
// is one, to `err`.
struct FollowCase {
  const char* name;
  std::vector<std::string> states;
  int status;
  std::string out;
  std::string err;
};

TEST_F(Ctl, ConnectFollowsTheStateUntilItEnds) {
  const std::string recovery =
      "Disconnection was not confirmed. Run orvctl disconnect; if the network stays blocked, run "
      "/usr/lib/orvane/recover-network as root.";
  // Repeats are not printed again: in the first case six replies give four lines. In the second,
  // the new error on the second Reconnecting reply does not bring a new line either. Polls without
  // a reply are passed over, but a reply with a mistyped member ends the run at once. Blocked ends
  // it with status 1, and the remark about trying again is left out when the error needs the user
  // to act.
  const FollowCase cases[] = {
      {"connected",
       {StateReply("Preparing", false, false), StateReply("Preparing", false, false),
        StateReply("Connecting", true, false), StateReply("Verifying", true, false),
        StateReply("Verifying", true, false),
        StateReply("Connected", true, true, ",\"server_id\":\"de-fra-01\",\"country\":\"DE\"")},
       0,
       "state=Preparing protected=false verified=false\n"
       "state=Connecting protected=true verified=false\n"
       "state=Verifying protected=true verified=false\n"
       "state=Connected protected=true verified=true server=de-fra-01\n",
       ""},
      {"a reconnecting error in words, and polls that got no reply",
       {"", "silent", StateReply("Reconnecting", true, false, ",\"error\":\"candidates_cooldown\""), "",
        StateReply("Reconnecting", true, false, ",\"error\":\"google_unreachable\""),
        StateReply("Connected", true, true, ",\"server_id\":\"nl\\u001b[2J\"")},
       0,
       "state=Reconnecting protected=true verified=false error=\"Recent candidates are temporarily unavailable. "
       "Continuing server selection.\"\n"
       "state=Connected protected=true verified=true server=nl\xEF\xBF\xBD[2J\n",
       ""},
      {"blocked: the run pauses before trying again",
       {StateReply("Preparing", false, false),
        StateReply("Blocked", true, false, ",\"error\":\"candidates_unverified\"")},
       1,
       "state=Preparing protected=false verified=false\n"
       "state=Blocked protected=true verified=false error=\"Servers did not pass internet and Google checks. "
       "Looking for another server.\"\n",
       "The VPN service tries again after a pause; orvctl status shows its state, orvctl disconnect stops it.\n"},
      {"blocked until someone disconnects",
       {StateReply("Blocked", true, false, ",\"error\":\"network_recovery_required\"")},
       1,
       "state=Blocked protected=true verified=false error=\"" + recovery + "\"\n",
       ""},
      {"disconnected by someone else",
       {StateReply("Preparing", false, false), StateReply("Disconnecting", false, false),
        StateReply("Disconnected", false, false)},
       1,
       "state=Preparing protected=false verified=false\nstate=Disconnecting protected=false verified=false\n"
       "state=Disconnected protected=false verified=false\n",
       "Disconnected before a connection was made.\n"},
      {"a state reply with a mistyped member",
       {StateReply("Preparing", false, false),
        "{\"ok\":true,\"state\":{\"state\":\"Connected\",\"verified\":\"yes\"}}\n"},
       1,
       "state=Preparing protected=false verified=false\n",
       "VPN command failed\n"},
  };
  for (const auto& c : cases) {
    // Connect itself is accepted in every case, so the result depends on the states alone.
    ScriptedDaemon daemon(settings_.Socket, Sequence(kOK, c.states));
    EXPECT_EQ(Run({"connect", "--country", "DE"}), c.status) << c.name;
    EXPECT_EQ(out_.str(), c.out) << c.name;
    EXPECT_EQ(err_.str(), c.err) << c.name;
    const auto requests = daemon.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_TRUE(requests[0].starts_with("{\"command\":\"connect\",")) << c.name;
    // Every request after the first has to be a status poll, which rules out a second connect and
    // a disconnect sent on the way out.
    EXPECT_EQ(daemon.Count(kStatusRequest), requests.size() - 1) << c.name << ": only status polls follow";
  }
}

TEST_F(Ctl, ConnectGivesUpAfterItsTimeout) {
  // The single state repeats for every poll, so nothing the daemon says can end the wait.
  ScriptedDaemon daemon(settings_.Socket, Sequence(kOK, {StateReply("Preparing", false, false)}));
  const auto started = std::chrono::steady_clock::now();
  // The value is repeated in the message as given, "0.3 s".
  EXPECT_EQ(Run({"connect", "--timeout", "0.3"}), 1);
  // Guards against giving up too early; no upper bound is set, as that would depend on the load of
  // the machine.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_EQ(out_.str(), "state=Preparing protected=false verified=false\n");
  EXPECT_EQ(err_.str(),
            "Not connected within 0.3 s. The VPN service keeps trying: orvctl status shows its state, orvctl "
            "disconnect stops it.\n");
  EXPECT_GE(daemon.Count(kStatusRequest), 2u);
  // Giving up ends only the waiting. A disconnect here would contradict the message, which says
  // that the service keeps trying.
  EXPECT_EQ(daemon.Count("{\"command\":\"disconnect\"}"), 0u);
}

TEST_F(Ctl, ConnectEndsWhenTheDaemonGoesAway) {
  // Held by pointer so that another thread can destroy it while Run is still polling.
  auto daemon =
      std::make_unique<ScriptedDaemon>(settings_.Socket, Sequence(kOK, {StateReply("Preparing", false, false)}));
  std::atomic<bool> gone = false;
  // Waits for two polls, so the tool is known to be following the state and not still sending its
  // connect. After that, reset joins the daemon's thread and removes the socket file.
  std::jthread stopper([&] {
    while (daemon->Count(kStatusRequest) < 2) std::this_thread::sleep_for(5ms);
    daemon.reset();
    gone = true;
  });
  EXPECT_EQ(Run({"connect"}), 1);
  stopper.join();
  EXPECT_TRUE(gone);
  // A poll without a reply is tolerated while following, as the case above with empty and silent
  // polls shows; a socket that is gone ends the wait.
  EXPECT_EQ(err_.str(), "VPN service unavailable\n");
}

// Ctrl-C, as the tests' interrupt context: waiting stops, nothing is disconnected.
TEST_F(Ctl, ConnectStopsWaitingWhenInterrupted) {
  ScriptedDaemon daemon(settings_.Socket, Sequence(kOK, {StateReply("Preparing", false, false)}));
  // Must be set before the thread below starts and before Run is called, since both use this
  // context.
  settings_.Interrupt = Context::Background().WithCancel();
  // Cancels only after three status requests, so the interruption falls into the polling phase.
  std::jthread interrupter([&] {
    while (daemon.Count(kStatusRequest) < 3) std::this_thread::sleep_for(5ms);
    settings_.Interrupt.Cancel();
  });
  // 130 is the shell's convention for a program ended by Ctrl-C: 128 plus the number of SIGINT,
  // which is 2.
  EXPECT_EQ(Run({"connect"}), 130);
  EXPECT_EQ(out_.str(), "state=Preparing protected=false verified=false\n");
  EXPECT_EQ(err_.str(),
            "Stopped waiting. The VPN service keeps trying: orvctl status shows its state, orvctl disconnect stops "
            "it.\n");
  EXPECT_EQ(daemon.Count("{\"command\":\"disconnect\"}"), 0u);
}

// The real program and the real signal: orvctl runs in a mount namespace of
// its own whose /run holds the stand-in daemon's socket at the installed
// path, and SIGINT ends its waiting (status 130) rather than the process.
TEST_F(Ctl, TheProgramStopsWaitingOnSigint) {
  ASSERT_EQ(::geteuid(), 0u) << "needs root for a mount namespace";
  // Bind-mounted over /run in the child, so control.sock below it appears there as
  // /run/orvane/control.sock while the /run of the host stays as it is.
  const std::string run = dir_ + "/run";
  fs::create_directories(run + "/orvane");
  // Listens in the parent under the real path. A Unix socket is found through the file itself, so
  // the child can reach it through the bind mount.
  ScriptedDaemon daemon(run + "/orvane/control.sock", Sequence(kOK, {StateReply("Preparing", false, false)}));
  const std::string program = std::string(ORV_TEST_BIN_DIR) + "/../orvctl";
  // Prepared before the fork, like the two path strings, so the child has nothing to allocate. The
  // daemon's thread is running by then, and a lock it held at the fork would stay locked in the
  // child.
  const char* argv[] = {"orvctl", "connect", nullptr};
  int pipefd[2];
  ASSERT_EQ(::pipe2(pipefd, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {  // only system calls between fork and exec
    // Standard error is sent to the pipe; the duplicate lacks the close-on-exec flag and so
    // survives execv, while the pipe's own descriptors do not. The mounts are made private before
    // the bind, since on a shared tree the new /run would spread to the host's namespace.
    if (::dup2(pipefd[1], 2) < 0 || ::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(run.c_str(), "/run", nullptr, MS_BIND, nullptr) != 0)
      _exit(99);
    ::execv(program.c_str(), const_cast<char* const*>(argv));
    // Reached only if execv failed; 99 above stands for a failed setup, so the status tells the
    // two apart.
    _exit(98);
  }
  ::close(pipefd[1]);
  while (daemon.Count(kStatusRequest) < 3) std::this_thread::sleep_for(5ms);
  // Sent only after three status polls have been seen, which proves that the child has passed
  // execv and is waiting. An earlier signal could hit the process before the program has set up
  // its handling and simply kill it.
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  std::string text;
  char buf[1024];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A process killed by SIGINT did not exit in this sense, so this check separates handling the
  // signal from dying of it; the shell would show 130 for both.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 130) << text;
  EXPECT_TRUE(text.starts_with("Stopped waiting.")) << text;
  EXPECT_EQ(daemon.Count("{\"command\":\"disconnect\"}"), 0u);
}

TEST_F(Ctl, ConnectWithoutADaemon) {
  // Here the connect request itself cannot be delivered, so there is no state to follow.
  EXPECT_EQ(Run({"connect"}), 1);
  EXPECT_EQ(err_.str(), "VPN service unavailable\n");
}

// ---- servers ----------------------------------------------------------------------------------------

constexpr char kCatalog[] =
    R"({"records":[)"
    R"({"server_id":"de-fra-01","country":"DE","protocol":"vless","site_throughput_mbps":94.5},)"
    R"({"server_id":"nl-ams-02-a-rather-long-identifier-of-the-service","country":"NL","protocol":"hysteria2","site_throughput_mbps":1.50},)"
    R"({"server_id":"fr-par-1","country":"FR","protocol":"trojan","site_throughput_mbps":1e2},)"
    R"({"server_id":"jp-\u001b[31m","country":"JP","protocol":"vmess","site_throughput_mbps":null},)"
    R"({"server_id":"ch-zrh-1","country":"\u00d6S","site_throughput_mbps":"fast"},)"
    R"({"server_id":"us-1","country":"US","protocol":"vless","site_throughput_mbps":12345678901234567890},)"
    R"(7],"generated_at":"2026-12-15T00:00:00Z","note":"\/ caf\u00e9"})";

// The measurement column is written from the number's text: 1.50 becomes 1.5, 1e2 becomes 100, and
// 12345678901234567890 keeps all its digits, which a double could not hold. Null gives a dash and
// a string is shown as it is. The bare 7 is no record, yet it keeps its place as a row of dashes.
TEST_F(Ctl, ServersPrintsTheCatalogAsATableInItsOrder) {
  // Padding counts characters, not bytes: ÖS takes three bytes but gets the seven spaces of a
  // two-character value in a nine-character column, and the replaced escape character counts as
  // one.
  ScriptedDaemon daemon(settings_.Socket, std::string("{\"ok\":true,\"catalog\":") + kCatalog + "}\n");
  EXPECT_EQ(Run({"servers"}), 0) << err_.str();
  // Columns as wide as their widest value up to 40 characters; the longer id
  // keeps every character and shifts only its own row.
  EXPECT_EQ(out_.str(),
            "SERVER                                    COUNTRY  PROTOCOL   SITE MEASUREMENT\n"
            "de-fra-01                                 DE       vless      94.5 Mbps\n"
            "nl-ams-02-a-rather-long-identifier-of-the-service  NL       hysteria2  1.5 Mbps\n"
            "fr-par-1                                  FR       trojan     100 Mbps\n"
            "jp-\xEF\xBF\xBD[31m                                  JP       vmess      -\n"
            "ch-zrh-1                                  \xC3\x96S       -          fast Mbps\n"
            "us-1                                      US       vless      12345678901234567890 Mbps\n"
            "-                                         -        -          -\n");
  EXPECT_EQ(err_.str(), "");
  EXPECT_EQ(daemon.Request(), "{\"command\":\"catalog\"}");
}

TEST_F(Ctl, ServersJSONIsTheCatalogExactlyAsReturned) {
  ScriptedDaemon daemon(settings_.Socket, std::string("{\"ok\":true,\"catalog\":") + kCatalog + "}\n");
  EXPECT_EQ(Run({"servers", "--json"}), 0);
  EXPECT_EQ(out_.str(), std::string(kCatalog) + "\n");
}

TEST_F(Ctl, ServersFailuresAndAnEmptyCatalog) {
  // An empty catalog is no failure: the status is 0, but the sentence goes to standard error, so
  // standard output holds nothing that a script could take for a row.
  struct Row {
    std::string reply;
    int status;
    std::string err;
  };
  const Row rows[] = {
      {"{\"ok\":false,\"error\":\"catalog_unavailable\"}\n", 1, "The catalog is unavailable. Try again later.\n"},
      {"{\"ok\":false,\"error\":\"api_rate_limited\"}\n", 1, "Too many requests. Wait before trying again.\n"},
      {"{\"ok\":true}\n", 1, "VPN command failed\n"},
      {"{\"ok\":true,\"catalog\":{\"records\":[]}}\n", 0,
       "No servers in the catalog yet. Refresh the catalog later.\n"},
      {"{\"ok\":true,\"catalog\":{}}\n", 0, "No servers in the catalog yet. Refresh the catalog later.\n"},
  };
  for (const auto& row : rows) {
    ScriptedDaemon daemon(settings_.Socket, row.reply);
    EXPECT_EQ(Run({"servers"}), row.status) << row.reply;
    EXPECT_EQ(err_.str(), row.err) << row.reply;
    EXPECT_EQ(out_.str(), "");
  }
  // A catalog up to the app's 1 MiB reply limit is read whole.
  std::string big = "{\"ok\":true,\"catalog\":{\"records\":[{\"server_id\":\"a\"}],\"pad\":\"" +
                    std::string(1000000, 'x') + "\"}}\n";
  // The reply is a little over 1,000,000 bytes, below 1 MiB (1,048,576) and far above the 16384
  // bytes that a status line may have, so the two commands need different limits. With short
  // values the columns shrink to the width of their headings.
  ScriptedDaemon daemon(settings_.Socket, big);
  EXPECT_EQ(Run({"servers"}), 0) << err_.str();
  EXPECT_EQ(out_.str(), "SERVER  COUNTRY  PROTOCOL  SITE MEASUREMENT\na       -        -         -\n");
}

// ---- texts ------------------------------------------------------------------------------------------

TEST(CtlText, RawMemberFindsTheValueAsWritten) {
  struct Row {
    std::string text;
    std::string key;
    std::optional<std::string> want;
  };
  // Only members of the outermost object count: a "b" one level down, in an array or inside a
  // string is not found. A value ends at its own closing bracket, so in the first row the brace
  // inside the string "}" is passed over. Of two equal keys the last one wins, and an escaped key
  // is decoded before comparing. The rows with 100000 nested arrays check that depth alone does
  // not break the search.
  const Row rows[] = {
      {R"({"a":1,"b":{"c":"}"}})", "b", R"({"c":"}"})"},
      {R"({"a":"\"b\":2","b":[1,[2,{"x":"]"}]]})", "b", R"([1,[2,{"x":"]"}]])"},
      {R"( { "b" : -1.50e+3 , "c":true } )", "b", "-1.50e+3"},
      {R"({"b":1,"b":"last"})", "b", R"("last")"},
      {R"({"\u0062":null})", "b", "null"},
      {R"({"a":{"b":1}})", "b", std::nullopt},
      {R"(["b"])", "b", std::nullopt},
      {R"({})", "b", std::nullopt},
      {std::string(100000, '[') + std::string(100000, ']'), "b", std::nullopt},
      {"{\"b\":" + std::string(100000, '[') + std::string(100000, ']') + "}", "b",
       std::string(100000, '[') + std::string(100000, ']')},
  };
  for (const auto& row : rows) {
    auto got = RawMember(row.text, row.key);
    // Copies the found text into a string for the comparison, keeping "not found" apart from an
    // empty value. The message shows 60 characters at most, as some rows are 200000 long.
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, row.want) << row.text.substr(0, 60);
  }
}

TEST(CtlText, PrintableDefusesTerminalControls) {
  // Text beyond ASCII passes unchanged; only controls and invalid bytes are replaced.
  EXPECT_EQ(Printable("de-fra-01 Ö"), "de-fra-01 Ö");
  // Every control gets one replacement character, U+FFFD, so the three at the end give three. The
  // rest of the escape sequence, "[2J", stays as harmless text.
  EXPECT_EQ(Printable("a\x1b[2Jb\r\n\x7f"), "a\xEF\xBF\xBD[2Jb\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  // The two bytes are one character, U+009B, and give one replacement. The literals are split
  // because 3 and 1 are hex digits and would otherwise be read as part of the \x escape before
  // them.
  EXPECT_EQ(Printable("\xc2\x9b"
                      "31m"),
            "\xEF\xBF\xBD"
            "31m");  // C1 CSI
  EXPECT_EQ(Printable("\xff"), "\xEF\xBF\xBD");
}

// The CLI says each code in the desktop app's English words; the table of
// the app is read from its source, so the two cannot drift apart.
TEST(CtlText, SentencesAreTheAppsEnglishTexts) {
  // An empty result would mean that the source was not found, so the test stops here instead of
  // comparing nothing.
  const std::string source = testing::ReadFile(std::string(ORV_SOURCE_DIR) + "/ui/src/messages.cpp");
  ASSERT_FALSE(source.empty());
  // Codes whose app sentence names one of the app's buttons: the CLI names its command.
  const std::set<std::string> own = {"network_recovery_required", "core_stop_failed"};
  // Codes of the app itself, which never reach the CLI.
  const std::set<std::string> app_only = {"service_unavailable",
                                          "setup_cancelled",
                                          "setup_failed",
                                          "setup_authentication_unavailable",
                                          "recovery_cancelled",
                                          "recovery_failed",
                                          "recovery_authentication_unavailable",
                                          "network_restored"};
  // Finds the codes a condition tests for, as in is("setup_failed").
  const std::regex code(R"re(is\("([a-z_]+)"\))re");
  // Takes a backslash together with the character behind it, so an escaped quote does not end the
  // literal.
  const std::regex literal(R"re("((?:[^"\\]|\\.)*)")re");
  // Counts real comparisons. If the layout of the app's source changed and the patterns found
  // nothing, the loop would pass without checking anything; the minimum at the end catches that.
  size_t compared = 0;
  size_t at = 0;
  for (;;) {
    // Walks the source from one tr( call to the next. The text between the end of the previous
    // call and this one is taken as its condition, so is("a") || is("b") before tr("X " "Y") links
    // both codes to the sentence "X Y".
    const size_t tr = source.find("tr(", at);
    if (tr == std::string::npos) break;
    const size_t close = source.find(");", tr);
    std::string text;
    // Kept in a named string, because the regex iterators refer to its characters and a temporary
    // would be gone while they are used. All literals of the call are joined, as a long sentence
    // may be split over several lines.
    const std::string args = source.substr(tr + 3, close - tr - 3);
    for (auto it = std::sregex_iterator(args.begin(), args.end(), literal); it != std::sregex_iterator(); ++it)
      text += (*it)[1].str();
    const std::string condition = source.substr(at, tr - at);
    std::vector<std::string> codes;
    for (auto it = std::sregex_iterator(condition.begin(), condition.end(), code); it != std::sregex_iterator(); ++it)
      codes.push_back((*it)[1].str());
    // A sentence with no code before it is the app's answer for anything unknown, so it is
    // compared with what the tool says for a code that does not exist.
    if (codes.empty()) {
      EXPECT_EQ(CtlSentence("no_such_code"), text) << "the fallback";
      ++compared;
    }
    for (const auto& c : codes) {
      if (own.contains(c) || app_only.contains(c)) continue;
      EXPECT_EQ(CtlSentence(c), text) << c;
      ++compared;
    }
    // Goes on behind this call's arguments, so its codes are not counted again for the next
    // sentence.
    at = close;
  }
  EXPECT_GE(compared, 10u) << "the app's message table was not found in its source";
}

}  // namespace
}  // namespace orv::vpn
