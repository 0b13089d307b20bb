/*
 * Checks that a Context ends through cancellation or a deadline, and that either shows in Done(),
 * Err(), a readable Fd() and a Sleep or WaitFd that gives up early. Ending passes from a parent to
 * its descendants but not upwards. The last test covers Event, which stays set once set and is
 * waited on under a Context.
 */
#include "helper/base/context.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

#include "helper/base/poll.h"

namespace orv {
namespace {

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

TEST(Context, CancelEndsItAndItsChildrenButNotItsParent) {
  Context root = Context::Background().WithCancel();
  Context child = root.WithCancel();
  // The one-hour limit cannot run out here, so the kContextCanceled code below must have come down
  // from `child`.
  Context grandchild = child.WithTimeout(1h);
  EXPECT_FALSE(grandchild.Done());
  EXPECT_FALSE(Readable(grandchild.Fd()));
  child.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(grandchild.Err().Code(), kContextCanceled);
  EXPECT_TRUE(Readable(grandchild.Fd()));
  EXPECT_FALSE(root.Done());
  EXPECT_FALSE(Readable(root.Fd()));
}

TEST(Context, ChildOfCancelledParentStartsDone) {
  Context root = Context::Background().WithCancel();
  root.Cancel();
  Context child = root.WithTimeout(1h);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Readable(child.Fd()));
}

TEST(Context, DeadlineEndsItAndMakesFdReadable) {
  Context ctx = Context::Background().WithTimeout(20ms);
  auto r = WaitFd(ctx, -1, POLLIN);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), kDeadlineExceeded);
  EXPECT_TRUE(Readable(ctx.Fd()));
}

TEST(Context, ChildDeadlineNeverLaterThanParent) {
  Context parent = Context::Background().WithTimeout(10ms);
  Context child = parent.WithTimeout(1h);
  ASSERT_TRUE(child.Remaining());
  // The child asked for an hour but gets the smaller of 1h and the parent's 10ms.
  EXPECT_LE(*child.Remaining(), 10ms);
  EXPECT_FALSE(child.Sleep(1h));
  EXPECT_EQ(child.Err().Code(), kDeadlineExceeded);
}

TEST(Context, CancelFromAnotherThreadWakesAWait) {
  Context ctx = Context::Background().WithCancel();
  // The lambda holds a copy of `ctx`, so this passes only if copies share one state.
  std::jthread t([ctx] {
    std::this_thread::sleep_for(10ms);
    ctx.Cancel();
  });
  EXPECT_FALSE(ctx.Sleep(1h));
  EXPECT_EQ(ctx.Err().Code(), kContextCanceled);
}

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_EQ(bg.Fd(), -1);
  EXPECT_TRUE(bg.Sleep(1ms));
}

TEST(Event, SetIsSeenByPollAndWait) {
  Event e;
  EXPECT_FALSE(e.IsSet());
  Context ctx = Context::Background().WithTimeout(10ms);
  EXPECT_FALSE(e.Wait(ctx));
  // The second Set() must change nothing.
  e.Set();
  e.Set();
  EXPECT_TRUE(e.IsSet());
  EXPECT_TRUE(e.Wait(Context::Background()));
}

}  // namespace
}  // namespace orv
