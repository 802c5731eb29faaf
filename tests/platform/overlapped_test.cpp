#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/last_error.h"
#include "platform/overlapped.h"

namespace platform {
namespace {

constexpr uint32_t kUntouched = 0xDEADBEEF;

struct OutcomeCase {
  uint32_t status;
  bool ok;
  uint32_t error;          // last error when not ok
  const char* named_text;  // text when the device is named; null: standard
};

// Every final status a backend stores, and the read still pending. Only a
// success hands out the count; a failure leaves the caller's count alone
// (output parameters are written only on success).
TEST(Overlapped, TheStatusDecidesTheReportAndOnlySuccessWritesTheCount) {
  const OutcomeCase cases[] = {
      {STATUS_SUCCESS, true, 0, nullptr},
      {STATUS_PENDING, false, ERROR_IO_INCOMPLETE, nullptr},
      {STATUS_CANCELLED, false, ERROR_OPERATION_ABORTED, nullptr},
      {STATUS_DEVICE_NOT_CONNECTED, false, ERROR_DEVICE_NOT_CONNECTED,
       "Reading the pipe on dev 1 failed. The device was disconnected."},
      {STATUS_UNSUCCESSFUL, false, ERROR_GEN_FAILURE, "Reading the pipe on dev 1 failed."},
      {0xC0000004, false, ERROR_GEN_FAILURE, "Reading the pipe on dev 1 failed."},
  };
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.status));
    Overlapped record;
    record.InternalHigh.store(512);
    record.Internal.store(c.status);

    uint32_t count = kUntouched;
    SetLastError(0);
    EXPECT_EQ(OverlappedResult(record, c.status, &count), c.ok);
    EXPECT_EQ(count, c.ok ? 512u : kUntouched);
    if (c.ok) continue;
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(LastErrorText(), ErrorCodeText(c.error));

    EXPECT_FALSE(OverlappedResult(record, c.status, nullptr, "dev 1"));
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(LastErrorText(), c.named_text ? c.named_text : ErrorCodeText(c.error));
  }
  Overlapped done;
  EXPECT_TRUE(OverlappedResult(done, STATUS_SUCCESS, nullptr));
}

TEST(Overlapped, CompletionStoresCountAndStatusAndSetsTheEvent) {
  Event event;
  Overlapped record;
  record.hEvent = &event;
  record.Internal.store(STATUS_PENDING);
  CompleteOverlapped(&record, 7, STATUS_SUCCESS);
  EXPECT_TRUE(event.IsSet());
  EXPECT_EQ(record.InternalHigh.load(), 7u);
  EXPECT_EQ(record.Internal.load(), STATUS_SUCCESS);

  Overlapped without_event;
  CompleteOverlapped(&without_event, 0, STATUS_CANCELLED);
  EXPECT_EQ(without_event.Internal.load(), STATUS_CANCELLED);
}

// A wait ends when another thread completes the read, with or without an
// event on the record (a record without one is looked at every millisecond).
TEST(Overlapped, WaitWhilePendingEndsWithTheCompletionFromAnotherThread) {
  for (bool with_event : {true, false}) {
    SCOPED_TRACE(with_event ? "event" : "no event");
    Event event;
    Overlapped record;
    if (with_event) record.hEvent = &event;
    record.Internal.store(STATUS_PENDING);
    std::thread completer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      CompleteOverlapped(&record, 3, STATUS_SUCCESS);
    });
    WaitWhilePending(record);
    EXPECT_EQ(record.Internal.load(), STATUS_SUCCESS);
    completer.join();
    uint32_t count = 0;
    EXPECT_TRUE(OverlappedResult(record, record.Internal.load(), &count));
    EXPECT_EQ(count, 3u);
  }
}

// An event that was set by an earlier read and not reset does not make the
// wait return while this read is still pending.
TEST(Overlapped, WaitWhilePendingLooksAtTheStatusNotOnlyAtTheEvent) {
  Event stale(/*initially_set=*/true);
  Overlapped record;
  record.hEvent = &stale;
  record.Internal.store(STATUS_PENDING);
  std::thread completer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    CompleteOverlapped(&record, 0, STATUS_CANCELLED);
  });
  WaitWhilePending(record);
  EXPECT_EQ(record.Internal.load(), STATUS_CANCELLED);
  completer.join();
}

}  // namespace
}  // namespace platform
