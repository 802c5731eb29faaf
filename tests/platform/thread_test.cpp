#include <gtest/gtest.h>

#include <atomic>

#include "platform/event.h"
#include "platform/thread.h"

namespace platform {
namespace {

class CountingThread : public Thread {
 public:
  CountingThread() : Thread(true) {}
  ~CountingThread() override {
    Terminate();
    Join();
  }
  std::atomic<int> passes{0};
  Event started;

 protected:
  void Execute() override {
    ++passes;  // at least one pass, however early Terminate() comes
    started.Set();
    while (!Terminated()) {
      ++passes;
      std::this_thread::yield();
    }
  }
};

TEST(Thread, RunsUntilTerminatedAndIsJoined) {
  CountingThread t;
  EXPECT_EQ(t.passes.load(), 0);  // created suspended
  t.Start();
  ASSERT_TRUE(t.started.Wait(5000));
  t.Terminate();
  EXPECT_TRUE(t.WaitFor(5000));
  EXPECT_TRUE(t.Finished());
  EXPECT_GT(t.passes.load(), 0);
}

TEST(Thread, WaitForOnANeverStartedThreadReturnsAtOnce) {
  CountingThread t;
  EXPECT_TRUE(t.WaitFor(0));
}

TEST(Event, ManualResetSemantics) {
  Event e;
  EXPECT_FALSE(e.Wait(0));
  e.Set();
  EXPECT_TRUE(e.Wait(0));
  EXPECT_TRUE(e.Wait(0));  // stays set until reset
  e.Reset();
  EXPECT_FALSE(e.IsSet());
}

}  // namespace
}  // namespace platform
