#include "tests/support/leak_check.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace orv::testing {
namespace {

// Entries of a /proc directory, without "." and "..".
std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  return names;
}

}  // namespace

// The listing's own descriptor is counted too, but equally in every snapshot.
int OpenFdCount() { return static_cast<int>(List("/proc/self/fd").size()); }

int ThreadCount() { return static_cast<int>(List("/proc/self/task").size()); }

std::vector<int> ChildPids() {
  std::vector<int> pids;
  const int self = getpid();
  for (const auto& name : List("/proc")) {
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends while it is read reads as empty (an iterator over
    // the stream would throw on its ESRCH).
    std::ifstream stat("/proc/" + name + "/stat");
    std::stringstream read;
    read << stat.rdbuf();
    const std::string text = read.str();
    // "pid (comm) state ppid ...": comm may hold spaces, so read after the last ')'.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == self) pids.push_back(std::stoi(name));
  }
  return pids;
}

// Runtimes start helper threads of their own with the first thread a program
// creates (TSan does); let that happen before the first count.
int SettledThreadCount() {
  static std::once_flag once;
  std::call_once(once, [] { std::thread([] {}).join(); });
  return ThreadCount();
}

LeakSnapshot::LeakSnapshot() : fds_(OpenFdCount()), threads_(SettledThreadCount()) {}

std::string LeakSnapshot::Leaks() const {
  // A joined thread can stay listed for a moment while the kernel finishes it.
  for (int i = 0; i < 100 && ThreadCount() != threads_; ++i) usleep(10'000);
  std::string out;
  if (int fds = OpenFdCount(); fds != fds_) {
    out += "open fds " + std::to_string(fds_) + " -> " + std::to_string(fds) + "; ";
  }
  if (int threads = ThreadCount(); threads != threads_) {
    out += "threads " + std::to_string(threads_) + " -> " + std::to_string(threads) + "; ";
  }
  if (auto children = ChildPids(); !children.empty()) {
    out += "child processes:";
    for (int pid : children) out += " " + std::to_string(pid);
  }
  return out;
}

}  // namespace orv::testing
