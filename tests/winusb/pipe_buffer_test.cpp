// The streaming ring against a pipe whose completions the test controls
// exactly (FakeWinUsbInterface): sizing, positions, short reads, loss
// reporting, and that no read ever lands in bytes the consumer has not taken.
#include "winusb/pipe_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/last_error.h"
#include "tests/winusb/fake_win_usb_interface.h"
#include "winusb/pipe_reader.h"

namespace winusb_test {
namespace {

constexpr uint8_t kPipe = 0x81;

// Checks that `bytes` are the stream pattern from stream offset `first`.
::testing::AssertionResult IsPattern(const std::vector<uint8_t>& bytes,
                                     uint64_t first) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != PatternByte(first + i))
      return ::testing::AssertionFailure()
             << "byte " << i << " is " << int(bytes[i]) << ", expected "
             << int(PatternByte(first + i));
  }
  return ::testing::AssertionSuccess();
}

class PipeBufferTest : public ::testing::Test {
 protected:
  PipeBufferTest() {
    buffer_.interface_handle = &pipe_;
    buffer_.max_packet_size = 512;
  }
  ~PipeBufferTest() override { buffer_.StopStreaming(); }

  // Starts and waits until the reads of every slot are pending.
  void Start(int32_t transfer, int32_t size) {
    ASSERT_EQ(buffer_.StartStreaming(kPipe, transfer, size), 0);
    ASSERT_TRUE(pipe_.WaitForPending(buffer_.slot_count));
  }

  // Completes reads of the given sizes and waits until the reader has
  // published all of them (every byte counted).
  void Complete(std::initializer_list<uint32_t> counts) {
    for (uint32_t count : counts) {
      ASSERT_TRUE(pipe_.WaitForPending(1));
      ASSERT_TRUE(pipe_.CompleteNext(count));
      expected_ += count;
    }
    WaitUntil([&] { return buffer_.CurrentDataCount() == int(expected_ - taken_); });
  }

  // Completes full reads until the reader has collected `slots` of them.
  void CompleteFull(int slots) {
    for (int i = 0; i < slots; ++i) Complete({uint32_t(buffer_.transfer_size)});
  }

  std::vector<uint8_t> Take(int32_t length) {
    std::vector<uint8_t> bytes(length);
    const int got = buffer_.ReadBuffer(bytes.data(), length);
    bytes.resize(std::max(got, 0));
    taken_ += bytes.size();
    return bytes;
  }

