// Cancellation and deadlines for every blocking step.
//
// A Context is a cheap handle to shared state. It ends when it is cancelled,
// when its deadline passes, or when its parent ends. Fd() becomes readable
// once it has ended, so any wait can poll it beside its own fds.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

#include "helper/base/error.h"
#include "helper/base/time.h"

namespace orv {

using SteadyTime = std::chrono::steady_clock::time_point;

class Context {
 public:
  // Never ends by itself; has no fd (Fd() returns -1, which poll ignores).
  static Context Background();

  // A child that ends with this context or when Cancel() is called on it.
  Context WithCancel() const;
  // A child whose deadline is the earlier of this one's and now + timeout.
  Context WithTimeout(Duration timeout) const;
  Context WithDeadline(SteadyTime deadline) const;

  // Ends this context (and its children) with "context_canceled". Safe from any thread.
  void Cancel() const;

  bool Done() const;
  // Why the context ended: "context_canceled" or "context_deadline_exceeded";
  // an empty code while it has not ended.
  Error Err() const;
  // Ok while the context lives, its error once it has ended.
  Status Check() const;

  // Readable once the context has ended; -1 for Background().
  int Fd() const;
  std::optional<SteadyTime> Deadline() const;
  // Time left before the deadline (nullopt without one; zero once passed).
  std::optional<Duration> Remaining() const;
  // Stop token requested on cancellation (not on deadline expiry).
  std::stop_token Token() const;

  // Waits for `d` or until the context ends; true if the full wait elapsed.
  bool Sleep(Duration d) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace orv
