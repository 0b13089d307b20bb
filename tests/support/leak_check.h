// What a test leaves behind: open descriptors, threads and child processes of
// the test process, counted from /proc.
#pragma once

#include <string>
#include <vector>

namespace orv::testing {

int OpenFdCount();
int ThreadCount();
// Process ids whose parent is this process (zombies included).
std::vector<int> ChildPids();

// A snapshot taken at construction; Leaks() describes every count that grew
// since, or is empty.
class LeakSnapshot {
 public:
  LeakSnapshot();
  std::string Leaks() const;

 private:
  int fds_;
  int threads_;
};

}  // namespace orv::testing
