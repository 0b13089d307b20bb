/*
 * Contexts form a tree of shared State nodes that carry cancellation and deadlines from parent to
 * child. Each derived context goes through WithDeadline, which takes the earlier of its own and
 * the parent's deadline, arms a timer and hooks into the parent's stop source. Cancelling a node
 * stops its descendants through those hooks, while expiry is found by comparing clocks. A waiter
 * can poll the one descriptor for both, then ask Done or Err what happened.
 */
#include "helper/base/context.h"

#include <poll.h>
#include <sys/timerfd.h>

#include <mutex>

#include "helper/base/fd.h"

namespace orv {

struct Context::State {
  std::shared_ptr<State> parent;
  std::stop_source source;
  std::optional<SteadyTime> deadline;
  // Fires at the deadline (never later than the parent's), or at once when
  // this context or an ancestor is cancelled; so one fd tells it all.
  UniqueFd timer;
  // Declared last so it is destroyed first, unhooking from the parent before the timer and source
  // go away.
  std::optional<std::stop_callback<std::function<void()>>> on_parent_cancel;

  bool Expired() const { return deadline && std::chrono::steady_clock::now() >= *deadline; }

  void Fire() {
    itimerspec its{};
    // Zero would disarm the timer instead of firing it.
    its.it_value.tv_nsec = 1;  // as soon as possible
    timerfd_settime(timer.Get(), 0, &its, nullptr);
  }
};

Context Context::Background() { return Context(nullptr); }

Context Context::WithCancel() const {
  std::optional<SteadyTime> deadline;
  if (s_) deadline = s_->deadline;
  if (deadline) return WithDeadline(*deadline);
  return WithDeadline(SteadyTime::max());
}

// The limit is compared before adding, so a huge timeout becomes "no deadline" rather than
// overflowing; zero or less expires at once.
Context Context::WithTimeout(Duration timeout) const {
  const auto now = std::chrono::steady_clock::now();
  SteadyTime d = timeout <= Duration::zero() ? now
                 : timeout >= SteadyTime::max() - now
                     ? SteadyTime::max()
                     : now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  return WithDeadline(d);
}

Context Context::WithDeadline(SteadyTime deadline) const {
  auto s = std::make_shared<State>();
  s->parent = s_;
  if (s_ && s_->deadline && *s_->deadline < deadline) deadline = *s_->deadline;
  if (deadline != SteadyTime::max()) s->deadline = deadline;
  s->timer.Reset(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (s->deadline) {
    // Arm the timer at the absolute monotonic deadline. steady_clock is CLOCK_MONOTONIC.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(s->deadline->time_since_epoch()).count();
    itimerspec its{};
    its.it_value.tv_sec = ns / 1'000'000'000;
    its.it_value.tv_nsec = ns % 1'000'000'000;
    if (its.it_value.tv_sec == 0 && its.it_value.tv_nsec == 0) its.it_value.tv_nsec = 1;
    timerfd_settime(s->timer.Get(), TFD_TIMER_ABSTIME, &its, nullptr);
  }
  if (s_) {
    // The callback is stored inside the child, so a strong pointer would form a cycle and leak it.
    // If the parent is already cancelled, emplace runs the callback immediately, which is why the
    // timer must exist by now.
    std::weak_ptr<State> weak = s;
    s->on_parent_cancel.emplace(s_->source.get_token(), std::function<void()>([weak] {
                                  if (auto c = weak.lock()) {
                                    c->source.request_stop();
                                    c->Fire();
                                  }
                                }));
  }
  return Context(std::move(s));
}

void Context::Cancel() const {
  if (!s_) return;
  // Only the first cancel gets true; descendants' callbacks run inside request_stop, before this
  // timer fires.
  if (s_->source.request_stop()) s_->Fire();
}

bool Context::Done() const {
  for (State* s = s_.get(); s; s = s->parent.get())
    if (s->source.stop_requested() || s->Expired()) return true;
  return false;
}

Error Context::Err() const {
  // The nearest cause wins: a cancelled child reports cancellation even if a
  // parent's deadline has also passed.
  for (State* s = s_.get(); s; s = s->parent.get()) {
    if (s->source.stop_requested()) return Error(kContextCanceled);
    if (s->Expired()) return Error(kDeadlineExceeded);
  }
  return Error();
}

Status Context::Check() const {
  if (Done()) return Fail(Err());
  return Ok();
}

int Context::Fd() const { return s_ ? s_->timer.Get() : -1; }

std::optional<SteadyTime> Context::Deadline() const {
  if (!s_) return std::nullopt;
  return s_->deadline;
}

std::optional<Duration> Context::Remaining() const {
  if (!s_ || !s_->deadline) return std::nullopt;
  auto left = *s_->deadline - std::chrono::steady_clock::now();
  if (left < std::chrono::steady_clock::duration::zero()) return Duration::zero();
  return std::chrono::duration_cast<Duration>(left);
}

// A passed deadline does not trigger this token; only cancellation does.
std::stop_token Context::Token() const {
  if (!s_) return {};
  return s_->source.get_token();
}

// True means the full time passed, false that the context ended first, even for a zero duration.
bool Context::Sleep(Duration d) const {
  const auto end =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  for (;;) {
    if (Done()) return false;
    auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return true;
    // Round up so a sub-millisecond remainder does not spin.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd p{Fd(), POLLIN, 0};
    // The cap, about 12 days, keeps the value within int; longer sleeps just loop again.
    poll(&p, p.fd >= 0 ? 1 : 0, static_cast<int>(std::min<long long>(ms, 1 << 30)));
  }
}

}  // namespace orv
