/*
 * Posts device-change messages to small targets defined here and checks which ones come out, in
 * what order and in which round. The tests share the one MessageQueue::Instance(), so each must
 * empty the queue before it returns: a leftover message would be counted by the next test and
 * would point at a target that is already gone.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/message_queue.h"

namespace platform {
namespace {

struct RecordingTarget : MessageTarget {
  std::vector<UnicodeString> names;
  std::vector<uintptr_t> events;
  void Dispatch(TMessage& message) override {
    events.push_back(message.WParam);
    names.push_back(message.LParam ? message.LParam->name : u"<none>");
    message.Result = 1;
  }
};

TMessage DeviceChange(uintptr_t event, const DevBroadcast* record) {
  TMessage m;
  m.Msg = WM_DEVICECHANGE;
  m.WParam = event;
  m.LParam = record;
  return m;
}

TEST(MessageQueue, CopiesTheBroadcastRecordAndDispatchesInOrder) {
  RecordingTarget target;
  {
    // The record is renamed and then destroyed before anything is dispatched, so the "/SIM/A"
    // expected below can only come from a copy made while posting.
    DevBroadcast record;
    record.name = u"/SIM/A";
    MessageQueue::Instance().Post(&target, DeviceChange(DBT_DEVICEARRIVAL, &record));
    record.name = u"changed after posting";
  }
  MessageQueue::Instance().Post(&target, DeviceChange(DBT_DEVICEREMOVECOMPLETE, nullptr));
  EXPECT_EQ(MessageQueue::Instance().DispatchPending(), 2);
  EXPECT_EQ(target.names, (std::vector<UnicodeString>{u"/SIM/A", u"<none>"}));
  EXPECT_EQ(target.events, (std::vector<uintptr_t>{DBT_DEVICEARRIVAL, DBT_DEVICEREMOVECOMPLETE}));
  EXPECT_FALSE(MessageQueue::Instance().HasPending());
}

TEST(MessageQueue, ForgetDropsPendingMessagesOfOneTarget) {
  RecordingTarget kept, dropped;
  MessageQueue::Instance().Post(&dropped, DeviceChange(DBT_DEVICEARRIVAL, nullptr));
  MessageQueue::Instance().Post(&kept, DeviceChange(DBT_DEVICEARRIVAL, nullptr));
  MessageQueue::Instance().Forget(&dropped);
  ProcessMessages();
  EXPECT_EQ(kept.events.size(), 1u);
  EXPECT_TRUE(dropped.events.empty());
}

TEST(MessageQueue, MessagesPostedDuringDispatchWaitForTheNextRound) {
  struct Reposting : MessageTarget {
    int count = 0;
    void Dispatch(TMessage& m) override {
      // Only the first dispatch reposts. A queue that ran until empty would return 2 and then 0
      // below, where 1 and 1 are expected.
      if (++count == 1) MessageQueue::Instance().Post(this, m);
    }
  } target;
  MessageQueue::Instance().Post(&target, DeviceChange(DBT_DEVICEARRIVAL, nullptr));
  EXPECT_EQ(MessageQueue::Instance().DispatchPending(), 1);
  EXPECT_EQ(MessageQueue::Instance().DispatchPending(), 1);
  EXPECT_EQ(target.count, 2);
}

TEST(MessageQueue, PostsFromOtherThreadsWakeTheLoop) {
  RecordingTarget target;
  std::atomic<int> wakeups{0};
  MessageQueue::Instance().SetWakeup([&] { ++wakeups; });
  std::thread poster([&] {
    for (int i = 0; i < 50; ++i)
      MessageQueue::Instance().Post(&target, DeviceChange(DBT_DEVICEARRIVAL, nullptr));
  });
  poster.join();
  // Cleared after the join, when the poster can no longer call it. The lambda refers to a local
  // counter, so it must not stay installed past this test.
  MessageQueue::Instance().SetWakeup(nullptr);
  EXPECT_EQ(wakeups.load(), 50);
  EXPECT_EQ(MessageQueue::Instance().DispatchPending(), 50);
}

}  // namespace
}  // namespace platform
