// Running a process out of file descriptors on purpose.
#pragma once

#include <sys/resource.h>

#include <vector>

#include "helper/base/fd.h"

namespace orv::testing {

// Lowers the soft descriptor limit of the test process and takes every
// descriptor left under it, so the next one anybody asks for fails with
// EMFILE. The destructor gives them all back and restores the limit.
class DescriptorsExhausted {
 public:
  DescriptorsExhausted();
  ~DescriptorsExhausted();
  DescriptorsExhausted(const DescriptorsExhausted&) = delete;
  DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

  // True once the limit was reached.
  bool Exhausted() const { return exhausted_; }
  // Gives back `count` descriptors, so exactly that many can be made again.
  void Release(size_t count);

 private:
  rlimit saved_{};
  std::vector<UniqueFd> held_;
  bool exhausted_ = false;
};

}  // namespace orv::testing
