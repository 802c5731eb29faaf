// The ring under a continuously streaming IN pipe: a producer thread
// completes every read as soon as it is started, the test's thread drains.
// Meant to run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "tests/winusb/fake_win_usb_interface.h"
#include "winusb/pipe_buffer.h"

namespace winusb_test {
namespace {

constexpr uint8_t kPipe = 0x81;

class PipeStreamTest : public ::testing::Test {
 protected:
  PipeStreamTest() {
    buffer_->interface_handle = &pipe_;
    buffer_->max_packet_size = 512;
  }
  ~PipeStreamTest() override {
    buffer_.reset();
    pipe_.StopProducer();
  }

  // How the draining consumer behaves.
  struct Consumer {
    bool pauses = false;  // stops now and then, so the ring runs full
    bool sleeps = false;  // sleeps in WaitForData when the ring ran dry
    int abort_every = 0;  // aborts the pipe every so many reads (0: never)
  };

  // Drains `total` bytes in pieces of varying size; checks every byte
  // against the pattern from `first`. Returns false at the first wrong byte.
  ::testing::AssertionResult Drain(uint64_t total, uint64_t first, Consumer consumer) {
    std::vector<uint8_t> piece(70000);
    uint64_t got = 0;
    uint32_t round = 0;
    bool abort_due = false;  // the producer is held for an abort
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (got < total) {
      if (std::chrono::steady_clock::now() > limit) {
        pipe_.HoldProducer(false);
        return ::testing::AssertionFailure() << "stalled after " << got << " bytes";
      }
      const int32_t want = int32_t(1 + (round * 7919u) % piece.size());
      const int count = buffer_->CurrentDataCount();
      if (count < 0 || uint32_t(count) > buffer_->ring.capacity)
        return ::testing::AssertionFailure() << "count " << count;
      const int n = buffer_->ReadBuffer(piece.data(), want);
      for (int i = 0; i < n; ++i) {
        if (piece[i] != PatternByte(first + got + i))
          return ::testing::AssertionFailure() << "wrong byte at stream offset "
                                               << first + got + i;
      }
      got += n;
      ++round;
      if (consumer.pauses && round % 64 == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      // An abort is due every so many reads. The producer is held from
      // then on, so reads the reader starts while the ring drains wait in
      // the pipe; the abort comes once one does, whatever the load.
      if (consumer.abort_every > 0 && round % consumer.abort_every == 0 && !abort_due) {
        pipe_.HoldProducer(true);
        abort_due = true;
      }
      if (abort_due && pipe_.PendingCount() > 0) {
        const uint64_t cancelled = pipe_.Cancellations();
        pipe_.AbortPipe(kPipe);
        const bool met = pipe_.Cancellations() > cancelled;
        pipe_.HoldProducer(false);
        abort_due = false;
        if (!met)
          return ::testing::AssertionFailure() << "the abort at read " << round << " met no read";
      }
      if (n < want) {
        if (consumer.sleeps && !abort_due)
          buffer_->WaitForData(want, FakeWinUsbInterface::kWaitMs);
        else
          std::this_thread::yield();
      }
    }
    pipe_.HoldProducer(false);
    return ::testing::AssertionSuccess();
  }

  FakeWinUsbInterface pipe_;
  std::unique_ptr<PipeBuffer> buffer_ = std::make_unique<PipeBuffer>();
};

TEST_F(PipeStreamTest, DeliversTheStreamInOrderEvenWhenTheRingRunsFull) {
  pipe_.StartProducer();
  ASSERT_EQ(buffer_->StartStreaming(kPipe, 4096, 16384), 0);
  EXPECT_TRUE(Drain(8 << 20, 0, {.pauses = true}));
  // The pauses let the ring run full: that is reported, and yet no byte
  // was overwritten or skipped above.
  EXPECT_EQ(buffer_->overflow.load(), 1);
}

TEST_F(PipeStreamTest, ConsumerThatSleepsForDataIsWokenForEveryByte) {
  pipe_.StartProducer();
  ASSERT_EQ(buffer_->StartStreaming(kPipe, 512, 16384), 0);
  EXPECT_TRUE(Drain(8 << 20, 0, {.sleeps = true}));
  ASSERT_EQ(buffer_->StopStreaming(), 0);
  // Between runs no read is pending, so nothing is produced.
  const uint64_t first = pipe_.BytesProduced();
  ASSERT_EQ(buffer_->StartStreaming(kPipe, 65536, 1 << 20), 0);
  EXPECT_TRUE(Drain(32 << 20, first, {.pauses = true, .sleeps = true}));
}

TEST_F(PipeStreamTest, AbortsWhileTheDeviceStreamsKeepTheStreamInOrder) {
  // Each abort cancels the reads waiting in the pipe (they carry no bytes);
  // the reader starts them again behind the reads already completing. The
  // device keeps a bus's pace, and each abort comes while a read waits.
  pipe_.StartProducer(50'000'000);
  ASSERT_EQ(buffer_->StartStreaming(kPipe, 4096, 65536), 0);
  EXPECT_TRUE(Drain(2 << 20, 0, {.sleeps = true, .abort_every = 4}));
  EXPECT_GT(pipe_.Cancellations(), 0u) << "no abort met a read in flight";
}

TEST_F(PipeStreamTest, StopAndRestartWhileTheDeviceStreams) {
  pipe_.StartProducer();
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE(run);
    // Between runs no read is pending, so nothing is produced.
    const uint64_t first = pipe_.BytesProduced();
    ASSERT_EQ(buffer_->StartStreaming(kPipe, 512 * (run + 1), 8192), 0);
    EXPECT_TRUE(Drain(256 << 10, first, {}));
    EXPECT_EQ(buffer_->StopStreaming(), 0);
    EXPECT_EQ(pipe_.PendingCount(), 0u);
    EXPECT_EQ(buffer_->StopPending(), 0);
    EXPECT_EQ(buffer_->CurrentDataCount(), 0);
  }
}

TEST_F(PipeStreamTest, DestructionWhileStreaming) {
  pipe_.StartProducer();
  ASSERT_EQ(buffer_->StartStreaming(kPipe, 1024, 65536), 0);
  EXPECT_TRUE(Drain(1 << 20, 0, {}));
  buffer_.reset();
  EXPECT_EQ(pipe_.PendingCount(), 0u);
}

}  // namespace
}  // namespace winusb_test
