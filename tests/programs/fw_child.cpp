// A child for the process-runner tests. Usage: fw_child MODE [ARG]
//   cat              copy standard input to standard output
//   exit N           exit with status N, writing "out" and "err" to the two streams
//   spew N           write N bytes of 'x' to standard output
//   ignore-stdin     exit 0 at once without reading standard input
//   hang PIDFILE     write the pid to PIDFILE, then sleep until killed
//   orphan PIDFILE   start a grandchild that holds the output pipes and sleeps
//                    (its pid goes to PIDFILE), then exit 0
//   env NAME         print the value of the environment variable NAME
//   signal           end by SIGTERM
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void WritePid(const char* path, pid_t pid) {
  std::string tmp = std::string(path) + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) std::exit(2);
  std::fprintf(f, "%d\n", static_cast<int>(pid));
  std::fclose(f);
  std::rename(tmp.c_str(), path);
}

[[noreturn]] void SleepForever() {
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string mode = argv[1];
  if (mode == "cat") {
    char buf[4096];
    ssize_t n;
    while ((n = read(0, buf, sizeof buf)) > 0)
      if (write(1, buf, static_cast<size_t>(n)) != n) return 3;
    return 0;
  }
  if (mode == "exit" && argc == 3) {
    std::fputs("out", stdout);
    std::fputs("err", stderr);
    return std::atoi(argv[2]);
  }
  if (mode == "spew" && argc == 3) {
    long left = std::atol(argv[2]);
    char buf[4096];
    std::memset(buf, 'x', sizeof buf);
    while (left > 0) {
      size_t chunk = left < static_cast<long>(sizeof buf) ? static_cast<size_t>(left) : sizeof buf;
      ssize_t n = write(1, buf, chunk);
      if (n <= 0) return 3;
      left -= n;
    }
    return 0;
  }
  if (mode == "ignore-stdin") {
    close(0);
    return 0;
  }
  if (mode == "hang" && argc == 3) {
    WritePid(argv[2], getpid());
    SleepForever();
  }
  if (mode == "orphan" && argc == 3) {
    pid_t child = fork();
    if (child < 0) return 3;
    if (child == 0) {
      WritePid(argv[2], getpid());
      SleepForever();
    }
    // Wait until the grandchild has announced itself, so the test can find it.
    while (access(argv[2], F_OK) != 0) usleep(1000);
    std::fputs("parent done", stdout);
    return 0;
  }
  if (mode == "env" && argc == 3) {
    const char* v = std::getenv(argv[2]);
    std::fputs(v ? v : "<unset>", stdout);
    return 0;
  }
  if (mode == "signal") {
    raise(SIGTERM);
    return 3;
  }
  return 2;
}
