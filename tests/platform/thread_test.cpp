#include <gtest/gtest.h>

#include <atomic>

#include "platform/event.h"
#include "platform/last_error.h"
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

// Starts refused through the test seam, as when the system has no resources
// for another thread.
class RefusedStart : public ::testing::Test {
 protected:
  void SetUp() override {
    SetThreadStartHookForTesting([this] { return ++asked > refusals; });
  }
  void TearDown() override { SetThreadStartHookForTesting({}); }

  int refusals = 1;
  int asked = 0;
};

TEST_F(RefusedStart, ReportsTheFailureAndLeavesNothingToWaitFor) {
  {
    CountingThread t;
    SetLastError(0);
    EXPECT_FALSE(t.Start());
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_NE(LastErrorText().find("thread could not be started"),
              std::string::npos)
        << LastErrorText();
    // None of these may wait for a thread that never ran.
    EXPECT_TRUE(t.WaitFor(0));
    t.Join();
    EXPECT_FALSE(t.Finished());
    EXPECT_EQ(t.passes.load(), 0);
  }  // the destructor returns as well
  SUCCEED();
}

TEST_F(RefusedStart, CanBeTriedAgain) {
  CountingThread t;
  EXPECT_FALSE(t.Start());
  EXPECT_TRUE(t.Start());
  ASSERT_TRUE(t.started.Wait(5000));
  EXPECT_TRUE(t.Start());  // already running: no second thread
  EXPECT_EQ(asked, 2);
  t.Terminate();
  EXPECT_TRUE(t.WaitFor(5000));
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
