// The overlapped reads of the generic driver, with the driver's two calls
// replaced by reads of a named pipe: Wine cannot run the generic driver, but
// the completion machinery (system events, thread-pool waits, records and
// their events, waiting for cancelled reads) is the real one.
#include <gtest/gtest.h>

#include <string>

#include "platform/event.h"
#include "platform/generic_usb.h"
#include "platform/last_error.h"
#include "platform/win/winusb_overlapped_reads.h"
#include "platform/win/windows_api.h"

namespace platform {
namespace {

// The "interface handle" is the pipe's reading end; the pipe id is ignored.
int ReadPipeFile(void* file, uint8_t /*pipe_id*/, uint8_t* buffer,
                 uint32_t length, void* overlapped) {
  // The null count pointer is right for an overlapped read: the byte count comes later, through
  // PipeFileResult. On an empty pipe ReadFile returns FALSE with ERROR_IO_PENDING, which means
  // started, not failed.
  return ::ReadFile(file, buffer, length, nullptr,
                    static_cast<OVERLAPPED*>(overlapped));
}

int PipeFileResult(void* file, void* overlapped, uint32_t* count, bool wait) {
  DWORD moved = 0;
  // `moved` starts at 0, so *count gets a defined value even when the call fails.
  const BOOL done = ::GetOverlappedResult(
      file, static_cast<OVERLAPPED*>(overlapped), &moved, wait);
  *count = moved;
  return done;
}

// Initialised by position: the call that starts a read first, the one that fetches its result
// second.
constexpr WinUsbOverlappedReads::DriverCalls kPipeFileCalls = {
    &ReadPipeFile, &PipeFileResult};

constexpr uint8_t kPipeIn = 0x81;
// Both ids end at the same pipe handle, because ReadPipeFile drops the id. They matter only to the
// bookkeeping of `reads`, which tells the pipes apart by them.
constexpr uint8_t kOtherPipeIn = 0x82;

class OverlappedReadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side from meeting on one pipe name.
    const std::wstring name = L"\\\\.\\pipe\\kvr7-reads-" +
                              std::to_wstring(::GetCurrentProcessId());
    // FILE_FLAG_OVERLAPPED lets a read stay pending instead of blocking Start.
    reading_end = ::CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED,
        PIPE_TYPE_BYTE | PIPE_WAIT, 1, 0, 4096, 0, nullptr);
    ASSERT_NE(reading_end, INVALID_HANDLE_VALUE) << ::GetLastError();
    writing_end = ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(writing_end, INVALID_HANDLE_VALUE) << ::GetLastError();
    reads = std::make_unique<WinUsbOverlappedReads>(reading_end, reading_end,
                                                    kPipeFileCalls);
  }

  void TearDown() override {
    // TearDown also runs after a failed ASSERT in SetUp, when `reads` may still be null and either
    // handle invalid. The order matters: cancel, wait for the completions, destroy `reads`, and
    // only then close the handle the reads ran on.
    if (reads) {
      ::CancelIoEx(reading_end, nullptr);
      EXPECT_TRUE(reads->WaitForAll(10000));
      reads.reset();
    }
    if (writing_end != INVALID_HANDLE_VALUE) ::CloseHandle(writing_end);
    if (reading_end != INVALID_HANDLE_VALUE) ::CloseHandle(reading_end);
  }

  void Write(const std::string& bytes) {
    DWORD written = 0;
    ASSERT_TRUE(::WriteFile(writing_end, bytes.data(),
                            static_cast<DWORD>(bytes.size()), &written, nullptr));
  }

  HANDLE reading_end = INVALID_HANDLE_VALUE;
  HANDLE writing_end = INVALID_HANDLE_VALUE;
  std::unique_ptr<WinUsbOverlappedReads> reads;
};

TEST_F(OverlappedReadsTest, ACompletedReadFillsItsRecordThenSetsItsEvent) {
  uint8_t buffer[64] = {};
  Event done;
  Overlapped record;
  record.hEvent = &done;
  ASSERT_TRUE(reads->Start(kPipeIn, buffer, sizeof(buffer), &record))
      << LastErrorText();
  // No race here: nothing has been written yet, so the read cannot have completed.
  EXPECT_EQ(record.Internal.load(), STATUS_PENDING);
  EXPECT_FALSE(done.IsSet());

  Write("KVR7 data");
  // The event is set last, so once this wait returns the record's fields and the buffer can be
  // read.
  ASSERT_TRUE(done.Wait(10000));
  EXPECT_EQ(record.Internal.load(), STATUS_SUCCESS);
  // 4 + 1 + 4 characters. A byte pipe completes the read with what is there, without waiting for
  // all 64 bytes.
  EXPECT_EQ(record.InternalHigh.load(), 9u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 9), "KVR7 data");
}

TEST_F(OverlappedReadsTest, WaitingForAPipeReturnsOnceItsCancelledReadsCompleted) {
  uint8_t buffers[3][16] = {};
  Event events[3];
  Overlapped records[3];
  const uint8_t pipes[3] = {kPipeIn, kPipeIn, kOtherPipeIn};
  for (int i = 0; i < 3; ++i) {
    records[i].hEvent = &events[i];
    ASSERT_TRUE(reads->Start(pipes[i], buffers[i], 16, &records[i]));
  }
  auto in_flight = reads->PipesInFlight();
  // Three reads but two ids (0x81 twice, 0x82 once): a pipe is listed once, however many reads it
  // has.
  EXPECT_EQ(in_flight.size(), 2u);

  // The system cancels every read of the handle; the completions run on
  // the thread pool, and the wait must not return before they did.
  ASSERT_TRUE(::CancelIoEx(reading_end, nullptr));
  EXPECT_TRUE(reads->WaitForPipe(kPipeIn, 10000));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(records[i].Internal.load(), STATUS_CANCELLED) << i;
    EXPECT_TRUE(events[i].IsSet()) << i;
  }
  EXPECT_TRUE(reads->WaitForAll(10000));
  // Checked only after WaitForAll, since waiting for kPipeIn promises nothing about the read on
  // the other pipe.
  EXPECT_EQ(records[2].Internal.load(), STATUS_CANCELLED);
  EXPECT_TRUE(reads->PipesInFlight().empty());
}

TEST_F(OverlappedReadsTest, AReadThatDoesNotStartSaysWhy) {
  WinUsbOverlappedReads broken(INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE,
                               kPipeFileCalls);
  uint8_t buffer[16];
  Overlapped record;
  // Cleared first, so that the code found below must come from Start.
  SetLastError(0);
  EXPECT_FALSE(broken.Start(kPipeIn, buffer, sizeof(buffer), &record));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // rfind with position 0 is a starts-with test; the system's own text after the prefix is left
  // open.
  EXPECT_EQ(LastErrorText().rfind("Starting a read of the pipe 0x81 failed. ", 0), 0u)
      << LastErrorText();
  EXPECT_EQ(record.Internal.load(), STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(broken.PipesInFlight().empty());
}

}  // namespace
}  // namespace platform
