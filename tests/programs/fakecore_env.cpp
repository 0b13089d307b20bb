// A stand-in for the core executable whose behaviour the test chooses through
// the environment it passes down:
//
//   FAKECORE_CHECK   "check" runs: ok (exit 0, default), fail (exit 1), hang
//   FAKECORE_RUN     "run" runs:   serve (default: accept on the document's
//                    SOCKS port, exit 0 on SIGINT), exit (exit 3 at once, as
//                    the core refusing its document), crash (killed by a
//                    signal at once), silent (never listen, exit on SIGINT),
//                    stubborn (serve, SIGINT ignored)
//   FAKECORE_RECORD  a directory; each run writes <dir>/<verb>.status: its
//                    /proc/self/status, its process group and its open fds
//
// Both verbs read the configuration file first and exit 2 if they cannot.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace {

std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

std::string OpenFds() {
  std::string out;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || std::atoi(name.c_str()) == dirfd(d)) continue;
    char target[256] = {};
    ssize_t n = readlink(("/proc/self/fd/" + name).c_str(), target, sizeof target - 1);
    out += " " + name + ":" + (n > 0 ? std::string(target, static_cast<size_t>(n)) : "?");
  }
  closedir(d);
  return out;
}

// Written to a temporary name first so the test never reads half a record.
void Record(const std::string& verb) {
  const std::string dir = Env("FAKECORE_RECORD", "");
  if (dir.empty()) return;
  const std::string fds = OpenFds();
  std::ifstream status("/proc/self/status");
  std::stringstream text;
  text << status.rdbuf();
  text << "Pgrp:\t" << getpgrp() << "\nPid:\t" << getpid() << "\nFds:\t" << fds << "\n";
  const std::string path = dir + "/" + verb + ".status";
  {
    std::ofstream out(path + ".tmp");
    out << text.str();
  }
  rename((path + ".tmp").c_str(), path.c_str());
}

int ListenPort(const std::string& config) {
  auto doc = nlohmann::json::parse(config, nullptr, false);
  if (doc.is_discarded()) return -1;
  const auto& port = doc["inbounds"][0]["listen_port"];
  return port.is_number_integer() ? port.get<int>() : -1;
}

int Listen(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s, 16) != 0) return -1;
  return s;
}

// Accepts and drops connections on `listener` (if any) until SIGTERM, or
// SIGINT unless that is ignored.
int Serve(int listener, bool exit_on_interrupt) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  if (exit_on_interrupt) {
    sigaddset(&set, SIGINT);
  } else {
    signal(SIGINT, SIG_IGN);
  }
  sigprocmask(SIG_BLOCK, &set, nullptr);
  int sfd = signalfd(-1, &set, SFD_CLOEXEC);
  for (;;) {
    pollfd fds[2] = {{sfd, POLLIN, 0}, {listener, POLLIN, 0}};
    if (poll(fds, listener >= 0 ? 2 : 1, -1) < 0) continue;
    if (fds[0].revents != 0) return 0;
    if (listener >= 0 && fds[1].revents != 0) {
      int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) close(c);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::string(argv[2]) != "-c") return 64;
  const std::string verb = argv[1];
  std::stringstream config;
  {
    std::ifstream file(argv[3]);
    if (!file) return 2;
    config << file.rdbuf();
  }
  Record(verb);

  if (verb == "check") {
    const std::string mode = Env("FAKECORE_CHECK", "ok");
    if (mode == "fail") return 1;
    if (mode == "hang") {
      for (;;) pause();
    }
    return ListenPort(config.str()) > 0 ? 0 : 1;
  }
  if (verb != "run") return 64;

  const std::string mode = Env("FAKECORE_RUN", "serve");
  if (mode == "exit") return 3;
  if (mode == "crash") raise(SIGKILL);
  if (mode == "silent") return Serve(-1, true);
  const int port = ListenPort(config.str());
  const int listener = port > 0 ? Listen(port) : -1;
  if (listener < 0) return 4;
  return Serve(listener, mode != "stubborn");
}