  template <typename Predicate>
  static void WaitUntil(Predicate done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "condition not reached";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Slot index of each pending read's landing address.
  std::vector<int> PendingSlots() const {
    std::vector<int> slots;
    for (const uint8_t* at : pipe_.PendingBuffers())
      slots.push_back(int((at - buffer_.data.get()) / buffer_.transfer_size));
    return slots;
  }

  FakeWinUsbInterface pipe_;
  PipeBuffer buffer_;
  uint64_t expected_ = 0;  // stream bytes completed so far
  uint64_t taken_ = 0;     // stream bytes the consumer took
};

struct SizingCase {
  uint16_t max_packet;
  int32_t transfer;
  int32_t buffer;
  int32_t want_transfer;
  int32_t want_slots;
};

class PipeBufferSizing : public ::testing::TestWithParam<SizingCase> {};

TEST_P(PipeBufferSizing, RoundsToPacketsKeepsTwoSlotsAndAlignsTheStorage) {
  const SizingCase c = GetParam();
  FakeWinUsbInterface pipe;
  PipeBuffer buffer;
  buffer.interface_handle = &pipe;
  buffer.max_packet_size = c.max_packet;
  ASSERT_EQ(buffer.StartStreaming(kPipe, c.transfer, c.buffer), 0);
  EXPECT_EQ(buffer.transfer_size, c.want_transfer);
  EXPECT_EQ(buffer.slot_count, c.want_slots);
  EXPECT_EQ(buffer.ring.capacity, uint32_t(c.want_transfer * c.want_slots));
  // The storage starts on a page, so slots of whole packets land aligned.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.data.get()) % PipeBuffer::kStorageAlignment, 0u);
  EXPECT_TRUE(pipe.WaitForPending(c.want_slots));
  EXPECT_EQ(pipe.ReadStarts(), uint64_t(c.want_slots));
  EXPECT_EQ(buffer.StopStreaming(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PipeBufferSizing,
    ::testing::Values(SizingCase{512, 1000, 4096, 512, 8},
                      SizingCase{512, 100, 4096, 512, 8},
                      SizingCase{512, 1024, 4096, 1024, 4},
                      SizingCase{512, 512, 1500, 512, 2},
                      SizingCase{512, 512, 100, 512, 2},
                      SizingCase{512, 512, -1, 512, 2},
                      SizingCase{0, 1000, 3000, 1000, 3}));

TEST_F(PipeBufferTest, RefusesBadStartsWithoutChangingAnything) {
  EXPECT_EQ(buffer_.StartStreaming(kPipe, 0, 4096), -1);
  EXPECT_EQ(buffer_.StartStreaming(kPipe, -512, 4096), -1);
  // A ring the 31 offset bits cannot describe.
  EXPECT_EQ(buffer_.StartStreaming(kPipe, 0x40000000, 0x7FFFFFFF), -1);
  EXPECT_EQ(buffer_.StopPending(), 0);
  EXPECT_EQ(pipe_.ReadStarts(), 0u);

  Start(512, 2048);
  EXPECT_EQ(buffer_.StartStreaming(kPipe, 1024, 8192), -1);
  EXPECT_EQ(buffer_.transfer_size, 512);
  EXPECT_EQ(buffer_.slot_count, 4);
  EXPECT_EQ(pipe_.ReadStarts(), 4u);
}

TEST_F(PipeBufferTest, ExactlyFullRingReportsOverflowAndHoldsReads) {
  Start(512, 1500);  // two slots, 1024 bytes
  Complete({512});
  EXPECT_EQ(buffer_.overflow.load(), 0) << "one read is still in flight";
  Complete({512});
  EXPECT_EQ(buffer_.ring.write_pos.load(), RingIndex::kLapBit);
  EXPECT_EQ(buffer_.overflow.load(), 1);
  EXPECT_EQ(buffer_.CurrentDataCount(), 1024);
  EXPECT_EQ(pipe_.PendingCount(), 0u) << "no read may land in unread bytes";

  // Taking slot 0's bytes hands exactly that slot back to the reader.
  EXPECT_TRUE(IsPattern(Take(512), 0));
  ASSERT_TRUE(pipe_.WaitForPending(1));
  EXPECT_EQ(PendingSlots(), std::vector<int>{0});
  Complete({512});
  EXPECT_TRUE(IsPattern(Take(2000), 512));
  // The report stays until the next start.
  EXPECT_EQ(buffer_.overflow.load(), 1);
  buffer_.StopStreaming();
  EXPECT_EQ(buffer_.overflow.load(), 1);
  Start(512, 1500);
  EXPECT_EQ(buffer_.overflow.load(), 0);
}

TEST_F(PipeBufferTest, ReadsRestartOnlyIntoSlotsTheConsumerEmptied) {
  Start(512, 2048);  // four slots
  CompleteFull(3);
  EXPECT_EQ(PendingSlots(), std::vector<int>{3});
  // Part of slot 0 taken: the slot is still in use.
  EXPECT_TRUE(IsPattern(Take(100), 0));
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * PipeBuffer::kReaderWaitMs));
  EXPECT_EQ(PendingSlots(), std::vector<int>{3});
  // The rest of slot 0 and half of slot 1: only slot 0 comes back.
  EXPECT_TRUE(IsPattern(Take(412 + 256), 100));
  ASSERT_TRUE(pipe_.WaitForPending(2));
  EXPECT_EQ(PendingSlots(), (std::vector<int>{3, 0}));
  EXPECT_EQ(buffer_.overflow.load(), 0);
}

TEST_F(PipeBufferTest, ReadWrapsAroundTheEndOfTheStorageInTwoPieces) {
  buffer_.max_packet_size = 64;
  Start(256, 1024);  // four slots of 256
  CompleteFull(4);
  EXPECT_TRUE(IsPattern(Take(768), 0));
  ASSERT_TRUE(pipe_.WaitForPending(3));
  Complete({256});
  EXPECT_EQ(RingIndex::Offset(buffer_.ring.read_pos.load()), 768u);
  EXPECT_EQ(RingIndex::Offset(buffer_.ring.write_pos.load()), 256u);
  EXPECT_FALSE(RingIndex::SameLap(buffer_.ring.read_pos.load(),
                                  buffer_.ring.write_pos.load()));
  std::vector<uint8_t> bytes = Take(600);
  EXPECT_EQ(bytes.size(), 512u);
  EXPECT_TRUE(IsPattern(bytes, 768));
  EXPECT_EQ(buffer_.CurrentDataCount(), 0);
}

TEST_F(PipeBufferTest, ShortAndEmptyReadsDeliverOnlyBytesThatArrived) {
  Start(512, 4096);  // eight slots
  Complete({100, 0, 512, 3});
  EXPECT_EQ(buffer_.CurrentDataCount(), 615);
  // Piecewise, across the gaps the short reads left.
  std::vector<uint8_t> all;
  for (int32_t piece : {60, 60, 1000}) {
    std::vector<uint8_t> got = Take(piece);
    all.insert(all.end(), got.begin(), got.end());
  }
  EXPECT_EQ(all.size(), 615u);
  EXPECT_TRUE(IsPattern(all, 0));
  EXPECT_EQ(buffer_.CurrentDataCount(), 0);
  // Every slot, the empty one too, went back to the reader.
  ASSERT_TRUE(pipe_.WaitForPending(8));
  EXPECT_EQ(buffer_.overflow.load(), 0);
}

TEST_F(PipeBufferTest, EmptyReadsDoNotStallAConsumerThatWaitsForACount) {
  // Zero-length packets fill every slot with nothing: the count stays 0, so
  // a consumer that reads only once it is above 0 never calls ReadBuffer.
  Start(512, 1024);
  // Completed straight on the pipe: Complete() asks for the count while it
  // waits, which would already hand the empty slots back.
  ASSERT_TRUE(pipe_.WaitForPending(2));
  ASSERT_TRUE(pipe_.CompleteNext(0));
  ASSERT_TRUE(pipe_.CompleteNext(0));
  WaitUntil([&] { return buffer_.ring.write_pos.load() == RingIndex::kLapBit; });
  EXPECT_EQ(pipe_.PendingCount(), 0u);
  EXPECT_EQ(buffer_.CurrentDataCount(), 0);
  ASSERT_TRUE(pipe_.WaitForPending(2)) << "no read in flight: the stream stalled";
  EXPECT_EQ(PendingSlots(), (std::vector<int>{0, 1}));
  Complete({512});
  EXPECT_EQ(buffer_.CurrentDataCount(), 512);
  EXPECT_TRUE(IsPattern(Take(512), 0));
}

// A read that fails or is cancelled while later reads are in flight: the
// stream goes on in order (the failed slot and those behind it are read
// again, in slot order), and a failure other than the owner's abort is
// reported as possible loss.
struct InterruptionCase {
  const char* name;
  void (*interrupt)(FakeWinUsbInterface& pipe);
  int32_t overflow;
};

void PrintTo(const InterruptionCase& c, std::ostream* os) { *os << c.name; }

class PipeBufferInterruption : public PipeBufferTest,
                               public ::testing::WithParamInterface<InterruptionCase> {};

TEST_P(PipeBufferInterruption, StreamResumesInOrderFromTheInterruptedSlot) {
  const InterruptionCase c = GetParam();
  Start(512, 2048);  // four slots
  CompleteFull(1);
  EXPECT_EQ(PendingSlots(), (std::vector<int>{1, 2, 3}));
  c.interrupt(pipe_);
  // Slot 0 still holds unread bytes, so three reads start again.
  ASSERT_TRUE(pipe_.WaitForPending(3)) << "the stream stopped reading";
  EXPECT_EQ(PendingSlots(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(buffer_.overflow.load(), c.overflow);
  CompleteFull(3);
  EXPECT_TRUE(IsPattern(Take(2048), 0));
  ASSERT_TRUE(pipe_.WaitForPending(4));
  EXPECT_EQ(PendingSlots(), (std::vector<int>{0, 1, 2, 3}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PipeBufferInterruption,
    ::testing::Values(
        InterruptionCase{"failed_read", [](FakeWinUsbInterface& p) { ASSERT_TRUE(p.FailNext()); },
                         1},
        // The owner aborts the pipe: every read in flight is cancelled.
        InterruptionCase{"abort", [](FakeWinUsbInterface& p) { p.AbortPipe(kPipe); }, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A pipe that can no longer read (its device has gone, or it fails every
// read) is reported as loss, and is tried again once per wait, not in a
// tight loop: the stream costs no processor time until it is stopped.
struct DeadPipeCase {
  const char* name;
  void (*kill)(FakeWinUsbInterface& pipe);
};

void PrintTo(const DeadPipeCase& c, std::ostream* os) { *os << c.name; }

class PipeBufferDeadPipe : public PipeBufferTest,
                           public ::testing::WithParamInterface<DeadPipeCase> {};

TEST_P(PipeBufferDeadPipe, IsReportedAndTriedAgainOncePerWait) {
  Start(512, 1024);
  GetParam().kill(pipe_);
  WaitUntil([&] { return buffer_.overflow.load() == 1; });
  const uint64_t attempts_before = pipe_.ReadStarts() + pipe_.RefusedStarts();
  std::this_thread::sleep_for(std::chrono::milliseconds(6 * PipeBuffer::kReaderWaitMs));
  const uint64_t attempts = pipe_.ReadStarts() + pipe_.RefusedStarts() - attempts_before;
  EXPECT_GE(attempts, 1u) << "the pipe is no longer tried";
  EXPECT_LE(attempts, 40u) << "tried in a tight loop";
  EXPECT_LE(pipe_.Collections(), 40u);
  EXPECT_EQ(buffer_.StopPending(), 1);
  EXPECT_EQ(buffer_.StopStreaming(), 0);
  EXPECT_EQ(pipe_.PendingCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PipeBufferDeadPipe,
    ::testing::Values(DeadPipeCase{"unplugged", [](FakeWinUsbInterface& p) { p.Unplug(); }},
                      DeadPipeCase{"halted",
                                   [](FakeWinUsbInterface& p) { p.FailEveryRead(true); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PipeBufferTest, ReadsThatDidNotStartAreStartedLaterInOrder) {
  pipe_.RefuseStarts(true);
  ASSERT_EQ(buffer_.StartStreaming(kPipe, 512, 1024), 0);
  EXPECT_EQ(pipe_.PendingCount(), 0u);
  pipe_.RefuseStarts(false);
  ASSERT_TRUE(pipe_.WaitForPending(2));
  EXPECT_EQ(PendingSlots(), (std::vector<int>{0, 1}));
  CompleteFull(2);
  EXPECT_TRUE(IsPattern(Take(1024), 0));
}

TEST_F(PipeBufferTest, ReaderThatCannotBeCreatedLeavesNothingBehind) {
  struct Refusal {
    Refusal() {
      PipeBuffer::SetThreadStarterForTesting([](platform::Thread&) {
        platform::SetLastError(platform::ERROR_NOT_ENOUGH_MEMORY, "no thread for you");
        return false;
      });
    }
    ~Refusal() { PipeBuffer::SetThreadStarterForTesting(nullptr); }
  };
  {
    Refusal refusal;
    EXPECT_EQ(buffer_.StartStreaming(kPipe, 512, 2048), -1);
  }
  // The thread's own error is what the caller sees, not the clean-up's.
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(platform::LastErrorText(), "no thread for you");
  EXPECT_EQ(pipe_.PendingCount(), 0u) << "reads left in flight into released storage";
  EXPECT_EQ(buffer_.StopPending(), 0);
  EXPECT_EQ(buffer_.reader, nullptr);
  EXPECT_EQ(buffer_.data, nullptr);
  uint8_t byte = 0;
  EXPECT_EQ(buffer_.ReadBuffer(&byte, 1), 0);
  // Nothing stands in the way of the next start.
  Start(512, 2048);
  CompleteFull(1);
  EXPECT_TRUE(IsPattern(Take(512), 0));
}

TEST_F(PipeBufferTest, WaitForDataSleepsUntilEnoughIsThere) {
  uint8_t byte = 0;
  EXPECT_EQ(buffer_.WaitForData(1, 5000), 0) << "not streaming: at once";
  Start(512, 4096);
  std::thread device([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (int i = 0; i < 3; ++i) pipe_.CompleteNext(512);
  });
  EXPECT_GE(buffer_.WaitForData(1024, FakeWinUsbInterface::kWaitMs), 1024);
  device.join();
  expected_ = 1536;
  WaitUntil([&] { return buffer_.CurrentDataCount() == 1536; });
  // More than the ring holds: a full ring ends the wait, also with part of
  // a slot taken (the filled span then stays below the capacity). Waited
  // for longer than CTest lets the test run, so only the ring can end it.
  Complete({512, 512, 512, 512, 512});
  constexpr uint32_t kBeyondTheTestTimeoutMs = 600000;
  EXPECT_EQ(buffer_.WaitForData(1 << 20, kBeyondTheTestTimeoutMs), 4096);
  EXPECT_TRUE(IsPattern(Take(100), 0));
  EXPECT_EQ(buffer_.WaitForData(4096, kBeyondTheTestTimeoutMs), 3996);
  // Not enough arrives: the time-out ends it with what is there.
  EXPECT_TRUE(IsPattern(Take(3996), 100));
  EXPECT_EQ(buffer_.WaitForData(512, 10), 0);
  EXPECT_EQ(buffer_.ReadBuffer(&byte, 1), 0);
}

TEST_F(PipeBufferTest, StopCollectsEveryReadAndClearsThePipe) {
  Start(512, 2048);
  CompleteFull(1);
  EXPECT_EQ(buffer_.StopStreaming(), 0);
  EXPECT_EQ(pipe_.PendingCount(), 0u);
  EXPECT_GE(pipe_.Aborts(), 1);
  EXPECT_GE(pipe_.Flushes(), 1);
  EXPECT_GE(pipe_.Resets(), 2);  // at start and at stop
  EXPECT_EQ(buffer_.StopPending(), 0);
  EXPECT_EQ(buffer_.CurrentDataCount(), 0);
  uint8_t byte = 0;
  EXPECT_EQ(buffer_.ReadBuffer(&byte, 1), 0);
  EXPECT_EQ(buffer_.reader, nullptr);
  EXPECT_EQ(buffer_.data, nullptr);
}

TEST_F(PipeBufferTest, StopWaitsForASlowCancellation) {
  Start(512, 2048);
  pipe_.SetAbortDelayMs(100);
  EXPECT_EQ(buffer_.StopStreaming(), 0);
  // Released only after every cancelled read was collected: nothing pending
  // can still land in the freed storage.
  EXPECT_EQ(pipe_.PendingCount(), 0u);
}

TEST_F(PipeBufferTest, StopWaitsForAReaderBeyondTheStopTimeout) {
  Start(512, 2048);
  pipe_.StallNextCollection(PipeBuffer::kStopWaitMs + 300);
  ASSERT_TRUE(pipe_.CompleteNext(512));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(buffer_.StopStreaming(), 0);
  EXPECT_TRUE(pipe_.StallFinished()) << "stop returned while the reader ran";
  EXPECT_EQ(pipe_.PendingCount(), 0u);
}

TEST(PipeBufferIdle, StopOfABufferThatNeverStreamedCallsNothing) {
  FakeWinUsbInterface pipe;
  PipeBuffer buffer;
  EXPECT_EQ(buffer.StopStreaming(), 0);  // not even mapped
  buffer.interface_handle = &pipe;
  EXPECT_EQ(buffer.StopStreaming(), 0);
  EXPECT_EQ(pipe.Aborts() + pipe.Flushes() + pipe.Resets(), 0);
  EXPECT_EQ(buffer.StopPending(), 0);
  uint8_t byte = 0;
  EXPECT_EQ(buffer.ReadBuffer(&byte, 1), 0);
}

}  // namespace
}  // namespace winusb_test
