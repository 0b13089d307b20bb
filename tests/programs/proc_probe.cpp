// A child for the process tests:
//   proc_probe exit N        exits with status N
//   proc_probe wait          waits for a signal (default actions apply)
//   proc_probe record PATH   writes its /proc/self/status, process group and
//                            open fds (number:target) to PATH, then exits 0
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  const std::string mode = argv[1];
  if (mode == "exit" && argc == 3) return std::atoi(argv[2]);
  if (mode == "wait") {
    for (;;) pause();
  }
  if (mode == "record" && argc == 3) {
    const std::string fds = OpenFds();
    std::ifstream status("/proc/self/status");
    std::stringstream text;
    text << status.rdbuf() << "Pgrp:\t" << getpgrp() << "\nFds:\t" << fds << "\n";
    std::ofstream out(argv[2]);
    out << text.str();
    return out ? 0 : 1;
  }
  return 64;
}
