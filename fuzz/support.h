// Helpers shared by the fuzz targets.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace orv::fuzz {

// A broken property is a finding: report where and stop, so libFuzzer keeps the input.
[[noreturn]] inline void Violated(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property violated: %s\n", file, line, what);
  std::abort();
}

#define FUZZ_CHECK(cond)                                                   \
  do {                                                                     \
    if (!(cond)) ::orv::fuzz::Violated(#cond, __FILE__, __LINE__);         \
  } while (0)

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Takes a little-endian integer of `n` bytes off the front (zeros when short).
inline uint64_t TakeInt(std::string_view& in, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n && !in.empty(); ++i) {
    v |= static_cast<uint64_t>(static_cast<uint8_t>(in.front())) << (8 * i);
    in.remove_prefix(1);
  }
  return v;
}

// An anonymous in-memory file holding `content`, positioned at its start;
// -1 when the kernel refuses one.
inline int MemFile(std::string_view content) {
  const int fd = memfd_create("fuzz", MFD_CLOEXEC);
  if (fd < 0) return -1;
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

}  // namespace orv::fuzz
