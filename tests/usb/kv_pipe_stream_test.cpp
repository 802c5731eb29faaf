// Pipe streams against the recording fake: chunking, the inactivity
// deadline on the fake tick count (including its wrap-around), the
// streaming state rules and the drain form.
#include <gtest/gtest.h>

#include <deque>

#include "platform/last_error.h"
#include "tests/usb/fake_backend.h"
#include "usb/kv_pipe_stream.h"
#include "usb/kvusb.h"

namespace usbtest {
namespace {

// Has to be in `fake.present`, or opening the driver fails.
const UnicodeString kPath = u"/fake/usb/1-1";

// A bulk pipe whose acceptance per command is scripted: each entry is the
// byte count the next bulk command moves (-1 fails it and every later one); when the script runs
// out every command moves its whole length (or `then_accept`). Each bulk
// command costs `cost_ms` of fake time.
class PipeStreamTest : public ::testing::Test {
 protected:
  // Scripts the driver, opens it and sets up one stream per direction. The small sizes, 8192 out
  // and 64 in, let the tests work out the expected chunks by hand.
  PipeStreamTest() {
    fake.present.insert(kPath);
    fake.responder = [this](uint32_t code, const void* in, uint32_t, void* out,
                            uint32_t out_length, uint32_t* returned) {
      *returned = 0;
      if (code != IOCTL_KVUSB_BULK_WRITE && code != IOCTL_KVUSB_BULK_READ) {
        if (fail_other) {
          platform::SetLastError(platform::ERROR_GEN_FAILURE);
          return false;
        }
        // Status queries get `query_answer` in their first four bytes; commands without an output
        // buffer just succeed.
        if (out != nullptr && out_length >= 4) *static_cast<uint32_t*>(out) = query_answer;
        *returned = out != nullptr ? out_length : 0;
        return true;
      }
      (void)in;
      // The cost is added to the tick directly, so it leaves no sleep line and does not count in
      // `slept_ms`.
      fake.clock.tick += cost_ms;
      chunks.push_back(out_length);
      int64_t accept = out_length;
      if (!script.empty()) {
        accept = script.front();
        if (accept >= 0) script.pop_front();  // a failure stays: retries fail too
      } else if (then_accept >= 0) {
        accept = then_accept;
      }
      if (accept < 0) {
        platform::SetLastError(platform::ERROR_GEN_FAILURE);
        return false;
      }
      *returned = static_cast<uint32_t>(std::min<int64_t>(accept, out_length));
      return true;
    };
    EXPECT_EQ(usb.DoOpenDriver(kPath), 0);
    out.owner = &usb;
    out.pipe = 1;
    out.transfer_size = 8192;
    in.owner = &usb;
    in.pipe = 0;
    in.transfer_size = 64;
    in.buffer_size = 4096;
    // Drops the lines of the open, so the tests see only their own calls. `ioctls` is not cleared.
    fake.calls.clear();
  }

