// The daemon's lines for the journal. The daemon writes plain text to
// standard error, which journald keeps when the service runs it: a failed
// start's code and what to check, each change of the state's name, the
// result of a recovery. The lines are built only from state names, health
// values, error codes and what nft or the platform said about a failure:
// never a token, credential, SOCKS password, plan or profile body, or an
// address of the user's traffic.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "helper/base/error.h"
#include "helper/base/time.h"
#include "helper/vpn/control/controller.h"

namespace orv::vpn {

// "orvd: state Blocked, health Healthy, error network_recovery_required";
// "error none" when the state has none.
std::string StateLine(const State& s);

// What follows the line "orvd: <code>" of a failed command: what failed, why
// when the error knows (its detail or system message), and what to check.
// One sentence without line breaks; empty for the usage error.
std::string FailureAdvice(const Error& e);

// Lines waiting for a slow descriptor beyond this are dropped and counted.
inline constexpr size_t kJournalBacklog = 256;
// How long the destructor keeps writing what is still queued.
inline constexpr Duration kJournalFlushLimit = 2s;

// Writes lines to a descriptor from a thread of its own, so that a caller
// holding a lock never waits on the descriptor. Post never blocks: with
// `backlog` lines already waiting, the line is dropped, and a line saying how
// many were dropped follows once the writer catches up.
class JournalWriter {
 public:
  explicit JournalWriter(int fd, size_t backlog = kJournalBacklog);
  // Writes what is still queued, for at most kJournalFlushLimit, then ends
  // the thread.
  ~JournalWriter();
  JournalWriter(const JournalWriter&) = delete;
  JournalWriter& operator=(const JournalWriter&) = delete;

  // One line, without its line end.
  void Post(std::string line);

 private:
  void loop();
  // Writes all of `text`; false when the descriptor fails or the flush
  // limit has passed.
  bool writeAll(const std::string& text);
  bool flushOver();

  const int fd_;
  const size_t backlog_;
  std::mutex mu_;  // queue_, dropped_, closing_, flushEnd_; a leaf: nothing is written while it is held
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  size_t dropped_ = 0;
  bool closing_ = false;
  std::chrono::steady_clock::time_point flushEnd_{};
  std::jthread thread_;  // last: it starts once the members above exist
};

}  // namespace orv::vpn