  // Declared before `usb` so that it is destroyed after it: an open driver file refers back to the
  // fake.
  FakeBackend fake;
  KVUSB usb;
  KVUSB_PipeOutStream out;
  KVUSB_PipeStream in;
  std::deque<int64_t> script;
  int64_t then_accept = -2;  // below -1: accept everything
  uint32_t cost_ms = 0;
  // Fails the commands other than bulk reads and writes. Set it after Start, which would fail as
  // well.
  bool fail_other = false;
  uint32_t query_answer = 0;
  // The length each bulk command asked for, not what it moved; failed attempts are included.
  std::vector<uint32_t> chunks;
  std::vector<uint8_t> data = std::vector<uint8_t>(20000, 0x5A);
};

TEST_F(PipeStreamTest, WriteIsCutIntoChunksOfTransferSize) {
  uint32_t sent = 0;
  EXPECT_EQ(out.WriteBulk(data.data(), 20000, &sent), 0);
  EXPECT_EQ(sent, 20000u);
  EXPECT_EQ(chunks, (std::vector<uint32_t>{8192, 8192, 3616}));
  // The command's input holds only the pipe number, 1, as four little-endian bytes; the data
  // travels through the other buffer.
  EXPECT_EQ(fake.ioctls.at(0).in, (std::vector<uint8_t>{1, 0, 0, 0}));
}

// The first command offers 8192 bytes and moves 4096, leaving 15904: one more full chunk of 8192
// and a last one of 7712.
TEST_F(PipeStreamTest, PartialChunkContinuesAfterAPauseWithoutRenewingTheDeadline) {
  script = {4096};
  uint32_t sent = 0;
  EXPECT_EQ(out.WriteBulk(data.data(), 20000, &sent), 0);
  EXPECT_EQ(chunks, (std::vector<uint32_t>{8192, 8192, 7712}));  // next starts 4096 further
  EXPECT_EQ(fake.Count("sleep 1"), 1);
}

// Two full chunks give the 16384 bytes reported. Commands cost no time here, so the 50 ms come
// from the pauses alone.
TEST_F(PipeStreamTest, DeviceThatStopsAcceptingIsGivenUpAfterTheTimeout) {
  script = {8192, 8192};
  then_accept = 0;
  uint32_t sent = 0;
  const uint32_t start = fake.clock.tick;
  EXPECT_EQ(out.WriteBulkNoStreaming(data.data(), 20000, &sent, 50), -133);
  EXPECT_EQ(sent, 16384u);
  EXPECT_EQ(fake.clock.tick - start, 50u);  // 1 ms pauses until the deadline
}

TEST_F(PipeStreamTest, SlowButSteadyDeviceIsNeverGivenUp) {
  cost_ms = 600;  // each full chunk takes 600 ms, the whole write 3 s
  std::vector<uint8_t> big(5 * 8192);
  uint32_t sent = 0;
  EXPECT_EQ(out.WriteBulk(big.data(), static_cast<uint32_t>(big.size()), &sent), 0);
  EXPECT_EQ(sent, big.size());
}

// From 0xFFFFFFF0 the tick passes zero after 16 ms and ends at 0x18; unsigned subtraction still
// gives 40. From 0xFFFFFFD0 the deadline lies 8 ms before the wrap, and 5 is the plain case.
TEST_F(PipeStreamTest, DeadlineAcrossTheTickWrapAroundExpiresOnTime) {
  const struct {
    uint32_t start_tick;
  } cases[] = {{0xFFFFFFF0u}, {0xFFFFFFFFu}, {0xFFFFFFD0u}, {5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start_tick);
    fake.clock.tick = c.start_tick;
    then_accept = 0;
    uint32_t sent = 99;
    EXPECT_EQ(out.WriteBulkNoStreaming(data.data(), 100, &sent, 40), -133);
    EXPECT_EQ(sent, 0u);
    EXPECT_EQ(static_cast<uint32_t>(fake.clock.tick - c.start_tick), 40u);
  }
}

TEST_F(PipeStreamTest, FailingWriteClosesTheDriverAndKeepsTheCount) {
  script = {8192, -1};
  uint32_t sent = 0;
  EXPECT_EQ(out.WriteBulk(data.data(), 20000, &sent), -106);
  EXPECT_EQ(sent, 8192u);
  EXPECT_FALSE(usb.IsDriverOpen());
  // The -1 stays at the front of the script, so the repeated attempts fail too and the write
  // cannot recover.
  EXPECT_EQ(fake.Count("ioctl 0x222051"), 4);  // 1 + three attempts of the failing one
  EXPECT_EQ(out.WriteBulk(data.data(), 20000, &sent), -200);
}

TEST_F(PipeStreamTest, ZeroTimeoutStillSendsOneCommandAndZeroLengthSendsOneEmptyTransfer) {
  then_accept = 0;
  uint32_t sent = 7;
  // The deadline is looked at only after a command has gone out, hence one chunk even with no time
  // allowed.
  EXPECT_EQ(out.WriteBulkNoStreaming(data.data(), 100, &sent, 0), -133);
  EXPECT_EQ(chunks.size(), 1u);
  chunks.clear();
  // Moving 0 of 0 bytes is complete, so this returns 0 although the pipe accepts nothing.
  EXPECT_EQ(out.WriteBulkNoStreaming(data.data(), 0, &sent, 0), 0);
  EXPECT_EQ(chunks, (std::vector<uint32_t>{0}));
  EXPECT_EQ(sent, 0u);
}

// Such a size would never advance the offset; -100 comes back before any platform call.
TEST_F(PipeStreamTest, NonPositiveTransferSizeIsRefusedInsteadOfLoopingForever) {
  out.transfer_size = 0;
  in.transfer_size = -1;
  uint8_t buffer[16];
  EXPECT_EQ(out.WriteBulk(data.data(), 100, nullptr), -100);
  EXPECT_EQ(in.ReadBulk(buffer, 16, nullptr, 10), -100);
  EXPECT_TRUE(fake.calls.empty());
}

// Forcing skips the streaming check but not the check for an open driver, so the last call gives
// -200.
TEST_F(PipeStreamTest, StopNeedsStreamingUnlessForced) {
  EXPECT_EQ(out.Stop(false), -105);
  EXPECT_TRUE(fake.calls.empty());
  EXPECT_EQ(out.Stop(true), 0);
  EXPECT_EQ(fake.IoctlLines(), (std::vector<std::string>{"ioctl 0x222088"}));
  usb.DoCloseDriver();
  EXPECT_EQ(out.Stop(true), -200);
}

TEST_F(PipeStreamTest, StreamingStateRules) {
  uint8_t buffer[16];
  uint32_t got = 0;
  // Not streaming: queries and reads refuse.
  EXPECT_EQ(in.Read(buffer, 16, &got), -105);
  EXPECT_EQ(in.CurrentDataCount(), -105);
  EXPECT_EQ(in.BufferOverflow(), -105);
  EXPECT_EQ(in.StopPending(), -105);
  EXPECT_EQ(in.Stop(false), -105);
  EXPECT_TRUE(fake.calls.empty());

  ASSERT_EQ(in.Start(), 0);
  // Four little-endian 32-bit values: pipe 0, transfer size 64, then 2, and buffer size 0x1000,
  // which is 4096.
  EXPECT_EQ(fake.ioctls.back().in,
            (std::vector<uint8_t>{0, 0, 0, 0, 64, 0, 0, 0, 2, 0, 0, 0, 0, 0x10, 0, 0}));
  EXPECT_EQ(in.Start(), -105);
  // Bad arguments give -100 while streaming; the valid read before Start gave -105.
  EXPECT_EQ(in.Read(buffer, 0, &got), -100);
  EXPECT_EQ(in.Read(nullptr, 16, &got), -100);
  query_answer = 12;
  EXPECT_EQ(in.CurrentDataCount(), 12);
  EXPECT_EQ(in.BufferOverflow(), 12);
  EXPECT_TRUE(in.streaming);
  // Returns a count like the two queries above, but also ends streaming, so Start is accepted
  // again below.
  EXPECT_EQ(in.StopPending(), 12);
  EXPECT_FALSE(in.streaming);

  ASSERT_EQ(in.Start(), 0);
  EXPECT_EQ(in.Abort(), 0);
  EXPECT_FALSE(in.streaming);
  ASSERT_EQ(in.Start(), 0);
  EXPECT_EQ(in.Reset(), 0);
  EXPECT_FALSE(in.streaming);
}

// The order matters: failures of CurrentDataCount and Abort leave the driver open, while that of
// BufferOverflow closes it, so it comes after them.
TEST_F(PipeStreamTest, QueriesWithoutFailureTextLeaveTheDriverOpen) {
  ASSERT_EQ(in.Start(), 0);
  fail_other = true;
  EXPECT_EQ(in.CurrentDataCount(), -106);
  EXPECT_TRUE(usb.IsDriverOpen());
  EXPECT_EQ(in.Abort(), -106);
  EXPECT_TRUE(in.streaming);  // only a successful command clears the flag
  EXPECT_EQ(in.BufferOverflow(), -106);
  EXPECT_FALSE(usb.IsDriverOpen());
  EXPECT_EQ(in.Abort(), -200);  // checked by the command itself
}

// The flag belongs to the stream object, and closing the driver does not touch it. After a reopen
// Start is refused until a forced Stop clears it.
TEST_F(PipeStreamTest, StreamFlagSurvivesAReopen) {
  ASSERT_EQ(in.Start(), 0);
  usb.DoCloseDriver();
  ASSERT_EQ(usb.DoOpenDriver(kPath), 0);
  EXPECT_EQ(in.Start(), -105);
  EXPECT_EQ(in.Stop(true), 0);
  EXPECT_EQ(in.Start(), 0);
}

// The third argument is the total to take from the pipe. With room for 10 of 100 bytes, the other
// 90 are read as 64 and 26 and thrown away, and only the 10 kept are counted. With room for 200
// nothing is discarded, so the chunks are 64 and 36.
TEST_F(PipeStreamTest, DrainFormKeepsWhatFitsAndDiscardsTheRest) {
  uint8_t buffer[10];
  uint32_t received = 0;
  EXPECT_EQ(in.ReadBulk(buffer, 10, 100, &received, 100), 0);
  EXPECT_EQ(chunks, (std::vector<uint32_t>{10, 64, 26}));
  EXPECT_EQ(received, 10u);

  chunks.clear();
  uint8_t large[200];
  EXPECT_EQ(in.ReadBulk(large, 200, 100, &received, 100), 0);
  EXPECT_EQ(chunks, (std::vector<uint32_t>{64, 36}));
  EXPECT_EQ(received, 100u);
}

// The first read fills the buffer, the second discards 64 bytes and the third fails; the discarded
// bytes stay out of the count.
TEST_F(PipeStreamTest, DrainStopsAtTheFirstFailure) {
  script = {10, 64, -1};
  uint8_t buffer[10];
  uint32_t received = 0;
  EXPECT_EQ(in.ReadBulk(buffer, 10, 1000, &received, 100), -106);
  EXPECT_EQ(received, 10u);
  EXPECT_EQ(chunks.size(), 5u);  // the failing read was tried three times
}

TEST_F(PipeStreamTest, ClosedDriverLeavesTheReceivedCountAlone) {
  // -200 comes before any transfer, so no count is stored; the drain form
  // behaves like its first read.
  ASSERT_EQ(usb.DoCloseDriver(), 0);
  uint8_t buffer[10];
  // A value no transfer here would store, so an untouched count can be told from one set to zero.
  uint32_t received = 77;
  EXPECT_EQ(in.ReadBulkNoStreaming(buffer, 10, &received, 100), -200);
  EXPECT_EQ(received, 77u);
  EXPECT_EQ(in.ReadBulk(buffer, 10, 100, &received, 100), -200);
  EXPECT_EQ(received, 77u);
  uint32_t sent = 77;
  EXPECT_EQ(out.WriteBulk(data.data(), 100, &sent), -200);
  EXPECT_EQ(sent, 77u);
  EXPECT_TRUE(chunks.empty());
}

// The count is 64 + 20 = 84. With 416 bytes still to read, the next request is again a full 64,
// not the 44 missing from the short one.
TEST_F(PipeStreamTest, BulkReadStallsLikeWrites) {
  script = {64, 20};
  then_accept = 0;
  std::vector<uint8_t> buffer(500);
  uint32_t received = 0;
  EXPECT_EQ(in.ReadBulkNoStreaming(buffer.data(), 500, &received, 30), -133);
  EXPECT_EQ(received, 84u);
  EXPECT_EQ(chunks[0], 64u);
  EXPECT_EQ(chunks[1], 64u);
  EXPECT_EQ(chunks[2], 64u);  // offset 84, still a full chunk asked
}

}  // namespace
}  // namespace usbtest
